#pragma once

// What the price server knows about its own work while it runs: counters for
// /metrics and the figures of the status page.
//
// The server's code reports events through the hooks below (a connection
// opened, a log-in checked, an error reply sent, a call answered). The hooks
// may be called from any thread and never wait for a reader:
// - counters, gauges, the latency histogram and the lookups of today per hour
//   are atomics (relaxed: each is exact on its own, and a reader may see one
//   a moment before another);
// - the durations of the last kRecentLookups lookups are a ring of atomics;
// - the lookups per hour and the barcodes not found are kept per local day,
//   under a mutex that a hook holds for a few increments and one hash update
//   and a reader for copying 72 numbers and the first N of an ordered index,
//   never for a pass over the table.
// So the status page's threads cannot hold up the I/O thread.
//
// A lookup is a call whose command text has the checker's lookup shape (the
// statement policy's strict parser, the same that serves it from the
// indexes); its barcode is the string compared with ubarkod. The reset request and other statements
// are not lookups. "Today" and the hours are the server's local time, and
// follow the wall clock both ways: the figures of the two days counted most
// recently are kept, so when the clock is set back (NTP correcting a clock
// that was ahead) the day it lands on counts on from where it was, and a day
// not kept starts at zero.

#include "monitoring/CallRecord.h"
#include "monitoring/CatalogueWatch.h"
#include "monitoring/LookupRecord.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace etikon::server {

class LookupStats;

// Distinct not-found barcodes tracked in memory per day; lookups of further
// ones are counted in untrackedNotFound.
inline constexpr int kMaxTrackedNotFound = 5000;
// Distinct terminals remembered per not-found barcode.
inline constexpr int kMaxTrackedTerminals = 100;
// Lookups whose durations make the page's median and 99th percentile.
inline constexpr int kRecentLookups = 10000;

// Upper bounds of the latency histogram's buckets, in seconds (+Inf follows).
inline constexpr std::array<double, 14> kLatencyBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 5};

struct NotFoundEntry
{
    QString barcode;
    qint64 count = 0;
    qint64 firstMs = 0;
    qint64 lastMs = 0;
    int terminals = 0;  // at most kMaxTrackedTerminals
};

// The figures of the status page at one moment.
struct StatusSnapshot
{
    qint64 nowMs = 0;
    qint64 startedMs = 0;
    qint64 connectionsOpen = 0;
    qint64 terminalsLoggedIn = 0;
    // Since the server started.
    quint64 found = 0;
    quint64 notFound = 0;
    quint64 lookupErrors = 0;
    quint64 loginsAccepted = 0;
    quint64 loginsRefused = 0;
    QList<std::pair<QString, quint64>> errorsByCode;  // every known code, then "other"
    // Today, by local hour.
    std::array<quint64, 24> foundByHour{};
    std::array<quint64, 24> notFoundByHour{};
    std::array<quint64, 24> errorsByHour{};
    int currentHour = 0;
    QList<NotFoundEntry> topNotFound;  // today, most often first
    qint64 notFoundBarcodesToday = 0;  // distinct, tracked
    qint64 untrackedNotFound = 0;
    // The last lookups (at most kRecentLookups).
    int recentCount = 0;
    double recentMedianMs = 0;
    double recentP99Ms = 0;
    // TLS on the price-service port ("off", "optional", "required") and the
    // certificate shown (empty fingerprint and 0 with TLS off).
    QString tlsMode = QStringLiteral("off");
    QString tlsFingerprint;
    qint64 tlsExpirySeconds = 0;
    // The statistics file, when there is one.
    bool statsEnabled = false;
    QString statsPath;
    quint64 statsWritten = 0;
    quint64 statsDropped = 0;
    quint64 statsReopened = 0;
    // The catalogue's figures as last read (CatalogueWatch.h); nothing before
    // the first read or without a watch.
    std::optional<CatalogueFigures> catalogue;
};

class ServerMetrics
{
public:
    // The process's one instance; the hooks of the server's code use it.
    static ServerMetrics &instance();

    // Milliseconds since 1970 UTC; the wall clock unless a test gives one.
    using Clock = std::function<qint64()>;
    explicit ServerMetrics(Clock clock = {});
    ServerMetrics(const ServerMetrics &) = delete;
    ServerMetrics &operator=(const ServerMetrics &) = delete;

