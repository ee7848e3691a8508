/*
 * Counts connections, log-ins, error replies and lookups as they happen, and renders the counts as
 * the status page's snapshot or the /metrics text. callAnswered is the main path: it counts an
 * error by code, then for a lookup the result, the latency bucket, the ring of recent durations
 * and the local day's figures, and last hands the lookup to the statistics sink if one is set.
 * Totals since the start are relaxed atomics. The day figures, the TLS data and the catalogue
 * figures each have a mutex of their own, and no function here holds two of them at once.
 */
#include "monitoring/ServerMetrics.h"

#include "Messages.h"
#include "monitoring/LookupStats.h"
#include "monitoring/ProcessFigures.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

namespace etikon::server {

namespace {

qint64 wallClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
qint64 daysFromCivil(qint64 y, unsigned m, unsigned d)
{
    // Counts years from March, so that a leap day is the last day of its year: January and
    // February belong to the year before.
    y -= m <= 2;
    // Rounds down for negative years too; plain division would round towards zero.
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Day of the March-based year, March being month 0 and January month 10. For 1970-01-01 the
    // year is 1969, era 4, yoe 369, doy 1532 / 5 = 306 and doe 135080; 4 * 146097 + 135080 -
    // 719468 gives day 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + qint64(doe) - 719468;
}

// Bucket bounds in microseconds, for comparing whole numbers.
constexpr std::array<quint64, kLatencyBuckets.size()> bucketBoundsUs()
{
    std::array<quint64, kLatencyBuckets.size()> out{};
    // Adding 0.5 rounds to the nearest microsecond; a product that lands just below a whole number
    // would otherwise be cut to one less.
    for (size_t i = 0; i < kLatencyBuckets.size(); ++i)
        out[i] = quint64(kLatencyBuckets[i] * 1e6 + 0.5);
    return out;
}
constexpr auto kBucketBoundsUs = bucketBoundsUs();

// The slot of a code in m_errors. A code not in the list gets the index after the last known one,
// the slot reported as "other".
int errorIndex(const QString &code)
{
    const QStringList &known = ServerMetrics::knownErrorCodes();
    const qsizetype i = known.indexOf(code);
    return int(i < 0 ? known.size() : i);
}

QString labelValue(const QString &value)
{
    QString out = value;
    // The backslash must be replaced first. Done after the quote, it would double the backslash
    // that the quote's own escape has just added.
    out.replace(u'\\', QLatin1String("\\\\"));
    out.replace(u'"', QLatin1String("\\\""));
    out.replace(u'\n', QLatin1String("\\n"));
    return out;
}

}  // namespace

LocalHour localHour(qint64 timeMs)
{
    // localtime_r costs a few hundred nanoseconds; the answer holds until the
    // next minute (every time zone changes its offset on a whole minute).
    struct Cache
    {
        // An empty range (from 1 until 0) matches no time, so the first call on each thread
        // computes. Being per thread, the cache needs no lock.
        qint64 fromMs = 1;
        qint64 untilMs = 0;
        LocalHour value;
    };
    thread_local Cache cache;
    if (timeMs >= cache.fromMs && timeMs < cache.untilMs)
        return cache.value;
    // Rounds down before 1970 as well: -1 ms belongs to second -1, while plain division would give
    // second 0.
    const time_t seconds = time_t(timeMs >= 0 ? timeMs / 1000 : (timeMs - 999) / 1000);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    LocalHour out;
    out.day = daysFromCivil(tm.tm_year + 1900, unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday));
    out.hour = tm.tm_hour;
    // The cached range is the whole minute around the time. For 125500 ms, second 125 has tm_sec 5
    // where the zone's offset is whole minutes, so the range is 120000 up to but not including
    // 180000.
    cache.fromMs = (qint64(seconds) - tm.tm_sec) * 1000;
    cache.untilMs = cache.fromMs + 60 * 1000;
    cache.value = out;
    return out;
}

ServerMetrics &ServerMetrics::instance()
{
    // Created at the first call, and that moment becomes the start time shown to readers.
    static ServerMetrics metrics;
    return metrics;
}

