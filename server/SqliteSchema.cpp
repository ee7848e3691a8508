/*
 * Sets up a catalogue database by running the schema text, and tells whether one is there by
 * asking sqlite_master for the urunler table.
 */
#include "SqliteSchema.h"

#include <sqlite3.h>

namespace etikon::server {

bool createSqliteSchema(sqlite3 *db, QString *error)
{
    char *message = nullptr;
    if (sqlite3_exec(db, kSqliteSchemaSql, nullptr, nullptr, &message) != SQLITE_OK) {
        if (error)
            *error = QString::fromUtf8(message ? message : sqlite3_errmsg(db));
        // sqlite3_exec allocates message and leaves it to the caller, so it is freed once its text
        // is copied.
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool hasSqliteSchema(sqlite3 *db)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'urunler'",
                           -1, &stmt, nullptr) != SQLITE_OK)
        return false;
    const bool found = sqlite3_step(stmt) == SQLITE_ROW;
    sqlite3_finalize(stmt);
    return found;
}

}  // namespace etikon::server
