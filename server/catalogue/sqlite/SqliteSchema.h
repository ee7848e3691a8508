#pragma once

// The SQLite catalogue's one schema. The demo generator, the CSV import and the
// test fixture all create catalogues through this file, so the server's column
// typing (usonsatfiy is currency) holds for every catalogue it is given.
//
// Beside the product table lives the search index of obrk2 (the further
// barcodes), which lets the server answer the lookup's "obrk2 like '%X%'"
// without reading the whole table (see SqliteRewrite.h); a catalogue without
// it is served too, by scanning. The index is a table of entries, each a gram
// with the uid of its row. obrk2 holds one or more barcodes separated by
// blanks or commas: for every character position n of obrk2, the gram is the
// (at most) kSqliteGramLength characters starting there, cut before the first
// blank or comma, kept when it is at least kSqliteMinGramLength characters
// long. A gram of ASCII digits only is padded with zeros to kSqliteGramLength
// ("869" as 8690000) and packed with the uid into one integer (see
// kSqliteUidSpan: eleven bytes an entry in the file, where a gram and a uid in
// two columns took thirteen); any other gram, and a gram of a row whose uid is
// out of the packed range, is the text "gram uid". A row contains X only if,
// for any piece of X of kSqliteMinGramLength to kSqliteGramLength characters
// without a blank or comma, some entry of the row starts with that piece: for
// a piece of digits one integer range (the packed grams starting with it) and
// one text range (texts starting with it: digits followed by other
// characters, and rows with uids out of range), one text range per case
// variant of its ASCII letters for any other piece (LIKE ignores their case),
// give every candidate row. Triggers keep it in step with every write to
// urunler.
//
// Catalogues made before this layout hold the token one (the same grams, 8
// characters long, the uid in a column of its own; kSqliteTokenIndexSql) or
// the positional one (every gram, separators and short ones included, all as
// text; kSqlitePositionalIndexSql): both are recognised and served as they
// are.

#include <QString>

struct sqlite3;