// m_startedMs is set through nowMs(), which reads m_clock, so m_clock must stay declared before it
// in the class.
ServerMetrics::ServerMetrics(Clock clock) : m_clock(std::move(clock)), m_startedMs(nowMs())
{
    static_assert(std::tuple_size_v<decltype(m_errors)> >= 15);
}

qint64 ServerMetrics::nowMs() const
{
    return m_clock ? m_clock() : wallClockMs();
}

// The order fixes each code's slot in m_errors, which needs one slot more than this list has
// codes: the 15 codes use slots 0 to 14, and slot 15 takes the rest. A code added here needs a
// larger array.
const QStringList &ServerMetrics::knownErrorCodes()
{
    namespace errc = protocol::errc;
    static const QStringList codes = {
        errc::kMalformedFrame,   errc::kFrameTooLarge,
        errc::kMalformedMessage, errc::kUnsupportedProtocol,
        errc::kLoginRequired,    errc::kLoginRefused,
        errc::kUnknownMethod,    errc::kUnknownProvider,
        errc::kStatementRefused, errc::kSqlError,
        errc::kTimeout,          errc::kResultTooLarge,
        errc::kInternal,         errc::kServerBusy,
        errc::kTlsRequired,
    };
    return codes;
}

void ServerMetrics::connectionOpened()
{
    m_connectionsTotal.fetch_add(1, std::memory_order_relaxed);
    m_connectionsOpen.fetch_add(1, std::memory_order_relaxed);
}

// wasLoggedIn must be true exactly when loginChecked(true) was reported for this connection;
// otherwise the count of logged-in terminals drifts and nothing here corrects it.
void ServerMetrics::connectionClosed(bool wasLoggedIn)
{
    m_connectionsOpen.fetch_sub(1, std::memory_order_relaxed);
    if (wasLoggedIn)
        m_loggedIn.fetch_sub(1, std::memory_order_relaxed);
}

void ServerMetrics::loginChecked(bool accepted)
{
    if (accepted) {
        m_loginsAccepted.fetch_add(1, std::memory_order_relaxed);
        m_loggedIn.fetch_add(1, std::memory_order_relaxed);
    } else {
        m_loginsRefused.fetch_add(1, std::memory_order_relaxed);
    }
}

void ServerMetrics::errorSent(const QString &code)
{
    m_errors[size_t(errorIndex(code))].fetch_add(1, std::memory_order_relaxed);
}

void ServerMetrics::callAnswered(const CallRecord &record)
{
    const bool error = !record.errorCode.isEmpty();
    // Counted before the barcode check, so that failed calls that are not lookups appear among the
    // error codes too.
    if (error)
        errorSent(record.errorCode);
    if (!record.barcode)
        return;
    const bool found = record.hit();
    const qint64 now = nowMs();
    // A negative duration counts as 0, since converting it to unsigned would give a huge one.
    // Fractions of a microsecond are dropped.
    const quint64 us = quint64(std::max<qint64>(0, record.elapsedNs) / 1000);

    (error ? m_lookupErrors : found ? m_found : m_notFound).fetch_add(1, std::memory_order_relaxed);
    // Finds the first bound not below the duration, so a bound belongs to its own bucket: 100 us
    // goes to bucket 0, 101 us to bucket 1, and anything over 5 s to the last, +Inf.
    const size_t bucket =
        size_t(std::lower_bound(kBucketBoundsUs.begin(), kBucketBoundsUs.end(), us) -
               kBucketBoundsUs.begin());
    m_latency[bucket].fetch_add(1, std::memory_order_relaxed);
    m_latencySumUs.fetch_add(us, std::memory_order_relaxed);
    // fetch_add gives each lookup its own position, even between threads. Once 10000 are stored,
    // the next one overwrites slot 0.
    const quint64 slot = m_recentNext.fetch_add(1, std::memory_order_relaxed) % kRecentLookups;
    // Durations beyond 32 bits (about 71 minutes) are stored as the largest value, because cutting
    // off the high bits would make them look short.
    m_recentUs[slot].store(quint32(std::min<quint64>(us, 0xffffffffu)), std::memory_order_relaxed);
    if (!found && !error) {
        QString barcode = *record.barcode;
        // Limits what one entry of the day's table can hold. Longer barcodes with the same
        // beginning share an entry there; the statistics sink below gets the barcode uncut.
        if (barcode.size() > kMaxRecordedBarcodeChars)
            barcode = barcode.left(kMaxRecordedBarcodeChars) + QStringLiteral("…");
        countDay(now, found, error, &barcode, terminalAddress(record.peer));
    } else {
        countDay(now, found, error, nullptr, QString());
    }
    // The acquire load pairs with the release store in setStatsSink, so a thread that sees the
    // pointer also sees the object built behind it.
    if (LookupStats *stats = m_stats.load(std::memory_order_acquire))
        stats->record(
            QueuedLookup{now, record.peer, *record.barcode, found, record.errorCode, qint64(us)});
}

