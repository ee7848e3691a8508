/*
 * Fills a new SQLite catalogue with generated products and puts it at the given path. Rows go from
 * the generator through one reused insert statement into a file beside the target, and each stored
 * product is also offered to the sampler, which was given the caller's sample list. The order
 * matters: table, rows in one transaction, commit, indexes, close, then rename. Until that rename,
 * a failure leaves the file at the target path as it was.
 */
#include "catalogue/sqlite/SqliteSchema.h"
#include "catalogue/sqlite/SqliteTools.h"
#include "common/Progress.h"
#include "common/SqliteUtil.h"

#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <cstdio>

namespace etikon::server {

bool writeSqliteDemoCatalogue(const QString &path,
                              qint64 products,
                              bool overwrite,
                              QList<DemoSample> *samples,
                              QString *error)
{
    if (QFileInfo::exists(path) && !overwrite) {
        *error = QStringLiteral("%1 exists already; add --force to replace it").arg(path);
        return false;
    }
    // Built beside the target and renamed over it at the end, so that a
    // server never sees half a catalogue and a failure leaves the old file.
    const QString partial = path + QStringLiteral(".partial");
    // SQLITE_OPEN_CREATE opens a file that is already there, so a leftover from an earlier run
    // would otherwise be written into.
    QFile::remove(partial);
    sqlite3 *db = nullptr;
    const QByteArray partialName = QFileInfo(partial).absoluteFilePath().toUtf8();
    if (sqlite3_open_v2(partialName.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        *error = QStringLiteral("cannot create %1: %2").arg(partial, sqlite3_errmsg(db));
        // SQLite usually hands back a handle even when opening fails; it holds the message read
        // above and still has to be closed.
        sqlite3_close(db);
        return false;
    }
    // A prepared statement must be finalized before this is called, since sqlite3_close refuses to
    // close a connection that still has one.
    const auto fail = [&](const QString &why) {
        *error = QStringLiteral("cannot write %1: %2").arg(partial, why);
        sqlite3_close(db);
        QFile::remove(partial);
        return false;
    };
    QString why;
    // A fresh file that is renamed into place only when complete needs no
    // journal.
    if (!sqliteExec(db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF", &why) ||
        !sqliteExec(db, kSqliteTableSql, &why) || !sqliteExec(db, "BEGIN", &why))
        return fail(why);
    sqlite3_stmt *insert = nullptr;
    if (sqlite3_prepare_v2(db, kSqliteInsertSql, -1, &insert, nullptr) != SQLITE_OK)
        return fail(QString::fromUtf8(sqlite3_errmsg(db)));

    DemoGenerator generator;
    DemoSampler sampler(products, samples);
    Progress progress(QStringLiteral("writing demo products"), products);
    // With products = 3 the uids are 1, 2 and 3; with 0 the table stays empty but is still indexed
    // and renamed into place.
    for (qint64 uid = 1; uid <= products; ++uid) {
        const DemoProduct product = generator.next();
        const QString &barcode = product.barcode;
        const QString &name = product.name;
        const QString &price = product.price;
        const QString &further = product.further;
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so these buffers must live
        // until the step below is over.
        const QByteArray b = barcode.toUtf8();
        const QByteArray n = name.toUtf8();
        const QByteArray p = price.toUtf8();
        const QByteArray f = further.toUtf8();
        sqlite3_bind_int64(insert, 1, uid);
        sqlite3_bind_text(insert, 2, b.constData(), int(b.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, n.constData(), int(n.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, p.constData(), int(p.size()), SQLITE_STATIC);
        // An empty text is stored as NULL, not as ''.
        if (further.isEmpty())
            sqlite3_bind_null(insert, 5);
        else
            sqlite3_bind_text(insert, 5, f.constData(), int(f.size()), SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) {
            // Copied before the finalize and close, which can change or free SQLite's own message.
            const QString message = QString::fromUtf8(sqlite3_errmsg(db));
            sqlite3_finalize(insert);
            return fail(message);
        }
        sqlite3_reset(insert);
        sampler.offer(product);
        progress.advance(uid);
    }
    progress.done();
    sqlite3_finalize(insert);
    if (!sqliteExec(db, "COMMIT", &why) || !createSqliteIndexes(db, &why))
        return fail(why);
    if (sqlite3_close(db) != SQLITE_OK) {
        *error = QStringLiteral("cannot close %1").arg(partial);
        return false;
    }
    // rename(2) replaces the old file in one step.
    if (std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(path).constData()) !=
        0) {
        *error = QStringLiteral("cannot rename %1 to %2").arg(partial, path);
        QFile::remove(partial);
        return false;
    }
    return true;
}

}  // namespace etikon::server
