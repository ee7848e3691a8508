#include "catalogue/sqlite/SqliteSchema.h"
#include "catalogue/sqlite/SqliteTools.h"
#include "common/Progress.h"
#include "common/SqliteUtil.h"

#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <optional>

namespace etikon::server {

namespace {

// The text stays the caller's until the statement has been stepped; SQLite
// makes the UTF-8 it stores from the UTF-16 itself.
void bindText(sqlite3_stmt *stmt, int index, const std::optional<QString> &value)
{
    if (value)
        sqlite3_bind_text16(stmt, index, value->utf16(), int(value->size() * 2), SQLITE_STATIC);
    else
        sqlite3_bind_null(stmt, index);
}

}  // namespace

bool importCsvToSqlite(const QString &catalogPath,
                       const QString &csvPath,
                       bool replace,
                       ImportResult *result,
                       QString *error)
{
    ProductCsv csv;
    if (!readProductFile(csvPath, &csv, error))
        return false;
    const QList<CsvProduct> &rows = csv.rows;

    const bool created = !QFileInfo::exists(catalogPath);
    sqlite3 *db = nullptr;
    const QByteArray file = QFileInfo(catalogPath).absoluteFilePath().toUtf8();
    if (sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        *error =
            QStringLiteral("cannot open catalogue %1: %2").arg(catalogPath, sqlite3_errmsg(db));
        sqlite3_close(db);
        return false;
    }
    // Servers reading the catalogue wait briefly for the commit.
    sqlite3_busy_timeout(db, 10000);
    const auto fail = [&](const QString &why) {
        *error = QStringLiteral("cannot import into %1: %2").arg(catalogPath, why);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        if (created)
            QFile::remove(catalogPath);
        return false;
    };
    QString why;
    if (!sqliteExec(db, "BEGIN IMMEDIATE", &why))
        return fail(why);
    if (created) {
        // The indexes of a new catalogue are built after the rows, in key
        // order, which is many times faster than keeping them up to date row
        // by row; still in this one transaction.
        if (!sqliteExec(db, kSqliteTableSql, &why))
            return fail(why);
    } else if (!hasSqliteSchema(db)) {
        return fail(QStringLiteral("the file has no table \"urunler\""));
    } else {
        // A catalogue made before the search index existed gets it here, in
        // the same transaction, so its lookups stop scanning the table.
        bool added = false;
        if (!ensureSqliteSearchIndex(db, &added, &why))
            return fail(why);
    }
    if (replace) {
        if (!sqliteExec(db, "DELETE FROM urunler", &why))
            return fail(why);
        result->removed = sqlite3_changes64(db);
    }
    sqlite3_stmt *insert = nullptr;
    if (sqlite3_prepare_v2(db, kSqliteInsertSql, -1, &insert, nullptr) != SQLITE_OK)
        return fail(QString::fromUtf8(sqlite3_errmsg(db)));
    Progress progress(QStringLiteral("importing rows"), rows.size());
    qint64 done = 0;
    for (const CsvProduct &row : rows) {
        sqlite3_bind_null(insert, 1);  // the next uid
        bindText(insert, 2, row.ubarkod);
        bindText(insert, 3, row.uad);
        bindText(insert, 4, row.usonsatfiy);
        bindText(insert, 5, row.obrk2);
        if (sqlite3_step(insert) != SQLITE_DONE) {
            const QString message = QString::fromUtf8(sqlite3_errmsg(db));
            sqlite3_finalize(insert);
            return fail(message);
        }
        sqlite3_reset(insert);
        progress.advance(++done);
    }
    progress.done();
    sqlite3_finalize(insert);
    const qint64 imported = rows.size();
    result->duplicates = csv.duplicates;
    result->warnings = csv.warnings;
    // The rows are in the catalogue: their memory is given back before the
    // indexes are built.
    csv = ProductCsv();
    if (created && !sqliteExec(db, kSqliteIndexSql, &why))
        return fail(why);
    if (!sqliteExec(db, "COMMIT", &why))
        return fail(why);
    sqlite3_close(db);
    result->imported = imported;
    return true;
}

}  // namespace etikon::server