void ServerMetrics::setStatsSink(LookupStats *sink)
{
    m_stats.store(sink, std::memory_order_release);
}

void ServerMetrics::replayToday(const LookupRecord &record)
{
    const bool error = !record.errorCode.isEmpty();
    // The record's own time picks the day. Only the day figures change: the totals since the
    // start, the latency histogram and the ring of durations are left alone.
    countDay(record.timeMs, record.found, error,
             !record.found && !error ? &record.barcode : nullptr, record.terminal);
}

ServerMetrics::Day &ServerMetrics::dayFigures(qint64 day)
{
    // A running number, not a time, orders the uses, so setting the clock back cannot confuse it.
    // Unused entries have 0 and are taken first. If days 100, 101 and 100 again are counted, day
    // 102 then replaces 101. The reference returned holds only while m_daysMutex is held.
    ++m_dayUses;
    Day *leastRecent = &m_days[0];
    for (Day &d : m_days) {
        if (d.day == day) {
            d.lastUse = m_dayUses;
            return d;
        }
        if (d.lastUse < leastRecent->lastUse)
            leastRecent = &d;
    }
    *leastRecent = Day();
    leastRecent->day = day;
    leastRecent->lastUse = m_dayUses;
    return *leastRecent;
}

void ServerMetrics::countDay(qint64 timeMs,
                             bool found,
                             bool error,
                             const QString *barcode,
                             const QString &terminal)
{
    const LocalHour h = localHour(timeMs);
    // Day -1 marks an unused entry and would match one in dayFigures, so times before 1970 are not
    // counted.
    if (h.day < 0)
        return;
    std::lock_guard lock(m_daysMutex);
    Day &d = dayFigures(h.day);
    const size_t hour = size_t(h.hour);
    ++(error ? d.errorsByHour : found ? d.foundByHour : d.notFoundByHour)[hour];
    if (!barcode)
        return;
    auto it = d.notFoundTable.find(*barcode);
    if (it == d.notFoundTable.end()) {
        // With the table full, a new barcode only raises the untracked count, while those already
        // in it go on counting. The hour's figure above includes both.
        if (d.notFoundTable.size() >= kMaxTrackedNotFound) {
            ++d.untrackedNotFound;
            return;
        }
        it = d.notFoundTable.insert(*barcode, Tracked{0, timeMs, timeMs, {}});
    } else {
        // The count is part of the index key, so the old pair must go before the count changes:
        // from 3 to 4, {-3, barcode} is erased and {-4, barcode} inserted below. Otherwise the
        // barcode would stay listed twice.
        d.notFoundOrder.erase({-it->count, *barcode});
    }
    ++it->count;
    // Times may arrive out of order, from several threads or after the clock is set back, so both
    // ends are compared and not simply overwritten.
    it->firstMs = std::min(it->firstMs, timeMs);
    it->lastMs = std::max(it->lastMs, timeMs);
    if (it->terminals.size() < kMaxTrackedTerminals)
        it->terminals.insert(terminal);
    d.notFoundOrder.insert({-it->count, *barcode});
}

