/*
 * Wraps SQLite's C calls so that errors and column text arrive as QString and a SqliteDb closes
 * its own connection.
 */
#include "common/SqliteUtil.h"

#include <sqlite3.h>

namespace etikon::server {

bool sqliteExec(sqlite3 *db, const char *sql, QString *error)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    if (error)
        *error = QString::fromUtf8(message ? message : sqlite3_errmsg(db));
    // SQLite allocated message, so it is freed here; null is accepted.
    sqlite3_free(message);
    return false;
}

void SqliteCloser::operator()(sqlite3 *db) const
{
    sqlite3_close_v2(db);
}

QString sqliteColumnText(sqlite3_stmt *stmt, int column)
{
    // The byte count keeps text after an embedded NUL.
    return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, column)),
                             sqlite3_column_bytes(stmt, column));
}

}  // namespace etikon::server
