#include "catalogue/sqlite/SqliteSchema.h"
#include "catalogue/sqlite/SqliteTools.h"
#include "common/CheckReport.h"
#include "common/SqliteUtil.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <mutex>

#include <sqlite3.h>
#include <sys/stat.h>

namespace etikon::server {

namespace {

// How long the check waits for a catalogue another program is writing.
constexpr int kBusyWaitMs = 3000;

// What identifies one state of a catalogue file without reading it: an
// import or demo renames a new file over it (a new inode), and a write in
// place changes its size or modification time, or those of its -wal file.
struct FileState
{
    dev_t device = 0;
    ino_t inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = -1;
    qint64 walSize = -1;
    qint64 walModifiedNs = -1;
    bool operator==(const FileState &) const = default;
};

bool fileState(const QString &path, FileState *out)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    out->device = st.st_dev;
    out->inode = st.st_ino;
    out->size = st.st_size;
    out->modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (::stat(QFile::encodeName(path + QStringLiteral("-wal")).constData(), &st) == 0) {
        out->walSize = st.st_size;
        out->walModifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return true;
}

// The last count of each catalogue path with the file state it was made
// in: the status page's figures are read every half minute, and counting
// ten million rows each time would read the whole index for nothing.
struct CountCache
{
    std::mutex mutex;
    QHash<QString, std::pair<FileState, qint64>> counts;
};

CountCache &countCache()
{
    static CountCache cache;
    return cache;
}

}  // namespace

CatalogueFacts sqliteCatalogueFacts(const QString &path, const std::atomic<bool> *stop)
{
    CatalogueFacts facts;
    const QFileInfo info(path);
    facts.lastImport = readImportRecordFile(sqliteImportRecordPath(path));
    FileState before;
    if (!info.exists() || !fileState(path, &before))
        return facts;
    facts.changed = info.lastModified().toUTC();
    {
        CountCache &cache = countCache();
        const std::lock_guard lock(cache.mutex);
        const auto it = cache.counts.constFind(path);
        if (it != cache.counts.cend() && it->first == before) {
            facts.products = it->second;
            return facts;
        }
    }
    sqlite3 *raw = nullptr;
    const int rc =
        sqlite3_open_v2(QFile::encodeName(path).constData(), &raw, SQLITE_OPEN_READONLY, nullptr);
    SqliteDb db(raw);
    if (rc != SQLITE_OK)
        return facts;
    sqlite3_busy_timeout(db.get(), kBusyWaitMs);
    // Counting ten million rows takes a while, and a writer's lock may hold
    // it up: a stopping server waits for neither (the flag is looked at
    // every few thousand steps of the count, and every 10 ms of a wait).
    if (stop) {
        sqlite3_busy_handler(
            db.get(),
            [](void *flag, int tries) {
                if (static_cast<const std::atomic<bool> *>(flag)->load() ||
                    tries >= kBusyWaitMs / 10)
                    return 0;
                sqlite3_sleep(10);
                return 1;
            },
            const_cast<std::atomic<bool> *>(stop));
        sqlite3_progress_handler(
            db.get(), 10000,
            [](void *flag) { return static_cast<const std::atomic<bool> *>(flag)->load() ? 1 : 0; },
            const_cast<std::atomic<bool> *>(stop));
    }
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM urunler", -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        facts.products = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    // Kept only when the file did not change while it was counted.
    FileState after;
    if (facts.products >= 0 && !(stop && stop->load()) && fileState(path, &after) &&
        after == before) {
        CountCache &cache = countCache();
        const std::lock_guard lock(cache.mutex);
        cache.counts.insert(path, {before, facts.products});
    }
    return facts;
}

void checkSqliteCatalogue(const QString &path, CheckReport *report)
{
    const QString name = QStringLiteral("catalogue sqlite:") + path;
    if (!QFileInfo::exists(path)) {
        report->fail(QStringLiteral("%1: no such file (make it with etikon-server import or "
                                    "demo)")
                         .arg(name));
        return;
    }
    sqlite3 *raw = nullptr;
    const int rc =
        sqlite3_open_v2(QFile::encodeName(path).constData(), &raw, SQLITE_OPEN_READONLY, nullptr);
    SqliteDb db(raw);
    if (rc != SQLITE_OK) {
        report->fail(QStringLiteral("%1 does not open read-only: %2")
                         .arg(name, QString::fromUtf8(sqlite3_errmsg(raw))));
        return;
    }
    sqlite3_busy_timeout(db.get(), kBusyWaitMs);
    // The first read is what finds a file that is not a database at all.
    sqlite3_stmt *stmt = nullptr;
    const bool schema = hasSqliteSchema(db.get());
    if (!schema) {
        const int probe =
            sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
        if (probe != SQLITE_OK && sqlite3_extended_errcode(db.get()) == SQLITE_READONLY_ROLLBACK)
            report->fail(QStringLiteral("catalogue sqlite:") + sqliteHotJournalAdvice(path));
        else
            report->fail(probe == SQLITE_OK
                             ? QStringLiteral("%1 has no table urunler").arg(name)
                             : QStringLiteral("%1 cannot be read: %2")
                                   .arg(name, QString::fromUtf8(sqlite3_errmsg(db.get()))));
        return;
    }
    qint64 products = -1;
    if (sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM urunler", -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        products = sqlite3_column_int64(stmt, 0);
    const QString why = QString::fromUtf8(sqlite3_errmsg(db.get()));
    sqlite3_finalize(stmt);
    if (products < 0) {
        report->fail(QStringLiteral("%1 cannot be read: %2").arg(name, why));
        return;
    }
    const SqliteSearchLayout layout = sqliteSearchLayout(db.get());
    if (layout == SqliteSearchLayout::None) {
        report->fail(QStringLiteral("%1 opens read-only, %2 products, but has no search index "
                                    "(every lookup reads every row); an import adds it")
                         .arg(name)
                         .arg(products));
        return;
    }
    if (layout == SqliteSearchLayout::Positional || layout == SqliteSearchLayout::Token) {
        report->ok(QStringLiteral("%1 opens read-only: %2 products, search index present (the "
                                  "earlier, larger layout; an import with --replace writes the "
                                  "smaller one)")
                       .arg(name)
                       .arg(products));
        return;
    }
    report->ok(QStringLiteral("%1 opens read-only: %2 products, search index present")
                   .arg(name)
                   .arg(products));
}

}  // namespace etikon::server