StatusSnapshot ServerMetrics::snapshot(int topNotFound) const
{
    StatusSnapshot s;
    s.nowMs = nowMs();
    s.startedMs = m_startedMs;
    s.connectionsOpen = m_connectionsOpen.load(std::memory_order_relaxed);
    s.terminalsLoggedIn = m_loggedIn.load(std::memory_order_relaxed);
    s.found = m_found.load(std::memory_order_relaxed);
    s.notFound = m_notFound.load(std::memory_order_relaxed);
    s.lookupErrors = m_lookupErrors.load(std::memory_order_relaxed);
    s.loginsAccepted = m_loginsAccepted.load(std::memory_order_relaxed);
    s.loginsRefused = m_loginsRefused.load(std::memory_order_relaxed);
    const QStringList &codes = knownErrorCodes();
    // Runs one past the last code on purpose: the extra round reads the slot for "other".
    for (qsizetype i = 0; i <= codes.size(); ++i)
        s.errorsByCode.append({i < codes.size() ? codes[i] : QStringLiteral("other"),
                               m_errors[size_t(i)].load(std::memory_order_relaxed)});

    const LocalHour now = localHour(s.nowMs);
    s.currentHour = now.hour;
    {
        std::lock_guard lock(m_daysMutex);
        for (const Day &d : m_days) {
            // If nothing has been counted today, no entry matches and the snapshot keeps its
            // zeros.
            if (d.day != now.day)
                continue;
            s.foundByHour = d.foundByHour;
            s.notFoundByHour = d.notFoundByHour;
            s.errorsByHour = d.errorsByHour;
            s.notFoundBarcodesToday = d.notFoundTable.size();
            s.untrackedNotFound = d.untrackedNotFound;
            // Counts are stored negated, so the set runs from the most frequent barcode down, with
            // equal counts in barcode order. The lookup in the table finds each one because
            // countDay changes table and index under the same lock.
            for (const auto &[negCount, barcode] : d.notFoundOrder) {
                if (s.topNotFound.size() >= topNotFound)
                    break;
                const auto t = d.notFoundTable.constFind(barcode);
                s.topNotFound.append(
                    {barcode, t->count, t->firstMs, t->lastMs, int(t->terminals.size())});
            }
        }
    }

    const quint64 next = m_recentNext.load(std::memory_order_relaxed);
    // Until the ring has gone round once, only the first n slots are filled. Their order does not
    // matter for percentiles.
    const size_t n = size_t(std::min<quint64>(next, kRecentLookups));
    std::vector<qint64> recent;
    recent.reserve(n);
    for (size_t i = 0; i < n; ++i)
        recent.push_back(m_recentUs[i].load(std::memory_order_relaxed));
    s.recentCount = int(n);
    s.recentMedianMs = double(nearestRankPercentile(recent, 0.5)) / 1000;
    s.recentP99Ms = double(nearestRankPercentile(recent, 0.99)) / 1000;

    {
        const std::lock_guard lock(m_tlsMutex);
        s.tlsMode = m_tlsMode;
        s.tlsFingerprint = m_tlsFingerprint;
        s.tlsExpirySeconds = m_tlsExpirySeconds;
    }
    if (const LookupStats *stats = m_stats.load(std::memory_order_acquire)) {
        s.statsEnabled = true;
        s.statsPath = stats->path();
        s.statsWritten = stats->written();
        s.statsDropped = stats->dropped();
        s.statsReopened = stats->reopened();
    }
    {
        const std::lock_guard lock(m_catalogueMutex);
        s.catalogue = m_catalogue;
    }
    return s;
}

void ServerMetrics::setCatalogue(const CatalogueFigures &figures)
{
    // The figures are replaced as a whole, so a reader gets one complete reading and never a mix
    // of two.
    const std::lock_guard lock(m_catalogueMutex);
    m_catalogue = figures;
}

void ServerMetrics::clearCatalogue()
{
    const std::lock_guard lock(m_catalogueMutex);
    m_catalogue.reset();
}

void ServerMetrics::setTls(const QString &mode, const QString &fingerprint, qint64 expirySeconds)
{
    const std::lock_guard lock(m_tlsMutex);
    m_tlsMode = mode;
    m_tlsFingerprint = fingerprint;
    m_tlsExpirySeconds = expirySeconds;
}

