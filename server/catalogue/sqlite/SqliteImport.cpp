#include "catalogue/sqlite/SqliteSchema.h"
#include "catalogue/sqlite/SqliteTools.h"
#include "common/Progress.h"
#include "common/SqliteUtil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool fsyncPath(const QString &path, bool directory)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The lock that lets one import at a time work on a catalogue: held (flock)
// for the whole import, let go when the process ends however it ends.
class ImportLock
{
public:
    ~ImportLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool take(const QString &path, QString *error)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            *error = QStringLiteral("cannot create %1: %2").arg(path, qt_error_string(errno));
            return false;
        }
        if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            *error = QStringLiteral("another import into this catalogue is running (it holds %1)")
                         .arg(path);
            return false;
        }
        return true;
    }

private:
    int m_fd = -1;
};

}  // namespace

QString sqliteImportPrefix(const QString &catalogPath)
{
    const QFileInfo target(catalogPath);
    return QStringLiteral(".") + target.fileName() + QStringLiteral(".import-");
}

bool openSqliteForRepair(const QString &path, qint64 *products, QString *error)
{
    sqlite3 *raw = nullptr;
    const QByteArray file = QFileInfo(path).absoluteFilePath().toUtf8();
    const int rc = sqlite3_open_v2(file.constData(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    SqliteDb db(raw);
    if (rc != SQLITE_OK) {
        *error = QString::fromUtf8(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        return false;
    }
    sqlite3_busy_timeout(db.get(), 10000);
    // The first read rolls back a journal an interrupted write left (any
    // read-write connection does); a catalogue in WAL mode goes back to a
    // rollback journal, so that no -wal file stays beside it.
    QString why;
    if (!hasSqliteSchema(db.get())) {
        const int probe =
            sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
        *error = probe == SQLITE_OK ? QStringLiteral("the file has no table \"urunler\"")
                                    : QString::fromUtf8(sqlite3_errmsg(db.get()));
        return false;
    }
    if (!sqliteExec(db.get(), "PRAGMA journal_mode = DELETE", &why)) {
        *error = why;
        return false;
    }
    sqlite3_stmt *stmt = nullptr;
    qint64 count = -1;
    if (sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM urunler", -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        count = sqlite3_column_int64(stmt, 0);
    why = QString::fromUtf8(sqlite3_errmsg(db.get()));
    sqlite3_finalize(stmt);
    if (count < 0) {
        *error = why;
        return false;
    }
    if (products)
        *products = count;
    return true;
}

QString sqliteHotJournalAdvice(const QString &path)
{
    return QStringLiteral(
               "%1 has an unfinished write left by a crash or power cut (%1-journal beside it), "
               "which a read-only reader may not roll back; run \"etikon-server repair "
               "--catalogue sqlite:%1\" as the user that owns the file")
        .arg(path);
}

bool repairSqliteCatalogue(const QString &path, QString *message)
{
    if (!QFileInfo::exists(path)) {
        *message = QStringLiteral("cannot repair %1: no such file").arg(path);
        return false;
    }
    const bool journal = QFileInfo::exists(path + QStringLiteral("-journal"));
    qint64 products = 0;
    QString why;
    if (!openSqliteForRepair(path, &products, &why)) {
        *message = QStringLiteral("cannot repair %1: %2").arg(path, why);
        return false;
    }
    *message = QStringLiteral("%1: %2; %3 products")
                   .arg(path, journal ? QStringLiteral("the unfinished write is rolled back")
                                      : QStringLiteral("nothing to roll back"))
                   .arg(products);
    return true;
}

bool importCsvToSqlite(const QString &catalogPath,
                       const QString &csvPath,
                       const ImportOptions &options,
                       ImportResult *result,
                       QString *error)
{
    ProductReader reader(options.encoding);
    if (!reader.open(csvPath, error))
        return false;

    const QFileInfo target(QFileInfo(catalogPath).absoluteFilePath());
    const QDir folder = target.absoluteDir();
    const QString prefix = sqliteImportPrefix(catalogPath);
    // One import at a time; what a killed one left is removed.
    ImportLock lock;
    if (!lock.take(folder.filePath(prefix + QStringLiteral("lock")), error))
        return false;
    for (const QString &leftover :
         folder.entryList({prefix + u'*'}, QDir::Files | QDir::Hidden | QDir::System))
        if (leftover != prefix + QStringLiteral("lock"))
            QFile::remove(folder.filePath(leftover));

    // The served catalogue is only read: the new one is built beside it and
    // renamed over it when complete. Reading it read-write first rolls back
    // whatever an interrupted write left.
    const bool exists = target.exists();
    qint64 before = 0;
    if (exists && !openSqliteForRepair(target.filePath(), &before, error)) {
        *error = QStringLiteral("cannot import into %1: %2").arg(catalogPath, *error);
        return false;
    }
    const QString building = folder.filePath(prefix + QString::number(::getpid()));
    const QByteArray buildingName = QFile::encodeName(building);
    sqlite3 *raw = nullptr;
    SqliteDb db;
    const auto fail = [&](const QString &why) {
        *error = QStringLiteral("cannot import into %1: %2").arg(catalogPath, why);
        db.reset();
        QFile::remove(building);
        QFile::remove(building + QStringLiteral("-journal"));
        return false;
    };
    QString why;
    const bool append = exists && !options.replace;
    if (append) {
        // A copy of the served catalogue to append to, made by SQLite from a
        // consistent snapshot; the path is bound, never spliced into SQL.
        sqlite3 *source = nullptr;
        const int rc = sqlite3_open_v2(QFile::encodeName(target.filePath()).constData(), &source,
                                       SQLITE_OPEN_READONLY, nullptr);
        SqliteDb sourceDb(source);
        if (rc != SQLITE_OK)
            return fail(QString::fromUtf8(sqlite3_errmsg(source)));
        sqlite3_busy_timeout(source, 10000);
        sqlite3_stmt *vacuum = nullptr;
        if (sqlite3_prepare_v2(source, "VACUUM INTO ?1", -1, &vacuum, nullptr) != SQLITE_OK)
            return fail(QString::fromUtf8(sqlite3_errmsg(source)));
        sqlite3_bind_text(vacuum, 1, buildingName.constData(), int(buildingName.size()),
                          SQLITE_TRANSIENT);
        const int step = sqlite3_step(vacuum);
        sqlite3_finalize(vacuum);
        if (step != SQLITE_DONE)
            return fail(QString::fromUtf8(sqlite3_errmsg(source)));
    }
    if (sqlite3_open_v2(buildingName.constData(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        db.reset(raw);
        return fail(QString::fromUtf8(raw ? sqlite3_errmsg(raw) : "out of memory"));
    }
    db.reset(raw);
    // Nobody reads this file before it is complete and synced: no journal.
    if (!sqliteExec(db.get(), "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF", &why))
        return fail(why);
    if (append) {
        // A catalogue made before the search index existed gets it here.
        bool added = false;
        if (!ensureSqliteSearchIndex(db.get(), &added, &why))
            return fail(why);
    } else if (!sqliteExec(db.get(), kSqliteTableSql, &why)) {
        // The indexes of a new catalogue are built after the rows, in key
        // order, which is many times faster than keeping them up to date
        // row by row.
        return fail(why);
    }
    // Repeated main barcodes are found in the catalogue after the rows are
    // in, through its barcode index, not in a hash of every barcode: all the
    // import keeps per row is its line number.
    reader.setFindDuplicates(false);
    qint64 firstNew = 1;
    {
        sqlite3_stmt *last = nullptr;
        if (sqlite3_prepare_v2(db.get(), "SELECT coalesce(max(uid), 0) + 1 FROM urunler", -1, &last,
                               nullptr) != SQLITE_OK ||
            sqlite3_step(last) != SQLITE_ROW) {
            sqlite3_finalize(last);
            return fail(QString::fromUtf8(sqlite3_errmsg(db.get())));
        }
        firstNew = sqlite3_column_int64(last, 0);
        sqlite3_finalize(last);
    }
    QList<qint32> lines;
    if (!sqliteExec(db.get(), "BEGIN", &why))
        return fail(why);
    sqlite3_stmt *insert = nullptr;
    if (sqlite3_prepare_v2(db.get(), kSqliteInsertSql, -1, &insert, nullptr) != SQLITE_OK)
        return fail(QString::fromUtf8(sqlite3_errmsg(db.get())));
    Progress progress(QStringLiteral("importing (bytes read)"), reader.bytesTotal());
    CsvProduct row;
    error->clear();
    while (reader.next(&row, error)) {
        sqlite3_bind_int64(insert, 1, firstNew + lines.size());
        lines.append(row.line);
        bindText(insert, 2, row.ubarkod);
        bindText(insert, 3, row.uad);
        bindText(insert, 4, row.usonsatfiy);
        bindText(insert, 5, row.obrk2);
        if (sqlite3_step(insert) != SQLITE_DONE) {
            const QString message = QString::fromUtf8(sqlite3_errmsg(db.get()));
            sqlite3_finalize(insert);
            return fail(message);
        }
        sqlite3_reset(insert);
        progress.advance(reader.bytesRead());
    }
    progress.done();
    sqlite3_finalize(insert);
    if (!error->isEmpty()) {
        // A bad row: the message is the reader's, nothing is kept.
        const QString message = *error;
        fail(QString());
        *error = message;
        return false;
    }
    const QString refusal = shrinkRefusal(before, reader.rows(), options);
    if (!refusal.isEmpty())
        return fail(refusal);
    if (!sqliteExec(db.get(), "COMMIT", &why))
        return fail(why);
    if (!append && !createSqliteIndexes(db.get(), &why))
        return fail(why);
    {
        sqlite3_stmt *dup = nullptr;
        if (sqlite3_prepare_v2(
                db.get(),
                "SELECT uid, ubarkod, first FROM (SELECT d.uid, d.ubarkod, (SELECT min(f.uid) "
                "FROM urunler f WHERE f.ubarkod = d.ubarkod AND f.uid >= ?1) AS first FROM "
                "urunler d WHERE d.uid >= ?1) WHERE uid > first ORDER BY uid",
                -1, &dup, nullptr) != SQLITE_OK)
            return fail(QString::fromUtf8(sqlite3_errmsg(db.get())));
        sqlite3_bind_int64(dup, 1, firstNew);
        int rc;
        while ((rc = sqlite3_step(dup)) == SQLITE_ROW) {
            const qint64 at = sqlite3_column_int64(dup, 0) - firstNew;
            const qint64 first = sqlite3_column_int64(dup, 2) - firstNew;
            reader.addDuplicate();
            reader.warn(duplicateWarning(csvPath, lines.value(at), sqliteColumnText(dup, 1),
                                         lines.value(first)));
        }
        sqlite3_finalize(dup);
        if (rc != SQLITE_DONE)
            return fail(QString::fromUtf8(sqlite3_errmsg(db.get())));
    }
    if (sqlite3_close(db.get()) != SQLITE_OK)
        return fail(QString::fromUtf8(sqlite3_errmsg(db.get())));
    db.release();
    // The new file keeps the old one's permissions and group (the server's
    // user reads it through them).
    struct stat old
    {
    };
    if (exists && ::stat(QFile::encodeName(target.filePath()).constData(), &old) == 0) {
        if (::chmod(buildingName.constData(), old.st_mode & 07777) != 0 ||
            (::chown(buildingName.constData(), uid_t(-1), old.st_gid) != 0 && errno != EPERM))
            return fail(QStringLiteral("cannot give %1 the permissions of the catalogue: %2")
                            .arg(building, qt_error_string(errno)));
    }
    // On disk before it takes the old one's place, and the rename on disk
    // before the tool says it is done: a power cut leaves one or the other.
    if (!fsyncPath(building, false))
        return fail(QStringLiteral("cannot sync %1: %2").arg(building, qt_error_string(errno)));
    if (::rename(buildingName.constData(), QFile::encodeName(target.filePath()).constData()) != 0)
        return fail(QStringLiteral("cannot rename %1 to %2: %3")
                        .arg(building, target.filePath(), qt_error_string(errno)));
    fsyncPath(folder.absolutePath(), true);
    result->imported = reader.rows();
    result->removed = options.replace ? before : 0;
    takeReaderResult(reader, result);
    return true;
}

}  // namespace etikon::server
