#include "common/Log.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDateTime>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace etikon::server {

QString logQuote(const QString &text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += u'"';
    for (const QChar ch : text) {
        switch (ch.unicode()) {
            case u'"':
                out += QLatin1String("\\\"");
                break;
            case u'\\':
                out += QLatin1String("\\\\");
                break;
            case u'\n':
                out += QLatin1String("\\n");
                break;
            case u'\r':
                out += QLatin1String("\\r");
                break;
            case u'\t':
                out += QLatin1String("\\t");
                break;
            default:
                if (ch.unicode() < 0x20 || ch.unicode() == 0x7f)
                    out += QStringLiteral("\\x%1").arg(ch.unicode(), 2, 16, QLatin1Char('0'));
                else
                    out += ch;
        }
    }
    out += u'"';
    return out;
}

bool standardErrorIsJournal()
{
    const char *stream = std::getenv("JOURNAL_STREAM");
    if (!stream)
        return false;
    const QList<QByteArray> parts = QByteArray(stream).split(':');
    if (parts.size() != 2)
        return false;
    bool devOk = false;
    bool inodeOk = false;
    const qulonglong device = parts[0].toULongLong(&devOk);
    const qulonglong inode = parts[1].toULongLong(&inodeOk);
    struct stat info = {};
    return devOk && inodeOk && ::fstat(STDERR_FILENO, &info) == 0 &&
           qulonglong(info.st_dev) == device && qulonglong(info.st_ino) == inode;
}

namespace {

// 0: not decided yet; otherwise 1 + LogFormat.
std::atomic<int> g_format{0};

}  // namespace

LogFormat logFormat()
{
    int format = g_format.load();
    if (format == 0) {
        const int detected =
            1 + int(standardErrorIsJournal() ? LogFormat::Journal : LogFormat::Plain);
        // setLogFormat may have run in between: it wins.
        format = g_format.compare_exchange_strong(format, detected) ? detected : format;
    }
    return LogFormat(format - 1);
}

void setLogFormat(LogFormat format)
{
    g_format.store(1 + int(format));
}

QByteArray logPriorityPrefix(LogPriority priority)
{
    if (logFormat() != LogFormat::Journal)
        return {};
    return QByteArray("<") + QByteArray::number(int(priority)) + '>';
}

namespace {

// Formats the local time of a moment as "2024-05-01T09:30:12.345"; the text
// up to the seconds is made once a second.
class TimeFormat
{
public:
    QByteArray format(qint64 ms)
    {
        const qint64 second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
        if (second != m_second) {
            m_second = second;
            m_prefix =
                QDateTime::fromMSecsSinceEpoch(second * 1000).toString(Qt::ISODate).toLatin1();
        }
        const int milli = int(ms - second * 1000);
        QByteArray out = m_prefix;
        out += '.';
        out += char('0' + milli / 100);
        out += char('0' + milli / 10 % 10);
        out += char('0' + milli % 10);
        return out;
    }

private:
    qint64 m_second = std::numeric_limits<qint64>::min();
    QByteArray m_prefix;
};

// The thread that writes the log. Never destroyed: a line may be logged
// while the process's static objects are destroyed; lines logged after the
// final flush at exit are written at once by the thread that logs them.
class LogWriter
{
public:
    static LogWriter &instance()
    {
        static LogWriter *writer = [] {
            auto *w = new LogWriter;
            std::atexit([] { LogWriter::instance().finish(); });
            return w;
        }();
        return *writer;
    }

    void add(const QString &text, LogPriority priority, bool batched)
    {
        Entry entry{QDateTime::currentMSecsSinceEpoch(), priority, text};
        std::unique_lock lock(m_mutex);
        if (m_finished) {
            lock.unlock();
            std::lock_guard write(m_writeMutex);
            std::vector<Entry> one;
            one.push_back(std::move(entry));
            writeOut(one);
            return;
        }
        if (m_queue.size() >= kMaxQueued) {
            // The log cannot keep up (a slow disk or pipe): the caller writes
            // what is waiting itself, as it did before the log had a thread,
            // rather than the queue growing without bound.
            lock.unlock();
            flush();
            lock.lock();
        }
        const bool wake = !batched || m_queue.empty() || m_queue.size() + 1 >= kMaxBatch;
        m_queue.push_back(std::move(entry));
        if (!batched)
            m_urgent = true;
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
        lock.unlock();
        if (wake)
            m_wake.notify_one();
    }

    void flush()
    {
        std::lock_guard write(m_writeMutex);
        std::vector<Entry> lines;
        {
            std::lock_guard lock(m_mutex);
            lines.swap(m_queue);
        }
        writeOut(lines);
    }

    void finish()
    {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        flush();
    }

private:
    struct Entry
    {
        qint64 ms;
        LogPriority priority;
        QString text;
    };
    static constexpr size_t kMaxBatch = 1024;
    // Lines waiting at the most (some megabytes).
    static constexpr size_t kMaxQueued = 32768;
    // The writer's nice value, as for the threads of other statements.
    static constexpr int kWriterNice = 10;

    void run()
    {
        // Lookups get the processor first: the lines wait (kMaxQueued bounds
        // how long). Linux gives each thread a nice value of its own.
        ::setpriority(PRIO_PROCESS, id_t(::gettid()), kWriterNice);
        using Clock = std::chrono::steady_clock;
        Clock::time_point lastWrite;
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return !m_queue.empty(); });
            // A call line is written at once when the last write was
            // kLogBatchMs ago or more; otherwise it waits for company until
            // then. Any other line goes out at once.
            m_wake.wait_until(lock, lastWrite + std::chrono::milliseconds(kLogBatchMs),
                              [this] { return m_urgent || m_queue.size() >= kMaxBatch; });
            m_urgent = false;
            lock.unlock();
            lastWrite = Clock::now();
            flush();
            lock.lock();
        }
    }

    // Called with m_writeMutex held.
    void writeOut(const std::vector<Entry> &lines)
    {
        if (lines.empty())
            return;
        QByteArray out;
        const bool journal = logFormat() == LogFormat::Journal;
        for (const Entry &e : lines) {
            if (journal) {
                out += '<';
                out += char('0' + int(e.priority));
                out += '>';
            } else {
                out += m_time.format(e.ms);
                out += ' ';
            }
            out += e.text.toUtf8();
            out += '\n';
        }
        std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
        std::fflush(stderr);
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<Entry> m_queue;
    bool m_urgent = false;
    bool m_finished = false;
    std::thread m_thread;
    // Held while lines are written, so that they leave in order.
    std::mutex m_writeMutex;
    TimeFormat m_time;
};

}  // namespace

void logLine(const QString &text, LogPriority priority)
{
    LogWriter::instance().add(text, priority, false);
}

void logCallLine(const QString &text)
{
    LogWriter::instance().add(text, LogPriority::Info, true);
}

void flushLog()
{
    LogWriter::instance().flush();
}

}  // namespace etikon::server