    // ---- hooks, from any thread ----
    void connectionOpened();
    void connectionClosed(bool wasLoggedIn);
    void loginChecked(bool accepted);
    // Every error reply the server sends, except those of calls reported
    // through callAnswered.
    void errorSent(const QString &code);
    // A call was answered (record: CallRecord.h). Its error, if any, is
    // counted by code; a lookup (a record with a barcode) is counted as found,
    // not found or failed, timed, and handed to the statistics file.
    void callAnswered(const CallRecord &record);

    // Where lookups are also written; null for none. Set before serving
    // starts and cleared only when no hook can run any more (the listener
    // and every session are gone).
    void setStatsSink(LookupStats *sink);
    // Counts a lookup read back from the statistics file into today's
    // figures (hours, not-found barcodes), at start-up.
    void replayToday(const LookupRecord &record);

    // The price service's TLS mode and certificate, set once at start.
    void setTls(const QString &mode, const QString &fingerprint, qint64 expirySeconds);

    // The catalogue's figures, from the worker that reads them; clear() them
    // when the worker stops.
    void setCatalogue(const CatalogueFigures &figures);
    void clearCatalogue();

    // ---- readers, from any thread ----
    StatusSnapshot snapshot(int topNotFound = 20) const;
    // /metrics in the Prometheus text exposition format 0.0.4.
    QByteArray prometheusText() const;

    // The error codes counted by name; any other is counted as "other".
    static const QStringList &knownErrorCodes();

private:
    struct Tracked
    {
        qint64 count = 0;
        qint64 firstMs = 0;
        qint64 lastMs = 0;
        QSet<QString> terminals;
    };

    // The figures of one local day.
    struct Day
    {
        qint64 day = -1;  // -1: unused
        quint64 lastUse = 0;
        std::array<quint64, 24> foundByHour{};
        std::array<quint64, 24> notFoundByHour{};
        std::array<quint64, 24> errorsByHour{};
        QHash<QString, Tracked> notFoundTable;
        // (-count, barcode): the table in the order of the page.
        std::set<std::pair<qint64, QString>> notFoundOrder;
        qint64 untrackedNotFound = 0;
    };
    static constexpr size_t kDaysKept = 2;

    qint64 nowMs() const;
    // Counts a lookup into its day's figures; barcode is null unless it was
    // not found.
    void countDay(qint64 timeMs,
                  bool found,
                  bool error,
                  const QString *barcode,
                  const QString &terminal);
    // Under m_daysMutex: the figures of `day`, started afresh in place of
    // the day counted least recently when it has none.
    Day &dayFigures(qint64 day);

    const Clock m_clock;
    const qint64 m_startedMs;
    std::atomic<qint64> m_connectionsOpen{0};
    std::atomic<quint64> m_connectionsTotal{0};
    std::atomic<qint64> m_loggedIn{0};
    std::atomic<quint64> m_loginsAccepted{0};
    std::atomic<quint64> m_loginsRefused{0};
    std::atomic<quint64> m_found{0};
    std::atomic<quint64> m_notFound{0};
    std::atomic<quint64> m_lookupErrors{0};
    // Indexed like knownErrorCodes(), then one for any other code.
    std::array<std::atomic<quint64>, 16> m_errors{};
    // Lookups per bucket (not cumulative), the last one +Inf.
    std::array<std::atomic<quint64>, kLatencyBuckets.size() + 1> m_latency{};
    std::atomic<quint64> m_latencySumUs{0};
    std::array<std::atomic<quint32>, kRecentLookups> m_recentUs{};
    std::atomic<quint64> m_recentNext{0};
    std::atomic<LookupStats *> m_stats{nullptr};

    mutable std::mutex m_tlsMutex;
    QString m_tlsMode = QStringLiteral("off");
    QString m_tlsFingerprint;
    qint64 m_tlsExpirySeconds = 0;

    mutable std::mutex m_catalogueMutex;
    std::optional<CatalogueFigures> m_catalogue;

    mutable std::mutex m_daysMutex;
    std::array<Day, kDaysKept> m_days;
    quint64 m_dayUses = 0;
};

// The local day (days since 1970-01-01 in local time) and hour of a moment.
struct LocalHour
{
    qint64 day = 0;
    int hour = 0;
};
LocalHour localHour(qint64 timeMs);

}  // namespace etikon::server
