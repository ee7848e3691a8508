#pragma once

// The SQLite catalogue's one schema. The demo generator, the CSV import and the
// test fixture all create catalogues through this file, so the server's column
// typing (usonsatfiy is currency) holds for every catalogue it is given.

#include <QString>

struct sqlite3;

namespace etikon::server {

// usonsatfiy is declared "CURRENCY TEXT": TEXT affinity keeps the exact decimal
// string ("922337203685477.5807" would become a lossy REAL under NUMERIC
// affinity), and the word CURRENCY makes the server type the column as currency.
inline constexpr const char *kSqliteSchemaSql =
    "CREATE TABLE urunler (uid INTEGER PRIMARY KEY, ubarkod TEXT NOT NULL, "
    "uad TEXT NOT NULL DEFAULT '', usonsatfiy CURRENCY TEXT, obrk2 TEXT);\n"
    "CREATE INDEX urunler_ubarkod ON urunler(ubarkod);\n";

// The schema without its index: bulk loaders create the table first and the
// index after the rows, which is much faster.
inline constexpr const char *kSqliteTableSql =
    "CREATE TABLE urunler (uid INTEGER PRIMARY KEY, ubarkod TEXT NOT NULL, "
    "uad TEXT NOT NULL DEFAULT '', usonsatfiy CURRENCY TEXT, obrk2 TEXT)";
inline constexpr const char *kSqliteIndexSql = "CREATE INDEX urunler_ubarkod ON urunler(ubarkod)";

// The row insert every writer uses; parameters: uid (or NULL), ubarkod, uad,
// usonsatfiy, obrk2.
inline constexpr const char *kSqliteInsertSql =
    "INSERT INTO urunler (uid, ubarkod, uad, usonsatfiy, obrk2) VALUES (?1, ?2, ?3, ?4, ?5)";

// Creates table and index in an open, writable database. On failure returns
// false and sets *error to SQLite's message.
bool createSqliteSchema(sqlite3 *db, QString *error);

// True when the database already holds the urunler table.
bool hasSqliteSchema(sqlite3 *db);

}  // namespace etikon::server
