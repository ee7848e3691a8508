#pragma once

// The SQLite catalogue's one schema. The demo generator, the CSV import and the
// test fixture all create catalogues through this file, so the server's column
// typing (usonsatfiy is currency) holds for every catalogue it is given.
//
// Beside the product table lives the search index of obrk2 (the further
// barcodes): an FTS5 table with the trigram tokenizer whose content is
// urunler itself (external content, rowid = uid), kept in step by three
// triggers. The server uses it to answer the lookup's "obrk2 like '%X%'"
// without reading the whole table (see LookupRewrite.h); a catalogue without
// it is served too, by scanning.

#include <QString>

struct sqlite3;

namespace etikon::server {

// usonsatfiy is declared "CURRENCY TEXT": TEXT affinity keeps the exact decimal
// string ("922337203685477.5807" would become a lossy REAL under NUMERIC
// affinity), and the word CURRENCY makes the server type the column as currency.
#define ETIKON_SQLITE_TABLE_SQL                                              \
    "CREATE TABLE urunler (uid INTEGER PRIMARY KEY, ubarkod TEXT NOT NULL, " \
    "uad TEXT NOT NULL DEFAULT '', usonsatfiy CURRENCY TEXT, obrk2 TEXT)"

// The search index of obrk2. case_sensitive 0 folds letters the way no LIKE
// match can be missed: SQLite's LIKE ignores ASCII case, the index folds
// ASCII and more, so it finds a superset that the server then checks exactly.
// detail=full (the default) keeps positions, which phrase queries need.
#define ETIKON_SQLITE_SEARCH_TABLE_SQL                                         \
    "CREATE VIRTUAL TABLE urunler_obrk2 USING fts5(obrk2, content='urunler', " \
    "content_rowid='uid', tokenize='trigram case_sensitive 0')"

// Every write to urunler goes through these. The update trigger fires only when
// uid or obrk2 change, so a price update costs no index work. (A REPLACE that
// deletes a conflicting row fires no delete trigger unless recursive triggers
// are on: writers use plain INSERT, UPDATE and DELETE.)
#define ETIKON_SQLITE_SEARCH_INSERT_TRIGGER_SQL                      \
    "CREATE TRIGGER urunler_obrk2_ai AFTER INSERT ON urunler BEGIN " \
    "INSERT INTO urunler_obrk2(rowid, obrk2) VALUES (new.uid, new.obrk2); END"
#define ETIKON_SQLITE_SEARCH_DELETE_TRIGGER_SQL                      \
    "CREATE TRIGGER urunler_obrk2_ad AFTER DELETE ON urunler BEGIN " \
    "INSERT INTO urunler_obrk2(urunler_obrk2, rowid, obrk2) "        \
    "VALUES ('delete', old.uid, old.obrk2); END"
#define ETIKON_SQLITE_SEARCH_UPDATE_TRIGGER_SQL                                    \
    "CREATE TRIGGER urunler_obrk2_au AFTER UPDATE OF uid, obrk2 ON urunler BEGIN " \
    "INSERT INTO urunler_obrk2(urunler_obrk2, rowid, obrk2) "                      \
    "VALUES ('delete', old.uid, old.obrk2); "                                      \
    "INSERT INTO urunler_obrk2(rowid, obrk2) VALUES (new.uid, new.obrk2); END"
#define ETIKON_SQLITE_SEARCH_TRIGGERS_SQL                                                 \
    ETIKON_SQLITE_SEARCH_INSERT_TRIGGER_SQL ";\n" ETIKON_SQLITE_SEARCH_DELETE_TRIGGER_SQL \
                                            ";\n" ETIKON_SQLITE_SEARCH_UPDATE_TRIGGER_SQL ";\n"

// Table, index, search index and its triggers, for a new, empty catalogue.
inline constexpr const char *kSqliteSchemaSql = ETIKON_SQLITE_TABLE_SQL
    ";\n"
    "CREATE INDEX urunler_ubarkod ON urunler(ubarkod);\n" ETIKON_SQLITE_SEARCH_TABLE_SQL
    ";\n" ETIKON_SQLITE_SEARCH_TRIGGERS_SQL;

// The schema split for bulk loaders: the table first, the rows, then the
// indexes (kSqliteIndexSql, several statements: run it with sqlite3_exec),
// which is much faster than keeping the indexes up to date row by row.
inline constexpr const char *kSqliteTableSql = ETIKON_SQLITE_TABLE_SQL;
inline constexpr const char *kSqliteIndexSql =
    "CREATE INDEX urunler_ubarkod ON urunler(ubarkod);\n" ETIKON_SQLITE_SEARCH_TABLE_SQL
    ";\n"
    "INSERT INTO urunler_obrk2(urunler_obrk2) VALUES "
    "('rebuild');\n" ETIKON_SQLITE_SEARCH_TRIGGERS_SQL;

// The search index alone, for a catalogue that lacks it: created, filled from
// the rows already there, then kept in step.
inline constexpr const char *kSqliteSearchIndexSql = ETIKON_SQLITE_SEARCH_TABLE_SQL
    ";\n"
    "INSERT INTO urunler_obrk2(urunler_obrk2) VALUES "
    "('rebuild');\n" ETIKON_SQLITE_SEARCH_TRIGGERS_SQL;

// What a catalogue's sqlite_master must hold, word for word, for the server to
// trust the search index: the table as created above and its three triggers.
// A catalogue whose index was made any other way is served by scanning.
inline constexpr const char *kSqliteSearchTableSql = ETIKON_SQLITE_SEARCH_TABLE_SQL;
inline constexpr const char *kSqliteSearchTriggerSql[3] = {ETIKON_SQLITE_SEARCH_INSERT_TRIGGER_SQL,
                                                           ETIKON_SQLITE_SEARCH_DELETE_TRIGGER_SQL,
                                                           ETIKON_SQLITE_SEARCH_UPDATE_TRIGGER_SQL};
inline constexpr const char *kSqliteSearchTriggerNames[3] = {"urunler_obrk2_ai", "urunler_obrk2_ad",
                                                             "urunler_obrk2_au"};

#undef ETIKON_SQLITE_TABLE_SQL
#undef ETIKON_SQLITE_SEARCH_TABLE_SQL
#undef ETIKON_SQLITE_SEARCH_INSERT_TRIGGER_SQL
#undef ETIKON_SQLITE_SEARCH_DELETE_TRIGGER_SQL
#undef ETIKON_SQLITE_SEARCH_UPDATE_TRIGGER_SQL
#undef ETIKON_SQLITE_SEARCH_TRIGGERS_SQL

// The row insert every writer uses; parameters: uid (or NULL), ubarkod, uad,
// usonsatfiy, obrk2.
inline constexpr const char *kSqliteInsertSql =
    "INSERT INTO urunler (uid, ubarkod, uad, usonsatfiy, obrk2) VALUES (?1, ?2, ?3, ?4, ?5)";

// Creates table, index and search index in an open, writable, empty database.
// On failure returns false and sets *error to SQLite's message.
bool createSqliteSchema(sqlite3 *db, QString *error);

// True when the database already holds the urunler table.
bool hasSqliteSchema(sqlite3 *db);

// True when the database holds the search index with its three triggers,
// exactly as this file creates them.
bool hasSqliteSearchIndex(sqlite3 *db);

// For the catalogue tool on an existing catalogue: when the search index is
// missing, creates it and fills it from the rows (a rebuild), all in one
// transaction of its own unless the caller holds one already; sets *added.
// A catalogue that has it already is left alone. Refuses (false, *error) a
// catalogue that has an object named urunler_obrk2* of another make, rather
// than replace what someone else put there.
bool ensureSqliteSearchIndex(sqlite3 *db, bool *added, QString *error);

}  // namespace etikon::server
