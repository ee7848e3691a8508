/*
 * Carries lookups from the serving threads into a SQLite file. record() appends to m_queue, run()
 * on the writer thread swaps that queue for an empty vector, and writeBatch() stores the rows,
 * reopening the file first if it was moved. open() does the first opening, size limit and prune
 * before the thread starts; from then on the connection and its insert statement belong to the
 * writer until the destructor has joined it. m_mutex guards the queue, the stop flag and the new
 * limits, while m_logMutex guards the state of the drop messages, which both record() and the
 * writer reach through drop().
 */
#include "monitoring/LookupStats.h"

#include "common/Log.h"
#include "common/SqliteUtil.h"

#include <QFile>

#include <sqlite3.h>

#include <chrono>
#include <utility>

#include <pthread.h>
#include <sys/stat.h>

namespace etikon::server {

namespace {

// The writer writes as soon as this many rows wait.
constexpr size_t kBatchRows = 2000;
// How long the writer waits for a lock on the file that another program
// holds before it drops the batch.
constexpr int kBusyTimeoutMs = 1000;
constexpr qint64 kPruneEveryMs = 3600 * 1000;
constexpr int kPruneChunkRows = 5000;
constexpr qint64 kDropLogEveryMs = 60 * 1000;
constexpr qint64 kDayMs = 24 * 3600 * 1000;

// insertBatch() binds these placeholders by position, so the column order here and the indexes 1
// to 6 there must change together.
const char *const kInsertSql =
    "INSERT INTO lookups (time, terminal, barcode, found, error, duration_us) "
    "VALUES (?, ?, ?, ?, ?, ?)";

// Wall-clock time and not a steady clock, because prune() compares it with the times stored in the
// rows.
qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The text describes the connection's latest call, so it has to be fetched before a ROLLBACK or
// any other statement runs on the same db.
QString sqliteMessage(sqlite3 *db)
{
    return QString::fromUtf8(sqlite3_errmsg(db));
}

// The first column of the first row of sql as an integer, or -1.
qint64 queryInt(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    qint64 value = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        value = sqlite3_column_int64(stmt, 0);
    // Also right after a failed prepare: stmt is then null, which sqlite3_finalize() accepts.
    sqlite3_finalize(stmt);
    return value;
}

// Device and inode together tell whether two looks at a path found the same file, even if another
// file has taken the name meanwhile. Nothing is returned when the path cannot be examined, for
// example because no file is there.
std::optional<std::pair<dev_t, ino_t>> fileIdOf(const QString &path)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return std::pair{info.st_dev, info.st_ino};
}

void bindText(sqlite3_stmt *stmt, int index, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite take its own copy; utf8 is gone when this function returns,
    // before the statement is stepped.
    sqlite3_bind_text(stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

}  // namespace

// Runs at every opening, not just for a new file, hence the IF NOT EXISTS. openDatabase() wraps it
// in a transaction so that a failure halfway leaves neither the id nor a table without its index.
bool LookupStats::createSchema(sqlite3 *db, QString *error)
{
    const QByteArray sql = QStringLiteral(
                               "PRAGMA application_id = %1;"
                               "CREATE TABLE IF NOT EXISTS lookups (time INTEGER NOT NULL, "
                               "terminal TEXT NOT NULL, barcode TEXT NOT NULL, found INTEGER, "
                               "error TEXT, duration_us INTEGER NOT NULL);"
                               "CREATE INDEX IF NOT EXISTS lookups_time ON lookups(time);")
                               .arg(kStatsApplicationId)
                               .toUtf8();
    return sqliteExec(db, sql.constData(), error);
}

LookupStats::LookupStats(const LookupStatsOptions &options) : m_options(options) {}

// Opens or creates the statistics file at path, checks that it is one and
// can be written, and prepares the insert. Null with the reason in *why.
sqlite3 *LookupStats::openDatabase(const QString &path, sqlite3_stmt **insert, QString *why)
{
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Takes the handle before rc is looked at, since SQLite usually supplies one even when opening
    // fails, and the error text below is read from it.
    SqliteDb db(raw);
    const auto fail = [&](const QString &reason) {
        *why = reason;
        return nullptr;
    };
    if (rc != SQLITE_OK)
        return fail(raw ? sqliteMessage(raw) : QStringLiteral("out of memory"));
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    // SQLite falls back to a read-only connection when it may not write the file and still reports
    // success, so this has to be asked separately.
    if (sqlite3_db_readonly(raw, "main") == 1)
        return fail(QStringLiteral("the file is read-only"));

    // A file that is not ours (the catalogue, by a slip of the pen) is never
    // written to.
    const qint64 applicationId = queryInt(raw, "PRAGMA application_id");
    if (applicationId < 0)
        return fail(sqliteMessage(raw));
    const qint64 otherTables = queryInt(
        raw, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name <> 'lookups'");
    if (otherTables < 0)
        return fail(sqliteMessage(raw));
    // A new file has id 0 and no tables and passes, as does one with id 0 whose only table is
    // lookups. Id 0 with another table is refused, and so is a foreign id even without tables. The
    // test stands before the switch to WAL because that switch already writes to the file.
    if (applicationId != kStatsApplicationId && (applicationId != 0 || otherTables > 0))
        return fail(
            QStringLiteral("it is not a statistics file (it holds other tables); give "
                           "--stats a file of its own"));

    QString mode;
    {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(raw, "PRAGMA journal_mode = WAL", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            mode = sqliteColumnText(stmt, 0);
        sqlite3_finalize(stmt);
    }
    if (mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
        return fail(QStringLiteral("cannot switch it to WAL mode: %1").arg(sqliteMessage(raw)));
    // In WAL mode NORMAL does not sync at each commit: a power cut can cost the latest batches but
    // does not corrupt the file. BEGIN IMMEDIATE asks for the write lock now, so a file that
    // cannot be locked fails here and not at the first batch.
    if (!sqliteExec(raw, "PRAGMA synchronous = NORMAL", why) ||
        !sqliteExec(raw, "BEGIN IMMEDIATE", why))
        return nullptr;
    if (!createSchema(raw, why)) {
        sqliteExec(raw, "ROLLBACK", nullptr);
        return nullptr;
    }
    if (!sqliteExec(raw, "COMMIT", why))
        return nullptr;
    // Prepared last because the table must exist by then. Nothing after it can fail, so a null
    // result leaves no statement behind for the caller to finalize.
    if (sqlite3_prepare_v2(raw, kInsertSql, -1, insert, nullptr) != SQLITE_OK)
        return fail(sqliteMessage(raw));
    return db.release();
}

std::unique_ptr<LookupStats> LookupStats::open(const LookupStatsOptions &options, QString *error)
{
    std::unique_ptr<LookupStats> stats(new LookupStats(options));
    QString why;
    stats->m_db = openDatabase(options.path, &stats->m_insert, &why);
    // Returning here runs the destructor with no thread and no database, which joinable() and
    // SQLite's acceptance of null handles allow for.
    if (!stats->m_db) {
        *error = QStringLiteral("cannot use statistics file %1: %2").arg(options.path, why);
        return nullptr;
    }
    stats->rememberJournalFiles();
    stats->limitSize(options.maxBytes);
    // run() reserves the same for its batch. The two vectors trade places at each swap, so
    // appending up to kBatchRows rows need not allocate while the mutex is held.
    stats->m_queue.reserve(kBatchRows);
    stats->prune(nowMs());
    // Started last, because the steps above use the database without a lock. The bare pointer
    // stays good when the unique_ptr is moved to the caller, and the destructor joins the thread
    // before the object goes.
    stats->m_thread = std::thread([s = stats.get()] {
        // Named, so that top -H and /proc show the writer's own CPU time.
        pthread_setname_np(pthread_self(), "etikon-stats");
        s->run();
    });
    return stats;
}

// False also when no database is open or SQLite cannot tell. An idle writer without a database
// therefore does not retry; the next batch does, through ensureFile().
bool LookupStats::fileMoved()
{
    int moved = 0;
    return m_db &&
           sqlite3_file_control(m_db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
           moved != 0;
}

// The statement goes first: sqlite3_close_v2() would otherwise keep the connection, and with it
// the file, open until the statement is finalized. Nulling m_db is what tells ensureFile() to open
// again.
void LookupStats::closeDatabase()
{
    sqlite3_finalize(m_insert);
    m_insert = nullptr;
    sqlite3_close_v2(m_db);
    m_db = nullptr;
}

// Must follow each successful opening, while the files at these names belong to the connection
// just made; closeMovedDatabase() later compares against these ids before it deletes anything.
void LookupStats::rememberJournalFiles()
{
    m_wal = fileIdOf(m_options.path + QLatin1String("-wal"));
    m_shm = fileIdOf(m_options.path + QLatin1String("-shm"));
}

void LookupStats::closeMovedDatabase()
{
    // SQLite neither checkpoints nor removes the -wal and -shm files when it
    // closes a database that was moved, and a fresh file at the path would
    // take the old file's pages from that -wal as its own. So the log is
    // written into the old file (which keeps its rows if it was moved, not
    // deleted) and emptied, and once closed the two files are removed if
    // they are still ours.
    const int rc =
        sqlite3_wal_checkpoint_v2(m_db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (rc != SQLITE_OK)
        logLine(QStringLiteral("statistics: cannot write the log of the old %1 into it: %2")
                    .arg(m_options.path, sqliteMessage(m_db)));
    closeDatabase();
    for (const auto &[suffix, id] : {std::pair{"-wal", m_wal}, std::pair{"-shm", m_shm}}) {
        const QString name = m_options.path + QLatin1String(suffix);
        // A database renamed onto the path may have brought journal files of its own, whose inodes
        // differ, and those must stay. Without has_value(), a file absent both then and now would
        // count as a match.
        if (id.has_value() && fileIdOf(name) == id)
            QFile::remove(name);
    }
}

// Three cases: the file is open and in place, and nothing happens; it was moved, so it is closed
// and opened anew; or an earlier opening failed and m_db is null, so just the opening is tried,
// without counting or logging the move a second time.
bool LookupStats::ensureFile(QString *why)
{
    if (m_db && !fileMoved())
        return true;
    if (m_db) {
        // Has to finish before openDatabase() below, which would otherwise meet the old journal
        // files at the path.
        closeMovedDatabase();
        m_reopened.fetch_add(1, std::memory_order_relaxed);
        logLine(QStringLiteral("statistics: %1 was deleted or replaced while the server wrote it; "
                               "going on in a fresh file there")
                    .arg(m_options.path));
    }
    m_db = openDatabase(m_options.path, &m_insert, why);
    if (!m_db) {
        *why = QStringLiteral("cannot open it again: %1").arg(*why);
        return false;
    }
    rememberJournalFiles();
    limitSize(m_options.maxBytes);
    return true;
}

LookupStats::~LookupStats()
{
    {
        // The flag is set under the mutex so that the writer cannot test it, find it false and
        // then miss the notification before it sleeps.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
    // Only after the join, as the writer's last round still uses the connection.
    closeDatabase();
}

// The outcome is noted under the lock and acted on after it, so that neither the logging in drop()
// nor the wake-up lengthens the time other serving threads wait for m_mutex.
void LookupStats::record(QueuedLookup &&row)
{
    bool full = false;
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_queue.size() >= size_t(m_options.maxQueuedRows)) {
            full = true;
        } else {
            m_queue.push_back(std::move(row));
            // Equality gives one wake-up per filling: row 2000 notifies, row 2001 does not. None
            // is lost if the writer is busy just then, because it tests the queue's size before it
            // sleeps.
            wake = m_queue.size() == kBatchRows;
        }
    }
    if (full)
        drop(1, QStringLiteral("the queue of rows to write is full"));
    else if (wake)
        m_wake.notify_one();
}

// Leaves the values for run() to apply, since m_options.keepDays and the connection are used there
// without a lock. A second call before the writer looks replaces the first.
void LookupStats::setLimits(int keepDays, qint64 maxBytes)
{
    {
        std::lock_guard lock(m_mutex);
        m_newLimits = std::make_pair(keepDays, maxBytes);
    }
    m_wake.notify_one();
}

void LookupStats::limitSize(qint64 maxBytes)
{
    // The limit belongs to the connection and is not stored in the file, so it is set again after
    // each opening. With pages of 4096 bytes, 1 GiB becomes 262144 pages.
    const qint64 pageSize = queryInt(m_db, "PRAGMA page_size");
    if (pageSize <= 0)
        return;
    // SQLite keeps the limit at the file's size when asked for less.
    const QByteArray sql = QStringLiteral("PRAGMA max_page_count = %1")
                               .arg(qMax<qint64>(1, maxBytes / pageSize))
                               .toUtf8();
    sqliteExec(m_db, sql.constData(), nullptr);
}

void LookupStats::run()
{
    std::vector<QueuedLookup> batch;
    batch.reserve(kBatchRows);
    // open() has just pruned, so the first prune here is due an hour later.
    qint64 nextPrune = nowMs() + kPruneEveryMs;
    while (true) {
        bool stopping = false;
        std::optional<std::pair<int, qint64>> newLimits;
        {
            std::unique_lock lock(m_mutex);
            // A timeout and a met condition are treated alike: either way the round goes on with
            // whatever is queued. The lock is held again for the swap and released before any disk
            // work.
            m_wake.wait_for(lock, std::chrono::milliseconds(m_options.flushMs), [&] {
                return m_stopping || m_queue.size() >= kBatchRows || m_newLimits.has_value();
            });
            // The serving threads go on with the empty vector (and its
            // capacity); this thread writes the full one.
            batch.swap(m_queue);
            // Read under the same lock as the swap, so rows queued before the stop was set are in
            // this batch, and returning after this round leaves none of them behind.
            stopping = m_stopping;
            newLimits = std::exchange(m_newLimits, std::nullopt);
        }
        if (!batch.empty()) {
            writeBatch(batch);
        } else if (fileMoved()) {
            // Noticed while idle too, so that the fresh file is there at once.
            QString why;
            ensureFile(&why);
        }
        // Must be empty before the next swap, or rows already written would go back into the
        // queue. clear() keeps the capacity.
        batch.clear();
        const qint64 now = nowMs();
        if (newLimits) {
            // Compared before keepDays is overwritten. Going from 90 days to 30 prunes in this
            // round; going from 30 to 90 waits for the hourly turn.
            const bool fewerDays = newLimits->first < m_options.keepDays;
            m_options.keepDays = newLimits->first;
            // Kept in m_options as well, because ensureFile() reads the limit from there for a
            // file it opens later.
            m_options.maxBytes = newLimits->second;
            limitSize(m_options.maxBytes);
            if (fewerDays)
                nextPrune = now;
        }
        // Without a database nextPrune stays in the past, so the prune is made up for in the first
        // round that has one again.
        if (now >= nextPrune && m_db) {
            prune(now);
            nextPrune = now + kPruneEveryMs;
        }
        if (stopping)
            return;
    }
}

// A batch counts as a whole, either written or dropped. One that went into both the lost file and
// the fresh one is added to m_written once.
void LookupStats::writeBatch(std::vector<QueuedLookup> &batch)
{
    QString why;
    if (!ensureFile(&why) || !insertBatch(batch, &why)) {
        drop(batch.size(), why);
        return;
    }
    // Deleted or replaced during the commit or just before it: the rows may
    // have gone into a file nobody will read again, so they are written to
    // the fresh one too.
    if (fileMoved() && (!ensureFile(&why) || !insertBatch(batch, &why))) {
        drop(batch.size(), why);
        return;
    }
    m_written.fetch_add(batch.size(), std::memory_order_relaxed);
    std::lock_guard lock(m_logMutex);
    // Set by drop() on whichever thread lost rows, a full queue included, so the message comes
    // once, with the first batch that succeeds afterwards.
    if (m_failing) {
        m_failing = false;
        logLine(QStringLiteral("statistics: writing to %1 again (%2 rows dropped since start)")
                    .arg(m_options.path)
                    .arg(dropped()));
    }
}

// One transaction for the whole batch: a failing row rolls back those before it, and the caller
// can drop the batch without asking which rows got in.
bool LookupStats::insertBatch(std::vector<QueuedLookup> &batch, QString *why)
{
    if (!sqliteExec(m_db, "BEGIN IMMEDIATE", why))
        return false;
    for (QueuedLookup &r : batch) {
        sqlite3_bind_int64(m_insert, 1, r.timeMs);
        bindText(m_insert, 2, terminalAddress(r.peer));
        // A barcode of 128 characters is stored unchanged; one of 200 becomes its first 128 and
        // the "…", 129 in all.
        bindText(m_insert, 3,
                 r.barcode.size() > kMaxRecordedBarcodeChars
                     ? r.barcode.left(kMaxRecordedBarcodeChars) + QStringLiteral("…")
                     : r.barcode);
        // Bindings survive sqlite3_reset(), so both branches set both columns; otherwise a row
        // could inherit the error or the found value of the row before it.
        if (r.errorCode.isEmpty()) {
            sqlite3_bind_int(m_insert, 4, r.found ? 1 : 0);
            sqlite3_bind_null(m_insert, 5);
        } else {
            sqlite3_bind_null(m_insert, 4);
            bindText(m_insert, 5, r.errorCode);
        }
        sqlite3_bind_int64(m_insert, 6, r.durationUs);
        const int rc = sqlite3_step(m_insert);
        // Done before rc is examined, because a statement must be reset before it can be bound
        // again, be it for the next row or for a later batch.
        sqlite3_reset(m_insert);
        if (rc != SQLITE_DONE) {
            *why = sqliteMessage(m_db);
            sqlite3_clear_bindings(m_insert);
            sqliteExec(m_db, "ROLLBACK", nullptr);
            return false;
        }
    }
    // The statement must not keep pointers into the batch.
    sqlite3_clear_bindings(m_insert);
    if (!sqliteExec(m_db, "COMMIT", why)) {
        // A COMMIT that fails, on a lock for instance, can leave the transaction open, and the
        // next BEGIN would then be refused.
        sqliteExec(m_db, "ROLLBACK", nullptr);
        return false;
    }
    return true;
}

void LookupStats::prune(qint64 now)
{
    sqlite3_stmt *stmt = nullptr;
    // The inner SELECT carries the LIMIT because SQLite accepts one directly on DELETE only when
    // built with that option.
    if (sqlite3_prepare_v2(m_db,
                           "DELETE FROM lookups WHERE rowid IN (SELECT rowid FROM lookups "
                           "WHERE time < ? LIMIT ?)",
                           -1, &stmt, nullptr) != SQLITE_OK) {
        logWarning(QStringLiteral("statistics: cannot prune %1: %2")
                       .arg(m_options.path, sqliteMessage(m_db)));
        return;
    }
    // With 90 days this is now minus 7,776,000,000 ms. A row exactly at the cutoff is kept.
    const qint64 cutoff = now - qint64(m_options.keepDays) * kDayMs;
    qint64 deleted = 0;
    // In chunks, each its own transaction, so that the file's lock is never
    // held long.
    while (true) {
        sqlite3_bind_int64(stmt, 1, cutoff);
        sqlite3_bind_int(stmt, 2, kPruneChunkRows);
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE) {
            logWarning(QStringLiteral("statistics: cannot prune %1: %2")
                           .arg(m_options.path, sqliteMessage(m_db)));
            break;
        }
        const int changes = sqlite3_changes(m_db);
        deleted += changes;
        // A chunk that is not full was the last: 12,000 old rows go as 5000, 5000 and 2000.
        // Exactly 5000 take a second pass that deletes nothing.
        if (changes < kPruneChunkRows)
            break;
    }
    sqlite3_finalize(stmt);
    if (deleted > 0)
        logLine(QStringLiteral("statistics: deleted %1 lookups older than %2 days from %3")
                    .arg(deleted)
                    .arg(m_options.keepDays)
                    .arg(m_options.path));
}

void LookupStats::drop(quint64 rows, const QString &why)
{
    // fetch_add() returns the count before the addition, hence the second rows.
    const quint64 total = m_dropped.fetch_add(rows, std::memory_order_relaxed) + rows;
    const qint64 now = nowMs();
    std::lock_guard lock(m_logMutex);
    m_droppedSinceLog += rows;
    m_failing = true;
    // Silent only if the reason is the same and the last message is under a minute old; a new
    // reason is logged at once. Rows passed over in silence stay in m_droppedSinceLog: after 400
    // of them, a drop of 1 that is logged reports 401.
    if (now - m_lastDropLogMs < kDropLogEveryMs && why == m_lastDropWhy)
        return;
    logWarning(QStringLiteral("statistics: dropped %1 lookups, not written to %2: %3 (%4 dropped "
                              "since start; serving goes on)")
                   .arg(m_droppedSinceLog)
                   .arg(m_options.path, why)
                   .arg(total));
    m_lastDropLogMs = now;
    m_lastDropWhy = why;
    m_droppedSinceLog = 0;
}

bool LookupStats::readSince(qint64 fromMs,
                            const std::function<void(const LookupRecord &)> &each,
                            QString *error)
{
    // A read-only connection of its own, so the writer's m_db is not touched from the calling
    // thread.
    sqlite3 *raw = nullptr;
    const int rc =
        sqlite3_open_v2(m_options.path.toUtf8().constData(), &raw, SQLITE_OPEN_READONLY, nullptr);
    SqliteDb db(raw);
    sqlite3_stmt *stmt = nullptr;
    if (rc != SQLITE_OK ||
        sqlite3_prepare_v2(raw,
                           "SELECT time, terminal, barcode, found, error, duration_us FROM "
                           "lookups WHERE time >= ? ORDER BY time",
                           -1, &stmt, nullptr) != SQLITE_OK) {
        *error =
            QStringLiteral("cannot read statistics file %1: %2")
                .arg(m_options.path, raw ? sqliteMessage(raw) : QStringLiteral("out of memory"));
        return false;
    }
    sqlite3_bind_int64(stmt, 1, fromMs);
    int step;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
        LookupRecord r;
        r.timeMs = sqlite3_column_int64(stmt, 0);
        r.terminal = sqliteColumnText(stmt, 1);
        r.barcode = sqliteColumnText(stmt, 2);
        // The column is NULL for a lookup answered with an error; SQLite reads that as 0, so found
        // is false there.
        r.found = sqlite3_column_int(stmt, 3) == 1;
        if (sqlite3_column_type(stmt, 4) != SQLITE_NULL)
            r.errorCode = sqliteColumnText(stmt, 4);
        r.durationUs = sqlite3_column_int64(stmt, 5);
        each(r);
    }
    // Rows before the failure have already been handed to the callback, so a false result can mean
    // a partial reading.
    if (step != SQLITE_DONE)
        *error = QStringLiteral("cannot read statistics file %1: %2")
                     .arg(m_options.path, sqliteMessage(raw));
    sqlite3_finalize(stmt);
    return step == SQLITE_DONE;
}

}  // namespace etikon::server
