#include "catalogue/sqlite/SqliteSchema.h"

#include "common/SqliteUtil.h"

#include <sqlite3.h>

#include <cstring>

namespace etikon::server {

namespace {

// The sql column of the sqlite_master entry of this type and name; false when
// there is none.
bool masterSql(sqlite3 *db, const char *type, const char *name, QByteArray *sql)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE type = ?1 AND name = ?2", -1,
                           &stmt, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_text(stmt, 1, type, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, name, -1, SQLITE_STATIC);
    const bool found = sqlite3_step(stmt) == SQLITE_ROW;
    if (found)
        *sql = QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)),
                          sqlite3_column_bytes(stmt, 0));
    sqlite3_finalize(stmt);
    return found;
}

// True when sqlite_master has anything whose name starts with urunler_obrk2
// (the search table, its shadow tables, the triggers).
bool hasAnySearchObject(sqlite3 *db)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(
            db, "SELECT 1 FROM sqlite_master WHERE substr(name, 1, 13) = 'urunler_obrk2'", -1,
            &stmt, nullptr) != SQLITE_OK)
        return true;  // unknown: do not build over it
    const bool found = sqlite3_step(stmt) == SQLITE_ROW;
    sqlite3_finalize(stmt);
    return found;
}

}  // namespace

bool createSqliteSchema(sqlite3 *db, QString *error)
{
    return sqliteExec(db, kSqliteSchemaSql, error);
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

bool hasSqliteSearchIndex(sqlite3 *db)
{
    QByteArray sql;
    for (const SqliteSchemaObject &object : kSqliteSearchObjects)
        if (!masterSql(db, object.type, object.name, &sql) || sql != object.sql)
            return false;
    // Positions 1..4096 and nothing else (n is the rowid: unique).
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*), min(n), max(n) FROM urunler_obrk2_pos", -1, &stmt,
                           nullptr) != SQLITE_OK)
        return false;
    const bool complete =
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) == kSqliteGramPositions &&
        sqlite3_column_int(stmt, 1) == 1 && sqlite3_column_int(stmt, 2) == kSqliteGramPositions;
    sqlite3_finalize(stmt);
    return complete;
}

bool ensureSqliteSearchIndex(sqlite3 *db, bool *added, QString *error)
{
    *added = false;
    const bool ownTransaction = sqlite3_get_autocommit(db) != 0;
    if (ownTransaction && !sqliteExec(db, "BEGIN IMMEDIATE", error))
        return false;
    const auto finish = [&](bool ok) {
        if (!ownTransaction)
            return ok;
        if (ok)
            return sqliteExec(db, "COMMIT", error);
        sqliteExec(db, "ROLLBACK", nullptr);
        return false;
    };
    if (hasSqliteSearchIndex(db))
        return finish(true);
    if (!hasSqliteSchema(db)) {
        if (error)
            *error = QStringLiteral("the file has no table \"urunler\"");
        return finish(false);
    }
    if (hasAnySearchObject(db)) {
        if (error)
            *error = QStringLiteral(
                "the catalogue holds a search index \"urunler_obrk2\" that this version did not "
                "make; drop it (with its triggers) to have it made anew");
        return finish(false);
    }
    if (!sqliteExec(db, kSqliteSearchIndexSql, error))
        return finish(false);
    *added = true;
    return finish(true);
}

}  // namespace etikon::server
