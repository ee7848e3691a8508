#pragma once

// The SQLite catalogue's one schema. The demo generator, the CSV import and the
// test fixture all create catalogues through this file, so the server's column
// typing (usonsatfiy is currency) holds for every catalogue it is given.
//
// Beside the product table lives the search index of obrk2 (the further
// barcodes), which lets the server answer the lookup's "obrk2 like '%X%'"
// without reading the whole table (see SqliteRewrite.h); a catalogue without
// it is served too, by scanning. The index is a table of grams: for every
// character position n of obrk2, the (at most) kSqliteGramLength characters
// starting there, with the row's uid. A row contains X only if, for any
// piece of X up to kSqliteGramLength characters long, some gram of the row
// starts with that piece: one range of the table's primary key (one per case
// variant of the piece's ASCII letters, as LIKE ignores their case) gives
// every candidate row. Triggers keep it in step with every write to urunler.

#include <QString>

struct sqlite3;

namespace etikon::server {

// Characters per gram. Eight digits are selective enough that a barcode's
// range holds little but its own rows.
inline constexpr int kSqliteGramLength = 8;
// Positions indexed per obrk2 value. A longer value is found through the
// partial index urunler_obrk2_long instead: every such row is a candidate.
inline constexpr int kSqliteGramPositions = 4096;

// usonsatfiy is declared "CURRENCY TEXT": TEXT affinity keeps the exact decimal
// string ("922337203685477.5807" would become a lossy REAL under NUMERIC
// affinity), and the word CURRENCY makes the server type the column as currency.
#define ETIKON_SQLITE_TABLE_SQL                                              \
    "CREATE TABLE urunler (uid INTEGER PRIMARY KEY, ubarkod TEXT NOT NULL, " \
    "uad TEXT NOT NULL DEFAULT '', usonsatfiy CURRENCY TEXT, obrk2 TEXT)"

// The grams of one obrk2 value (new.obrk2 or old.obrk2 in a trigger); none
// for NULL. (The 8 and 4096 written in the SQL of this file are
// kSqliteGramLength and kSqliteGramPositions.)
#define ETIKON_SQLITE_GRAMS_OF(value)                         \
    "SELECT substr(f, n, 8) AS gram FROM (SELECT CAST(" value \
    " AS TEXT) AS f), "                                       \
    "urunler_obrk2_pos WHERE n <= length(f)"

#define ETIKON_SQLITE_GRAM_TABLE_SQL                                         \
    "CREATE TABLE urunler_obrk2 (gram TEXT NOT NULL, uid INTEGER NOT NULL, " \
    "PRIMARY KEY (gram, uid)) WITHOUT ROWID"
#define ETIKON_SQLITE_POS_TABLE_SQL "CREATE TABLE urunler_obrk2_pos (n INTEGER PRIMARY KEY)"
#define ETIKON_SQLITE_LONG_INDEX_SQL \
    "CREATE INDEX urunler_obrk2_long ON urunler(uid) WHERE length(CAST(obrk2 AS TEXT)) > 4096"

// Every write to urunler goes through these. The update trigger fires only when
// uid or obrk2 change, so a price update costs no index work. (A REPLACE that
// deletes a conflicting row fires no delete trigger unless recursive triggers
// are on: writers use plain INSERT, UPDATE and DELETE.)
#define ETIKON_SQLITE_GRAMS_INSERT(row)                                 \
    "INSERT OR IGNORE INTO urunler_obrk2 (gram, uid) SELECT gram, " row \
    ".uid FROM (" ETIKON_SQLITE_GRAMS_OF(row ".obrk2") "); "
#define ETIKON_SQLITE_GRAMS_DELETE(row)          \
    "DELETE FROM urunler_obrk2 WHERE uid = " row \
    ".uid AND gram IN (" ETIKON_SQLITE_GRAMS_OF(row ".obrk2") "); "
#define ETIKON_SQLITE_INSERT_TRIGGER_SQL                                                         \
    "CREATE TRIGGER urunler_obrk2_ai AFTER INSERT ON urunler BEGIN " ETIKON_SQLITE_GRAMS_INSERT( \
        "new") "END"
#define ETIKON_SQLITE_DELETE_TRIGGER_SQL                                                         \
    "CREATE TRIGGER urunler_obrk2_ad AFTER DELETE ON urunler BEGIN " ETIKON_SQLITE_GRAMS_DELETE( \
        "old") "END"
#define ETIKON_SQLITE_UPDATE_TRIGGER_SQL                                     \
    "CREATE TRIGGER urunler_obrk2_au AFTER UPDATE OF uid, obrk2 ON urunler " \
    "BEGIN " ETIKON_SQLITE_GRAMS_DELETE("old") ETIKON_SQLITE_GRAMS_INSERT("new") "END"

// The search index for the rows already in urunler: tables, positions
// 1..4096, the grams of every row (inserted in key order, which is much
// faster), the partial index, the triggers.
#define ETIKON_SQLITE_SEARCH_INDEX_SQL                                                     \
    ETIKON_SQLITE_GRAM_TABLE_SQL                                                           \
    ";\n" ETIKON_SQLITE_POS_TABLE_SQL                                                      \
    ";\n"                                                                                  \
    "WITH RECURSIVE p(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM p WHERE n < 4096) "      \
    "INSERT INTO urunler_obrk2_pos (n) SELECT n FROM p;\n"                                 \
    "INSERT OR IGNORE INTO urunler_obrk2 (gram, uid) SELECT substr(f, n, 8), uid FROM "    \
    "(SELECT uid, CAST(obrk2 AS TEXT) AS f FROM urunler WHERE obrk2 IS NOT NULL), "        \
    "urunler_obrk2_pos WHERE n <= length(f) ORDER BY 1, 2;\n" ETIKON_SQLITE_LONG_INDEX_SQL \
    ";\n" ETIKON_SQLITE_INSERT_TRIGGER_SQL ";\n" ETIKON_SQLITE_DELETE_TRIGGER_SQL          \
    ";\n" ETIKON_SQLITE_UPDATE_TRIGGER_SQL ";\n"

// Table, index, search index and its triggers, for a new, empty catalogue.
inline constexpr const char *kSqliteSchemaSql = ETIKON_SQLITE_TABLE_SQL
    ";\n"
    "CREATE INDEX urunler_ubarkod ON urunler(ubarkod);\n" ETIKON_SQLITE_SEARCH_INDEX_SQL;

// The schema split for bulk loaders: the table first, the rows, then the
// indexes (kSqliteIndexSql, several statements: run it with sqlite3_exec),
// which is much faster than keeping the indexes up to date row by row.
inline constexpr const char *kSqliteTableSql = ETIKON_SQLITE_TABLE_SQL;
inline constexpr const char *kSqliteIndexSql =
    "CREATE INDEX urunler_ubarkod ON urunler(ubarkod);\n" ETIKON_SQLITE_SEARCH_INDEX_SQL;

// The search index alone, for a catalogue that lacks it: created, filled from
// the rows already there, then kept in step.
inline constexpr const char *kSqliteSearchIndexSql = ETIKON_SQLITE_SEARCH_INDEX_SQL;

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

#undef ETIKON_SQLITE_TABLE_SQL
#undef ETIKON_SQLITE_GRAMS_OF
#undef ETIKON_SQLITE_GRAM_TABLE_SQL
#undef ETIKON_SQLITE_POS_TABLE_SQL
#undef ETIKON_SQLITE_LONG_INDEX_SQL
#undef ETIKON_SQLITE_GRAMS_INSERT
#undef ETIKON_SQLITE_GRAMS_DELETE
#undef ETIKON_SQLITE_INSERT_TRIGGER_SQL
#undef ETIKON_SQLITE_DELETE_TRIGGER_SQL
#undef ETIKON_SQLITE_UPDATE_TRIGGER_SQL
#undef ETIKON_SQLITE_SEARCH_INDEX_SQL

// The row insert every writer uses; parameters: uid (or NULL), ubarkod, uad,
// usonsatfiy, obrk2.
inline constexpr const char *kSqliteInsertSql =
    "INSERT INTO urunler (uid, ubarkod, uad, usonsatfiy, obrk2) VALUES (?1, ?2, ?3, ?4, ?5)";

// Creates table, index and search index in an open, writable, empty database.
// On failure returns false and sets *error to SQLite's message.
bool createSqliteSchema(sqlite3 *db, QString *error);

// True when the database already holds the urunler table.
bool hasSqliteSchema(sqlite3 *db);

// True when the database holds the search index exactly as this file makes it.
bool hasSqliteSearchIndex(sqlite3 *db);

// For the catalogue tool on an existing catalogue: when the search index is
// missing, creates it and fills it from the rows, all in one transaction of
// its own unless the caller holds one already; sets *added. A catalogue that
// has it already is left alone. Refuses (false, *error) a catalogue holding an
// object named urunler_obrk2* of another make, rather than replace what
// someone else put there.
bool ensureSqliteSearchIndex(sqlite3 *db, bool *added, QString *error);

}  // namespace etikon::server