QByteArray ServerMetrics::prometheusText() const
{
    QString out;
    out.reserve(4096);
    // Writes the two header lines of a metric family; call it once per family, before its samples.
    const auto family = [&](const char *name, const char *type, const char *help) {
        out += QStringLiteral("# HELP %1 %2\n# TYPE %1 %3\n")
                   .arg(QLatin1String(name), QLatin1String(help), QLatin1String(type));
    };
    // Writes one sample, such as name{result="found"} 5, or name 5 without labels. Label values
    // must already be escaped with labelValue.
    const auto sample = [&](const char *name, const QString &labels, quint64 value) {
        out += QLatin1String(name);
        if (!labels.isEmpty())
            out += u'{' + labels + u'}';
        out += u' ' + QString::number(value) + u'\n';
    };
    const auto load = [](const std::atomic<quint64> &a) {
        return a.load(std::memory_order_relaxed);
    };

    family("etikon_build_info", "gauge", "The server's version, as a label; always 1.");
    out += QStringLiteral("etikon_build_info{version=\"%1\"} 1\n")
               .arg(labelValue(QStringLiteral(ETIKON_SERVER_VERSION)));

    // The process collector's families, named and typed as the Prometheus
    // client libraries name them.
    const ProcessFigures p = readProcessFigures();
    // For a family with a single unlabelled sample. The type is a parameter, so it writes counters
    // as well as gauges.
    const auto gauge = [&](const char *name, const char *type, const char *help,
                           const QString &value) {
        family(name, type, help);
        out += QLatin1String(name) + u' ' + value + u'\n';
    };
    if (p.valid) {
        gauge("process_cpu_seconds_total", "counter",
              "Total user and system CPU time spent in seconds.",
              QString::number(p.cpuSeconds, 'f', 2));
        gauge("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
              QString::number(p.virtualBytes));
        gauge("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
              QString::number(p.residentBytes));
        gauge("process_start_time_seconds", "gauge",
              "Start time of the process since unix epoch in seconds.",
              QString::number(p.startTimeSeconds, 'f', 2));
    }
    if (p.openFds >= 0)
        gauge("process_open_fds", "gauge", "Number of open file descriptors.",
              QString::number(p.openFds));
    // Also left out when the process has no limit, which readProcessFigures reports as -1.
    if (p.maxFds >= 0)
        gauge("process_max_fds", "gauge", "Maximum number of open file descriptors.",
              QString::number(p.maxFds));

    family("etikon_start_time_seconds", "gauge", "When the server started, in seconds since 1970.");
    // Fixed notation with three decimals keeps the milliseconds; the default format has six
    // significant digits and would turn 1700000123 into 1.7e+09.
    out += QStringLiteral("etikon_start_time_seconds %1\n")
               .arg(QString::number(double(m_startedMs) / 1000, 'f', 3));

    family("etikon_lookups_total", "counter",
           "Lookups of the checker answered, by result: found (rows sent), not_found (no row), "
           "error (an error reply).");
    sample("etikon_lookups_total", QStringLiteral("result=\"found\""), load(m_found));
    sample("etikon_lookups_total", QStringLiteral("result=\"not_found\""), load(m_notFound));
    sample("etikon_lookups_total", QStringLiteral("result=\"error\""), load(m_lookupErrors));

    family("etikon_errors_total", "counter", "Error replies sent, by protocol error code.");
    const QStringList &codes = knownErrorCodes();
    // Every code gets a sample, even at 0, so its series exists before the first such error.
    for (qsizetype i = 0; i <= codes.size(); ++i)
        sample("etikon_errors_total",
               QStringLiteral("code=\"%1\"")
                   .arg(labelValue(i < codes.size() ? codes[i] : QStringLiteral("other"))),
               load(m_errors[size_t(i)]));

    family("etikon_logins_total", "counter", "Log-ins checked, by result (refused: a failure).");
    sample("etikon_logins_total", QStringLiteral("result=\"accepted\""), load(m_loginsAccepted));
    sample("etikon_logins_total", QStringLiteral("result=\"refused\""), load(m_loginsRefused));

    family("etikon_connections_total", "counter", "Connections accepted (not those refused busy).");
    sample("etikon_connections_total", {}, load(m_connectionsTotal));
    family("etikon_connections_open", "gauge", "Connections open now, logged in or not.");
    // Written directly because the gauge is signed, while sample takes an unsigned value.
    out += QStringLiteral("etikon_connections_open %1\n")
               .arg(m_connectionsOpen.load(std::memory_order_relaxed));
    family("etikon_terminals_logged_in", "gauge", "Connections open now that have logged in.");
    out += QStringLiteral("etikon_terminals_logged_in %1\n")
               .arg(m_loggedIn.load(std::memory_order_relaxed));

    family("etikon_lookup_duration_seconds", "histogram",
           "Time from receiving a lookup to answering it.");
    quint64 cumulative = 0;
    for (size_t i = 0; i < m_latency.size(); ++i) {
        // Each le bucket must include all the faster ones, but m_latency counts them apart: 3 and
        // 2 in the first two buckets are written as 3 and 5.
        cumulative += load(m_latency[i]);
        const QString le = i < kLatencyBuckets.size() ? QString::number(kLatencyBuckets[i], 'g', 10)
                                                      : QStringLiteral("+Inf");
        sample("etikon_lookup_duration_seconds_bucket", QStringLiteral("le=\"%1\"").arg(le),
               cumulative);
    }
    out += QStringLiteral("etikon_lookup_duration_seconds_sum %1\n")
               .arg(QString::number(double(load(m_latencySumUs)) / 1e6, 'f', 6));
    // Uses the running sum and not a counter of its own, so the count equals the +Inf bucket even
    // if lookups arrive during the loop.
    sample("etikon_lookup_duration_seconds_count", {}, cumulative);

    {
        const std::lock_guard lock(m_tlsMutex);
        if (!m_tlsFingerprint.isEmpty()) {
            family("etikon_tls_certificate_expiry_timestamp_seconds", "gauge",
                   "When the price service's TLS certificate expires, in seconds since 1970 "
                   "(absent with TLS off).");
            out += QStringLiteral(
                       "etikon_tls_certificate_expiry_timestamp_seconds{fingerprint=\"%1\","
                       "mode=\"%2\"} %3\n")
                       .arg(labelValue(m_tlsFingerprint), labelValue(m_tlsMode))
                       .arg(m_tlsExpirySeconds);
        }
    }

    // The catalogue: each family only when its value is known (no family
    // before the first read, no import families when no import is recorded).
    std::optional<CatalogueFigures> catalogue;
    {
        const std::lock_guard lock(m_catalogueMutex);
        // Copied so that the lock is not held while the text is built.
        catalogue = m_catalogue;
    }
    if (catalogue) {
        const auto seconds = [](qint64 ms) { return QString::number(double(ms) / 1000, 'f', 3); };
        if (catalogue->products >= 0)
            gauge("etikon_catalogue_products", "gauge",
                  "Products in the catalogue being served, as last counted (absent when they "
                  "could not be counted).",
                  QString::number(catalogue->products));
        if (catalogue->changedMs >= 0)
            gauge("etikon_catalogue_last_change_timestamp_seconds", "gauge",
                  "When the catalogue last changed, in seconds since 1970: the file's "
                  "modification time (SQLite) or the last successful import (PostgreSQL).",
                  seconds(catalogue->changedMs));
        if (catalogue->importKnown) {
            gauge("etikon_catalogue_last_import_timestamp_seconds", "gauge",
                  "When the last import into the catalogue ended, successful or not, in "
                  "seconds since 1970 (absent when no import is recorded).",
                  seconds(catalogue->importFinishedMs));
            gauge("etikon_catalogue_last_import_success", "gauge",
                  "1 when the last import into the catalogue succeeded, 0 when it failed "
                  "(absent when no import is recorded).",
                  catalogue->importSuccess ? QStringLiteral("1") : QStringLiteral("0"));
        }
    }

    // Loaded once, so the null checks and the three figures below refer to the same sink.
    const LookupStats *stats = m_stats.load(std::memory_order_acquire);
    family("etikon_stats_rows_written_total", "counter",
           "Lookups written to the statistics file (0 without --stats).");
    sample("etikon_stats_rows_written_total", {}, stats ? stats->written() : 0);
    family("etikon_stats_rows_dropped_total", "counter",
           "Lookups not written to the statistics file: its queue was full or writing failed.");
    sample("etikon_stats_rows_dropped_total", {}, stats ? stats->dropped() : 0);
    family("etikon_stats_file_reopened_total", "counter",
           "Times the statistics file was found deleted or replaced and opened afresh.");
    sample("etikon_stats_file_reopened_total", {}, stats ? stats->reopened() : 0);
    return out.toUtf8();
}

}  // namespace etikon::server
