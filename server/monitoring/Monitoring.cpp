/*
 * Turns the monitoring options into running parts and takes those down again.
 * applyMonitoringOption() checks options one by one, checkMonitoringOptions() applies the rule
 * that spans several, and start() then brings up the statistics, the status page and the catalogue
 * watch in that order. The parts meet in the ServerMetrics singleton, which receives today's
 * stored rows, the catalogue's figures and a bare pointer to the statistics writer. That pointer
 * has to be cleared before the writer is destroyed, which fixes the order in the destructor.
 */
#include "monitoring/Monitoring.h"

#include "common/CommandLine.h"
#include "common/Log.h"
#include "monitoring/LookupStats.h"
#include "monitoring/ServerMetrics.h"
#include "monitoring/StatusServer.h"

#include <QDate>
#include <QDateTime>

namespace etikon::server {

namespace {

bool parseRange(const QString &name,
                const QString &text,
                int lowest,
                int highest,
                int *out,
                QString *error)
{
    qint64 v = 0;
    if (!parseWholeNumber(name, text, lowest, highest, &v, error))
        return false;
    *out = int(v);
    return true;
}

// Case and surrounding spaces do not matter: " Yes " is true. Any other text, the empty one
// included, is an error and leaves *out alone.
bool parseFlag(const QString &name, const QString &text, bool *out, QString *error)
{
    const QString v = text.trimmed().toLower();
    if (v == QLatin1String("true") || v == QLatin1String("1") || v == QLatin1String("yes")) {
        *out = true;
    } else if (v == QLatin1String("false") || v == QLatin1String("0") || v == QLatin1String("no")) {
        *out = false;
    } else {
        *error = QStringLiteral("%1: \"%2\" is not true or false").arg(name, text);
        return false;
    }
    return true;
}

}  // namespace

// A field of *o is written once its value has been accepted, so a refused option leaves the
// earlier setting in place.
bool applyMonitoringOption(const QString &name,
                           const QString &value,
                           MonitoringOptions *o,
                           QString *error)
{
    if (name == QLatin1String("--stats")) {
        if (value.isEmpty()) {
            *error = QStringLiteral("--stats: the file name is empty");
            return false;
        }
        o->statsPath = value;
        return true;
    }
    if (name == QLatin1String("--stats-days"))
        return parseRange(name, value, 1, 36500, &o->statsDays, error);
    if (name == QLatin1String("--stats-max-mb"))
        return parseRange(name, value, 1, 1000000, &o->statsMaxMb, error);
    if (name == QLatin1String("--status-refresh"))
        return parseRange(name, value, 1, 3600, &o->statusRefreshSeconds, error);
    if (name == QLatin1String("--status-allow-remote"))
        return parseFlag(name, value, &o->statusAllowRemote, error);
    if (name == QLatin1String("--status")) {
        QHostAddress address(QHostAddress::LocalHost);
        quint16 port = 0;
        bool ok = false;
        const uint onlyPort = value.toUInt(&ok);
        if (ok && onlyPort <= 65535) {
            port = quint16(onlyPort);
        } else {
            QString ignored;
            if (!parseListenAddress(value, &address, &port, &ignored)) {
                *error = QStringLiteral("--status: \"%1\" is not PORT or ADDRESS:PORT").arg(value);
                return false;
            }
        }
        o->status = true;
        o->statusAddress = address;
        o->statusPort = port;
        return true;
    }
    *error = QStringLiteral("unknown option %1").arg(name);
    return false;
}

// Separate from the parsing because --status and --status-allow-remote may come in either order;
// the answer holds only once every option has been applied.
bool checkMonitoringOptions(const MonitoringOptions &o, QString *error)
{
    if (o.status && !o.statusAddress.isLoopback() && !o.statusAllowRemote) {
        *error = QStringLiteral(
                     "--status: %1 is not a loopback address, and the status page and /metrics "
                     "have no password; add --status-allow-remote to serve them there")
                     .arg(o.statusAddress.toString());
        return false;
    }
    return true;
}

Monitoring::Monitoring() = default;

// The watch ends first because its callback writes into ServerMetrics. The sink is cleared before
// m_stats goes, so that ServerMetrics is not left with a pointer to a destroyed writer; the reset
// then writes the rows still queued.
Monitoring::~Monitoring()
{
    stopCatalogueWatch();
    m_status.reset();
    ServerMetrics::instance().setStatsSink(nullptr);
    m_stats.reset();
}

// Takes over the statistics limits and the refresh period alone. The file's path and the status
// address stay as they were at the start, and a part that is not running is not started.
void Monitoring::reload(const MonitoringOptions &options)
{
    if (m_stats)
        m_stats->setLimits(options.statsDays, qint64(options.statsMaxMb) * 1024 * 1024);
    if (m_catalogueWatch)
        m_catalogueWatch->setPeriod(std::chrono::seconds(options.statusRefreshSeconds));
}

void Monitoring::refreshCatalogue()
{
    if (m_catalogueWatch)
        m_catalogueWatch->refresh();
}

// True when there was nothing to stop, so the destructor can call it again after an earlier call.
// Otherwise it passes on what stop() said about ending within kStopWait.
bool Monitoring::stopCatalogueWatch()
{
    if (!m_catalogueWatch)
        return true;
    const bool ended = m_catalogueWatch->stop(CatalogueWatch::kStopWait);
    m_catalogueWatch.reset();
    ServerMetrics::instance().clearCatalogue();
    return ended;
}

std::unique_ptr<Monitoring> Monitoring::start(const MonitoringOptions &options,
                                              CatalogueWatch::Source catalogueSource,
                                              QString *error)
{
    // Returning null below destroys m, and its destructor takes down whatever had been started by
    // then.
    std::unique_ptr<Monitoring> m(new Monitoring);
    if (!options.statsPath.isEmpty()) {
        LookupStatsOptions statsOptions;
        statsOptions.path = options.statsPath;
        statsOptions.keepDays = options.statsDays;
        // Widened before multiplying: the highest setting, 1,000,000 MB, is 1,048,576,000,000
        // bytes, far beyond an int.
        statsOptions.maxBytes = qint64(options.statsMaxMb) * 1024 * 1024;
        m->m_stats = LookupStats::open(statsOptions, error);
        if (!m->m_stats)
            return nullptr;
        // After a restart the page shows the whole day, not only what this
        // run has seen.
        QString readError;
        const qint64 today = QDate::currentDate().startOfDay().toMSecsSinceEpoch();
        // Read before the sink is set, so the file holds no lookups of this run yet that could be
        // counted twice. A failure is just a warning, since the page can do without the earlier
        // figures.
        if (!m->m_stats->readSince(
                today, [](const LookupRecord &r) { ServerMetrics::instance().replayToday(r); },
                &readError))
            logWarning(readError);
        ServerMetrics::instance().setStatsSink(m->m_stats.get());
        logLine(QStringLiteral("statistics: writing lookups to %1 (kept %2 days)")
                    .arg(options.statsPath)
                    .arg(options.statsDays));
    }
    if (options.status) {
        m->m_status = StatusServer::start(options.statusAddress, options.statusPort, error);
        if (!m->m_status)
            return nullptr;
        // Only the page and /metrics show them: without it nothing reads them.
        if (catalogueSource)
            m->m_catalogueWatch = std::make_unique<CatalogueWatch>(
                std::move(catalogueSource),
                [](const CatalogueFigures &f) { ServerMetrics::instance().setCatalogue(f); },
                std::chrono::seconds(options.statusRefreshSeconds));
    }
    return m;
}

}  // namespace etikon::server
