#pragma once

// The lookup statistics file (`serve --stats PATH`): one row per lookup in a
// SQLite file of its own, written by a thread of its own in batches.
//
// record() only appends to a bounded queue under a mutex that the writer
// thread holds just to swap the queue out, so serving never waits for the
// disk. When the queue is full, or a batch cannot be written (disk or file
// full, the file locked by another program, an I/O error), the rows are
// dropped and counted, and the log says so at most once a minute; the next
// batch tries again. Rows older than keepDays are deleted at start and then
// every hour. The file is in WAL mode, so `etikon-server report` can read it
// while the server writes.
//
// The writer notices the file deleted or replaced (renamed over, moved away)
// before each batch, after each commit and once a second while idle (SQLite
// compares the inode it has open with the path's), closes it and goes on in
// a fresh file at the path, logging that it did; a batch that may have gone
// into the lost file is written to the fresh one too. The old file's log is
// written into it first and its -wal and -shm files removed, so the fresh
// file never takes pages of the old one. When the path cannot
// be opened again (its folder gone, another program's file there), rows are
// dropped, counted and logged as above until it can.
//
// The table (time in milliseconds since 1970 UTC; found 1 or 0, NULL when
// the lookup was answered with the error in `error`):
//
//   CREATE TABLE lookups (time INTEGER NOT NULL, terminal TEXT NOT NULL,
//                         barcode TEXT NOT NULL, found INTEGER, error TEXT,
//                         duration_us INTEGER NOT NULL);
//   CREATE INDEX lookups_time ON lookups(time);
//
// The file carries application_id kStatsApplicationId; a file holding other
// tables (the catalogue, say) is refused.

#include "monitoring/LookupRecord.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

struct sqlite3;
struct sqlite3_stmt;

namespace etikon::server {

inline constexpr int kStatsApplicationId = 0x45544b53;  // "ETKS"

// A lookup waiting to be written, as cheap to make on the serving thread as
// can be: the peer, barcode and error code are shared strings, not copied.
// The writer strips the port, shortens the barcode to
// kMaxRecordedBarcodeChars and makes the UTF-8.
struct QueuedLookup
{
    qint64 timeMs = 0;
    QString peer;  // "ADDRESS:PORT"
    QString barcode;
    bool found = false;
    QString errorCode;
    qint64 durationUs = 0;
};

struct LookupStatsOptions
{
    QString path;
    int keepDays = 90;
    // The file may not grow past this (SQLite's max_page_count); rows that
    // do not fit are dropped until pruning frees room.
    qint64 maxBytes = qint64(1024) * 1024 * 1024;
    // The writer writes at least this often, and at once when kBatchRows
    // rows wait.
    int flushMs = 1000;
    int maxQueuedRows = 50000;
};

class LookupStats
{
public:
    // Opens or creates the file, checks that it is a statistics file and can
    // be written, prunes old rows and starts the writer. On failure returns
    // null with one sentence in *error.
    static std::unique_ptr<LookupStats> open(const LookupStatsOptions &options, QString *error);
    // Writes what is queued (bounded by the file's busy time) and stops the
    // writer.
    ~LookupStats();

    LookupStats(const LookupStats &) = delete;
    LookupStats &operator=(const LookupStats &) = delete;

    // From any thread; never waits for the disk.
    void record(QueuedLookup &&row);

    // New limits (on SIGHUP), taken by the writer at once: older rows are
    // deleted then if keepDays is lower. The file never shrinks: a maxBytes
    // below its size stops it growing where it is.
    void setLimits(int keepDays, qint64 maxBytes);

    // Calls back with each row since fromMs in time order (before serving
    // starts, to give the status page today's figures after a restart).
    // Returns false with *error when the file cannot be read.
    bool readSince(qint64 fromMs,
                   const std::function<void(const LookupRecord &)> &each,
                   QString *error);

    QString path() const { return m_options.path; }
    quint64 written() const { return m_written.load(std::memory_order_relaxed); }
    quint64 dropped() const { return m_dropped.load(std::memory_order_relaxed); }
    // Times the file was found deleted or replaced and opened afresh.
    quint64 reopened() const { return m_reopened.load(std::memory_order_relaxed); }

    // Creates the table and index in an open database (the tests make files
    // with it too). Returns false with *error.
    static bool createSchema(sqlite3 *db, QString *error);

private:
    explicit LookupStats(const LookupStatsOptions &options);
    void run();
    static sqlite3 *openDatabase(const QString &path, sqlite3_stmt **insert, QString *why);
    void closeDatabase();
    // Closes a database found moved, leaving nothing of it for a fresh file
    // at the path to take.
    void closeMovedDatabase();
    void rememberJournalFiles();
    // The file deleted or replaced since it was opened.
    bool fileMoved();
    // Opens the file again when it was deleted or replaced (or could not be
    // opened before); false with the reason.
    bool ensureFile(QString *why);
    void writeBatch(std::vector<QueuedLookup> &batch);
    bool insertBatch(std::vector<QueuedLookup> &batch, QString *why);
    void prune(qint64 nowMs);
    void limitSize(qint64 maxBytes);
    void drop(quint64 rows, const QString &why);

    LookupStatsOptions m_options;
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_insert = nullptr;
    // The -wal and -shm files of the open database (device, inode).
    std::optional<std::pair<dev_t, ino_t>> m_wal;
    std::optional<std::pair<dev_t, ino_t>> m_shm;
    std::thread m_thread;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<QueuedLookup> m_queue;
    bool m_stopping = false;
    // Limits for the writer to take (setLimits), under m_mutex.
    std::optional<std::pair<int, qint64>> m_newLimits;

    std::atomic<quint64> m_written{0};
    std::atomic<quint64> m_dropped{0};
    std::atomic<quint64> m_reopened{0};

    // Rate limit of the log lines about dropped rows (under m_logMutex).
    std::mutex m_logMutex;
    qint64 m_lastDropLogMs = 0;
    quint64 m_droppedSinceLog = 0;
    QString m_lastDropWhy;
    bool m_failing = false;
};

}  // namespace etikon::server