namespace etikon::server {

// Characters per gram. Seven digits are selective enough that a barcode's
// range holds little but its own rows, and a gram of seven digits and a uid
// under kSqliteUidSpan pack into one six-byte integer.
inline constexpr int kSqliteGramLength = 7;
// Grams shorter than this are not kept: the index serves literals of at
// least three characters (isIndexServable), and every piece it asks for is
// that long.
inline constexpr int kSqliteMinGramLength = 3;
// The characters that end a gram: what separates the barcodes in obrk2.
inline constexpr char kSqliteGramSeparators[] = " ,";
// Positions indexed per obrk2 value. A longer value is found through the
// partial index urunler_obrk2_long instead: every such row is a candidate.
inline constexpr int kSqliteGramPositions = 4096;
// An entry of a gram of digits is the integer
//   (gram padded to 7 digits - kSqliteGramBias) * kSqliteUidSpan + uid
// for 0 <= uid < kSqliteUidSpan: between -2^47 and 2^47, which SQLite stores
// in six bytes. Any other entry is the text "gram uid".
inline constexpr qint64 kSqliteUidSpan = 16777216;
inline constexpr qint64 kSqliteGramBias = 8388608;
// The grams of the layouts before this one were 8 characters long.
inline constexpr int kSqliteEarlierGramLength = 8;

// usonsatfiy is declared "CURRENCY TEXT": TEXT affinity keeps the exact decimal
// string ("922337203685477.5807" would become a lossy REAL under NUMERIC
// affinity), and the word CURRENCY makes the server type the column as currency.
#define ETIKON_SQLITE_TABLE_SQL                                              \
    "CREATE TABLE urunler (uid INTEGER PRIMARY KEY, ubarkod TEXT NOT NULL, " \
    "uad TEXT NOT NULL DEFAULT '', usonsatfiy CURRENCY TEXT, obrk2 TEXT)"

// (The 7, 3, ' ', ',', 4096, 8388608 and 16777216 written in the SQL of this
// file are kSqliteGramLength, kSqliteMinGramLength, kSqliteGramSeparators,
// kSqliteGramPositions, kSqliteGramBias and kSqliteUidSpan.)
//
// The gram in the text s of at most 7 characters at a position: s cut before
// its first blank or comma.
#define ETIKON_SQLITE_CUT(s) \
    "substr(" s ", 1, min(instr(" s " || ' ', ' '), instr(" s " || ',', ',')) - 1)"
// The entry of gram t of the row with uid u: NULL when t is shorter than 3
// characters, the packed integer when t is all ASCII digits and u in range,
// else the text "t u".
#define ETIKON_SQLITE_ENTRY_OF(t, u)                                              \
    "CASE WHEN length(" t ") < 3 THEN NULL WHEN " t " GLOB '*[^0-9]*' OR " u      \
    " NOT BETWEEN 0 AND 16777215 THEN " t " || ' ' || " u " ELSE (CAST(substr(" t \
    " || '000000', 1, 7) AS INTEGER) - 8388608) * 16777216 + " u " END"

// The entries of the row with obrk2 value and uid u (in a trigger, new. or
// old.); none for NULL.
#define ETIKON_SQLITE_ENTRIES_OF(value, u) \
    "SELECT entry FROM (SELECT " ETIKON_SQLITE_ENTRY_OF("t", u) " AS entry FROM (SELECT " \
    ETIKON_SQLITE_CUT("substr(f, n, 7)") " AS t FROM (SELECT CAST(" value                  \
    " AS TEXT) AS f), urunler_obrk2_pos WHERE n <= length(f))) WHERE entry IS NOT NULL"

// The entry column has no declared type, so that an entry keeps the type it
// is given (integer or text).
#define ETIKON_SQLITE_GRAM_TABLE_SQL \
    "CREATE TABLE urunler_obrk2 (entry NOT NULL PRIMARY KEY) WITHOUT ROWID"
#define ETIKON_SQLITE_POS_TABLE_SQL "CREATE TABLE urunler_obrk2_pos (n INTEGER PRIMARY KEY)"
#define ETIKON_SQLITE_LONG_INDEX_SQL \
    "CREATE INDEX urunler_obrk2_long ON urunler(uid) WHERE length(CAST(obrk2 AS TEXT)) > 4096"

// Every write to urunler goes through these. The update trigger fires only when
// uid or obrk2 change, so a price update costs no index work. (A REPLACE that
// deletes a conflicting row fires no delete trigger unless recursive triggers
// are on: writers use plain INSERT, UPDATE and DELETE.)
#define ETIKON_SQLITE_GRAMS_INSERT(row)                                                   \
    "INSERT OR IGNORE INTO urunler_obrk2 (entry) " ETIKON_SQLITE_ENTRIES_OF(row ".obrk2", \
                                                                            row ".uid") "; "
#define ETIKON_SQLITE_GRAMS_DELETE(row)                                                 \
    "DELETE FROM urunler_obrk2 WHERE entry IN (" ETIKON_SQLITE_ENTRIES_OF(row ".obrk2", \
                                                                          row ".uid") "); "
#define ETIKON_SQLITE_INSERT_TRIGGER_SQL                                                         \
    "CREATE TRIGGER urunler_obrk2_ai AFTER INSERT ON urunler BEGIN " ETIKON_SQLITE_GRAMS_INSERT( \
        "new") "END"
#define ETIKON_SQLITE_DELETE_TRIGGER_SQL                                                         \
    "CREATE TRIGGER urunler_obrk2_ad AFTER DELETE ON urunler BEGIN " ETIKON_SQLITE_GRAMS_DELETE( \
        "old") "END"
#define ETIKON_SQLITE_UPDATE_TRIGGER_SQL                                     \
    "CREATE TRIGGER urunler_obrk2_au AFTER UPDATE OF uid, obrk2 ON urunler " \
    "BEGIN " ETIKON_SQLITE_GRAMS_DELETE("old") ETIKON_SQLITE_GRAMS_INSERT("new") "END"

// The positions table, 1..4096.
#define ETIKON_SQLITE_POSITIONS_SQL                                                   \
    ETIKON_SQLITE_POS_TABLE_SQL                                                       \
    ";\n"                                                                             \
    "WITH RECURSIVE p(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM p WHERE n < 4096) " \
    "INSERT INTO urunler_obrk2_pos (n) SELECT n FROM p;\n"

// The entries of the rows already in urunler whose obrk2 satisfies cond,
// inserted into table in key order (much faster), in plain SQL.
#define ETIKON_SQLITE_FILL_SQL(table, cond) \
    "INSERT OR IGNORE INTO " table " (entry) SELECT entry FROM (SELECT "                     \
    ETIKON_SQLITE_ENTRY_OF("t", "uid") " AS entry FROM (SELECT uid, "                         \
    ETIKON_SQLITE_CUT("substr(f, n, 7)") " AS t FROM (SELECT uid, CAST(obrk2 AS TEXT) AS f " \
    "FROM urunler WHERE " cond "), urunler_obrk2_pos WHERE n <= length(f))) WHERE entry IS " \
    "NOT NULL ORDER BY 1"

#define ETIKON_SQLITE_OBJECTS_AFTER_FILL_SQL                            \
    ETIKON_SQLITE_LONG_INDEX_SQL ";\n" ETIKON_SQLITE_INSERT_TRIGGER_SQL \
                                 ";\n" ETIKON_SQLITE_DELETE_TRIGGER_SQL \
                                 ";\n" ETIKON_SQLITE_UPDATE_TRIGGER_SQL ";\n"

// The search index for the rows already in urunler, in plain SQL (for any
// SQLite, the sqlite3 shell too): tables, positions, the entries of every
// row, the partial index, the triggers. The server's own writers build the
// same index faster with buildSqliteSearchIndex().
#define ETIKON_SQLITE_SEARCH_INDEX_SQL                        \
    ETIKON_SQLITE_GRAM_TABLE_SQL                              \
    ";\n" ETIKON_SQLITE_POSITIONS_SQL ETIKON_SQLITE_FILL_SQL( \
        "urunler_obrk2", "obrk2 IS NOT NULL") ";\n" ETIKON_SQLITE_OBJECTS_AFTER_FILL_SQL

// Table, index, search index and its triggers, for a new, empty catalogue.
inline constexpr const char *kSqliteSchemaSql = ETIKON_SQLITE_TABLE_SQL
    ";\n"
    "CREATE INDEX urunler_ubarkod ON urunler(ubarkod);\n" ETIKON_SQLITE_SEARCH_INDEX_SQL;

// The schema split for bulk loaders: the table first, the rows, then the
// indexes (createSqliteIndexes(), or kSqliteIndexSql in plain SQL: several
// statements, run it with sqlite3_exec), which is much faster than keeping
// the indexes up to date row by row.
inline constexpr const char *kSqliteTableSql = ETIKON_SQLITE_TABLE_SQL;
inline constexpr const char *kSqliteIndexSql =
    "CREATE INDEX urunler_ubarkod ON urunler(ubarkod);\n" ETIKON_SQLITE_SEARCH_INDEX_SQL;

// The search index alone, for a catalogue that lacks it: created, filled from
// the rows already there, then kept in step.
inline constexpr const char *kSqliteSearchIndexSql = ETIKON_SQLITE_SEARCH_INDEX_SQL;

// The uid of an entry of urunler_obrk2, in SQL.
inline constexpr const char *kSqliteEntryUidSql =
    "CASE WHEN typeof(entry) = 'integer' THEN entry & 16777215 ELSE CAST(substr(entry, "
    "instr(entry, ' ') + 1) AS INTEGER) END";

// The layouts of the search index the server knows.
enum class SqliteSearchLayout {
    None,        // no search index, or one made some other way: served by scanning
    Positional,  // every gram as text (the first versions)
    Token,       // grams within a barcode, digits as integers, with the uid beside
    Packed,      // this file's: the Token layout's grams of 7 characters, packed with the uid
};

// What a catalogue's sqlite_master must hold, word for word, for the server to
// trust the search index (and urunler_obrk2_pos must hold exactly 1..4096). A
// catalogue whose index was made any other way is served by scanning.
struct SqliteSchemaObject
{
    const char *type;
    const char *name;
    const char *sql;
};
inline constexpr SqliteSchemaObject kSqliteSearchObjects[] = {
    {"table", "urunler_obrk2", ETIKON_SQLITE_GRAM_TABLE_SQL},
    {"table", "urunler_obrk2_pos", ETIKON_SQLITE_POS_TABLE_SQL},
    {"index", "urunler_obrk2_long", ETIKON_SQLITE_LONG_INDEX_SQL},
    {"trigger", "urunler_obrk2_ai", ETIKON_SQLITE_INSERT_TRIGGER_SQL},
    {"trigger", "urunler_obrk2_ad", ETIKON_SQLITE_DELETE_TRIGGER_SQL},
    {"trigger", "urunler_obrk2_au", ETIKON_SQLITE_UPDATE_TRIGGER_SQL},
};

// The pieces of the fast build (buildSqliteSearchIndex): the statements
// before the fill; a table in the connection's temporary database of the
// entry table's shape; its fill of rows whose obrk2 the server's own entry
// function reads exactly as the SQL does (valid UTF-8 without NUL, up to 256
// bytes), and the plain-SQL fill of any other row; the copy into the entry
// table (copied whole, as SQLite does for "INSERT INTO a SELECT * FROM b"
// into an empty table of the same shape, its pages come out full: about an
// eighth smaller than when filled row by row); the statements after the fill.
inline constexpr const char *kSqliteSearchIndexBeforeFillSql = ETIKON_SQLITE_GRAM_TABLE_SQL
    ";\n" ETIKON_SQLITE_POSITIONS_SQL
    "CREATE TEMP TABLE urunler_obrk2_fill (entry NOT NULL PRIMARY KEY) WITHOUT ROWID;\n";
inline constexpr const char *kSqliteFastFillSql =
    "INSERT OR IGNORE INTO temp.urunler_obrk2_fill (entry) SELECT entry FROM (SELECT "
    "etikon_entry(f, n, uid) AS entry FROM (SELECT uid, CAST(obrk2 AS TEXT) AS f FROM "
    "urunler WHERE obrk2 IS NOT NULL AND etikon_plain_text(CAST(obrk2 AS TEXT))), "
    "urunler_obrk2_pos WHERE n <= length(f)) WHERE entry IS NOT NULL ORDER BY 1";
inline constexpr const char *kSqliteOtherFillSql =
    ETIKON_SQLITE_FILL_SQL("temp.urunler_obrk2_fill",
                           "obrk2 IS NOT NULL AND NOT etikon_plain_text(CAST(obrk2 AS TEXT))");
inline constexpr const char *kSqliteCopyFillSql =
    "INSERT INTO main.urunler_obrk2 SELECT * FROM temp.urunler_obrk2_fill;\n"
    "DROP TABLE temp.urunler_obrk2_fill";
inline constexpr const char *kSqliteSearchIndexAfterFillSql = ETIKON_SQLITE_OBJECTS_AFTER_FILL_SQL;

#undef ETIKON_SQLITE_TABLE_SQL
#undef ETIKON_SQLITE_CUT
#undef ETIKON_SQLITE_ENTRY_OF
#undef ETIKON_SQLITE_ENTRIES_OF
#undef ETIKON_SQLITE_GRAM_TABLE_SQL
#undef ETIKON_SQLITE_POS_TABLE_SQL
#undef ETIKON_SQLITE_LONG_INDEX_SQL
#undef ETIKON_SQLITE_GRAMS_INSERT
#undef ETIKON_SQLITE_GRAMS_DELETE
#undef ETIKON_SQLITE_INSERT_TRIGGER_SQL
#undef ETIKON_SQLITE_DELETE_TRIGGER_SQL
#undef ETIKON_SQLITE_UPDATE_TRIGGER_SQL
#undef ETIKON_SQLITE_POSITIONS_SQL
#undef ETIKON_SQLITE_FILL_SQL
#undef ETIKON_SQLITE_OBJECTS_AFTER_FILL_SQL
#undef ETIKON_SQLITE_SEARCH_INDEX_SQL

// The earlier layouts, word for word. Both keep the uid in a column of its
// own and differ only in their grams (GRAMS_OF: the macro that gives the
// grams of a value) and the gram table's declaration.
#define ETIKON_SQLITE_EARLIER_GRAMS_INSERT(GRAMS_OF, row)               \
    "INSERT OR IGNORE INTO urunler_obrk2 (gram, uid) SELECT gram, " row \
    ".uid FROM (" GRAMS_OF(row ".obrk2") "); "
#define ETIKON_SQLITE_EARLIER_GRAMS_DELETE(GRAMS_OF, row) \
    "DELETE FROM urunler_obrk2 WHERE uid = " row ".uid AND gram IN (" GRAMS_OF(row ".obrk2") "); "
#define ETIKON_SQLITE_EARLIER_LONG_INDEX_SQL \
    "CREATE INDEX urunler_obrk2_long ON urunler(uid) WHERE length(CAST(obrk2 AS TEXT)) > 4096"
#define ETIKON_SQLITE_EARLIER_INSERT_TRIGGER_SQL(GRAMS_OF)     \
    "CREATE TRIGGER urunler_obrk2_ai AFTER INSERT ON urunler " \
    "BEGIN " ETIKON_SQLITE_EARLIER_GRAMS_INSERT(GRAMS_OF, "new") "END"
#define ETIKON_SQLITE_EARLIER_DELETE_TRIGGER_SQL(GRAMS_OF)     \
    "CREATE TRIGGER urunler_obrk2_ad AFTER DELETE ON urunler " \
    "BEGIN " ETIKON_SQLITE_EARLIER_GRAMS_DELETE(GRAMS_OF, "old") "END"
#define ETIKON_SQLITE_EARLIER_UPDATE_TRIGGER_SQL(GRAMS_OF)                   \
    "CREATE TRIGGER urunler_obrk2_au AFTER UPDATE OF uid, obrk2 ON urunler " \
    "BEGIN " ETIKON_SQLITE_EARLIER_GRAMS_DELETE(GRAMS_OF, "old")             \
        ETIKON_SQLITE_EARLIER_GRAMS_INSERT(GRAMS_OF, "new") "END"
// What sqlite_master holds for an earlier layout.
#define ETIKON_SQLITE_EARLIER_OBJECTS(GRAM_TABLE_SQL, GRAMS_OF)                                  \
    {                                                                                            \
        {"table", "urunler_obrk2", GRAM_TABLE_SQL},                                              \
            {"table", "urunler_obrk2_pos",                                                       \
             "CREATE TABLE urunler_obrk2_pos (n INTEGER PRIMARY KEY)"},                          \
            {"index", "urunler_obrk2_long", ETIKON_SQLITE_EARLIER_LONG_INDEX_SQL},               \
            {"trigger", "urunler_obrk2_ai", ETIKON_SQLITE_EARLIER_INSERT_TRIGGER_SQL(GRAMS_OF)}, \
            {"trigger", "urunler_obrk2_ad", ETIKON_SQLITE_EARLIER_DELETE_TRIGGER_SQL(GRAMS_OF)}, \
            {"trigger", "urunler_obrk2_au", ETIKON_SQLITE_EARLIER_UPDATE_TRIGGER_SQL(GRAMS_OF)}, \
    }
// An earlier layout's search index in plain SQL: the gram table, the
// positions, then fill (its grams of the rows already there), the partial
// index and the triggers.
#define ETIKON_SQLITE_EARLIER_INDEX_SQL(GRAM_TABLE_SQL, fill, GRAMS_OF) \
    GRAM_TABLE_SQL                                                      \
    ";\nCREATE TABLE urunler_obrk2_pos (n INTEGER PRIMARY KEY);\n"                             \
    "WITH RECURSIVE p(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM p WHERE n < 4096) "          \
    "INSERT INTO urunler_obrk2_pos (n) SELECT n FROM p;\n" fill                                \
    ";\n" ETIKON_SQLITE_EARLIER_LONG_INDEX_SQL ";\n" ETIKON_SQLITE_EARLIER_INSERT_TRIGGER_SQL( \
        GRAMS_OF) ";\n" ETIKON_SQLITE_EARLIER_DELETE_TRIGGER_SQL(GRAMS_OF)                     \
        ";\n" ETIKON_SQLITE_EARLIER_UPDATE_TRIGGER_SQL(GRAMS_OF) ";\n"

// The token layout of the version before: grams of up to 8 characters cut at
// blanks and commas, none under 3 characters, digits as the integer padded to
// 8. Recognised and served; no longer made (kSqliteTokenIndexSql builds it,
// for tests of catalogues made before).
#define ETIKON_SQLITE_V2_GRAM_OF(s)                                                 \
    "(SELECT CASE WHEN length(t) < 3 THEN NULL WHEN t GLOB '*[^0-9]*' THEN t ELSE " \
    "CAST(substr(t || '0000000', 1, 8) AS INTEGER) END FROM (SELECT substr(" s      \
    ", 1, min("                                                                     \
    "instr(" s " || ' ', ' '), instr(" s " || ',', ',')) - 1) AS t))"
#define ETIKON_SQLITE_V2_GRAMS_OF(value) \
    "SELECT gram FROM (SELECT " ETIKON_SQLITE_V2_GRAM_OF("substr(f, n, 8)") " AS gram " \
    "FROM (SELECT CAST(" value " AS TEXT) AS f), urunler_obrk2_pos WHERE n <= "         \
    "length(f)) WHERE gram IS NOT NULL"
#define ETIKON_SQLITE_V2_GRAM_TABLE_SQL                                 \
    "CREATE TABLE urunler_obrk2 (gram NOT NULL, uid INTEGER NOT NULL, " \
    "PRIMARY KEY (gram, uid)) WITHOUT ROWID"

inline constexpr SqliteSchemaObject kSqliteTokenSearchObjects[] =
    ETIKON_SQLITE_EARLIER_OBJECTS(ETIKON_SQLITE_V2_GRAM_TABLE_SQL, ETIKON_SQLITE_V2_GRAMS_OF);
inline constexpr const char *kSqliteTokenIndexSql = ETIKON_SQLITE_EARLIER_INDEX_SQL(
    ETIKON_SQLITE_V2_GRAM_TABLE_SQL,
    "INSERT OR IGNORE INTO urunler_obrk2 (gram, uid) SELECT gram, uid FROM (SELECT uid, "
    ETIKON_SQLITE_V2_GRAM_OF("substr(f, n, 8)") " AS gram FROM (SELECT uid, CAST(obrk2 AS TEXT) "
    "AS f FROM urunler WHERE obrk2 IS NOT NULL), urunler_obrk2_pos WHERE n <= length(f)) WHERE "
    "gram IS NOT NULL ORDER BY 1, 2",
    ETIKON_SQLITE_V2_GRAMS_OF);

// The positional layout of the first versions: every gram of up to 8
// characters at every position, as text. Recognised and served; no longer
// made (kSqlitePositionalIndexSql builds it, for tests of catalogues made
// before).
#define ETIKON_SQLITE_V1_GRAMS_OF(value)                      \
    "SELECT substr(f, n, 8) AS gram FROM (SELECT CAST(" value \
    " AS TEXT) AS f), "                                       \
    "urunler_obrk2_pos WHERE n <= length(f)"
#define ETIKON_SQLITE_V1_GRAM_TABLE_SQL                                      \
    "CREATE TABLE urunler_obrk2 (gram TEXT NOT NULL, uid INTEGER NOT NULL, " \
    "PRIMARY KEY (gram, uid)) WITHOUT ROWID"

inline constexpr SqliteSchemaObject kSqlitePositionalSearchObjects[] =
    ETIKON_SQLITE_EARLIER_OBJECTS(ETIKON_SQLITE_V1_GRAM_TABLE_SQL, ETIKON_SQLITE_V1_GRAMS_OF);
inline constexpr const char *kSqlitePositionalIndexSql = ETIKON_SQLITE_EARLIER_INDEX_SQL(
    ETIKON_SQLITE_V1_GRAM_TABLE_SQL,
    "INSERT OR IGNORE INTO urunler_obrk2 (gram, uid) SELECT substr(f, n, 8), uid FROM "
    "(SELECT uid, CAST(obrk2 AS TEXT) AS f FROM urunler WHERE obrk2 IS NOT NULL), "
    "urunler_obrk2_pos WHERE n <= length(f) ORDER BY 1, 2",
    ETIKON_SQLITE_V1_GRAMS_OF);

#undef ETIKON_SQLITE_EARLIER_GRAMS_INSERT
#undef ETIKON_SQLITE_EARLIER_GRAMS_DELETE
#undef ETIKON_SQLITE_EARLIER_LONG_INDEX_SQL
#undef ETIKON_SQLITE_EARLIER_INSERT_TRIGGER_SQL
#undef ETIKON_SQLITE_EARLIER_DELETE_TRIGGER_SQL
#undef ETIKON_SQLITE_EARLIER_UPDATE_TRIGGER_SQL
#undef ETIKON_SQLITE_EARLIER_OBJECTS
#undef ETIKON_SQLITE_EARLIER_INDEX_SQL
#undef ETIKON_SQLITE_V2_GRAM_OF
#undef ETIKON_SQLITE_V2_GRAMS_OF
#undef ETIKON_SQLITE_V2_GRAM_TABLE_SQL
#undef ETIKON_SQLITE_V1_GRAMS_OF
#undef ETIKON_SQLITE_V1_GRAM_TABLE_SQL

// The row insert every writer uses; parameters: uid (or NULL), ubarkod, uad,
// usonsatfiy, obrk2.
inline constexpr const char *kSqliteInsertSql =
    "INSERT INTO urunler (uid, ubarkod, uad, usonsatfiy, obrk2) VALUES (?1, ?2, ?3, ?4, ?5)";

// Creates table, index and search index in an open, writable, empty database.
// On failure returns false and sets *error to SQLite's message.
bool createSqliteSchema(sqlite3 *db, QString *error);

// True when the database already holds the urunler table.
bool hasSqliteSchema(sqlite3 *db);

// Which search index the database holds: one exactly as this file makes it
// (Packed), one exactly as earlier versions made it (Token, Positional), or
// None.
SqliteSearchLayout sqliteSearchLayout(sqlite3 *db);
// True when sqliteSearchLayout() is not None.
bool hasSqliteSearchIndex(sqlite3 *db);

// The search index for the rows already in urunler, as kSqliteSearchIndexSql
// makes it but several times faster: the entries are made by a function of the
// server's own (registered on db for the call only, so the catalogue needs
// nothing of the server afterwards) wherever it reads obrk2 exactly as
// SQLite's substr, instr and length do (valid UTF-8 without NUL, up to 256
// bytes), by the plain SQL elsewhere. On
// failure returns false and sets *error to SQLite's message.
bool buildSqliteSearchIndex(sqlite3 *db, QString *error);
// The ubarkod index, then buildSqliteSearchIndex(): what a bulk loader runs
// after the rows (kSqliteIndexSql, faster).
bool createSqliteIndexes(sqlite3 *db, QString *error);

// For the catalogue tool on an existing catalogue: when the search index is
// missing, creates it and fills it from the rows, all in one transaction of
// its own unless the caller holds one already; sets *added. A catalogue that
// has it already is left alone. Refuses (false, *error) a catalogue holding an
// object named urunler_obrk2* of another make, rather than replace what
// someone else put there.
bool ensureSqliteSearchIndex(sqlite3 *db, bool *added, QString *error);

}  // namespace etikon::server
