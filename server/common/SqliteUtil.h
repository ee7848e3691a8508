#pragma once

// Small helpers around the SQLite C API shared by the server's own SQLite
// files: the schema, the CSV import, the demo catalogue, the lookup
// statistics, the report and the setup check.

#include <QString>

#include <memory>

struct sqlite3;
struct sqlite3_stmt;

namespace etikon::server {

// Runs sql (one or more statements, no result rows wanted) on db. On failure
// returns false and, when error is not null, sets *error to SQLite's message.
bool sqliteExec(sqlite3 *db, const char *sql, QString *error);

// Owns a connection: closes it with sqlite3_close_v2, which waits for any
// statement still open to be finalized rather than fail.
struct SqliteCloser
{
    void operator()(sqlite3 *db) const;
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;

// The text of a column of the current row (UTF-8; NULL gives an empty string).
QString sqliteColumnText(sqlite3_stmt *stmt, int column);

}  // namespace etikon::server
