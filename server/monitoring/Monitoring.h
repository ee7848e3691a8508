#pragma once

// The monitoring layer (server/monitoring): the call and lookup records, the
// server's metrics, the statistics file and the status page. It may use
// common; the service reports to it, it never calls the service.
//
// What `serve` runs beside the price service so that a shop learns from its
// checkers: the lookup statistics file (--stats, LookupStats.h) and the
// status page with /metrics (--status, StatusServer.h). Their options, and
// the object that owns both for the life of the server.
//
//   --stats PATH              the statistics file (SQLite, created if missing)
//   --stats-days N            rows older than N days are deleted (default 90)
//   --stats-max-mb N          the file grows no larger (default 1024)
//   --status [ADDRESS:]PORT   the status page; ADDRESS defaults to 127.0.0.1
//   --status-allow-remote     allow an ADDRESS that is not loopback
//   --status-refresh SECONDS  how often the catalogue's figures on the page
//                             and in /metrics are read (default 30)
//
// The page and /metrics have no password, so they listen on loopback unless
// the operator says otherwise.

#include "monitoring/CatalogueWatch.h"

#include <QHostAddress>
#include <QString>

#include <memory>

namespace etikon::server {

class LookupStats;
class StatusServer;

struct MonitoringOptions
{
    QString statsPath;  // empty: no statistics file
    int statsDays = 90;
    int statsMaxMb = 1024;
    bool status = false;
    QHostAddress statusAddress = QHostAddress(QHostAddress::LocalHost);
    quint16 statusPort = 0;
    bool statusAllowRemote = false;
    int statusRefreshSeconds = 30;
};

// Applies one option by its command-line name (serve's option table,
// ServerOptions.cpp, lists them and their help). False with one sentence in
// *error, such as "--stats-days: \"x\" is not a whole number from 1 to 36500".
bool applyMonitoringOption(const QString &name,
                           const QString &value,
                           MonitoringOptions *options,
                           QString *error);

// Checks the options together, once all are read: a status address that is
// not loopback needs --status-allow-remote.
bool checkMonitoringOptions(const MonitoringOptions &options, QString *error);

class Monitoring
{
public:
    // Opens the statistics file (and counts today's lookups in it into the
    // status page's figures) and starts the status page, as the options say.
    // Null with one sentence in *error when either cannot be used.
    // With the status page on, the catalogue's figures are read from
    // catalogueSource (CatalogueWatch.h) every --status-refresh seconds.
    static std::unique_ptr<Monitoring> start(const MonitoringOptions &options,
                                             CatalogueWatch::Source catalogueSource,
                                             QString *error);
    // Stops the status page, then writes what the statistics queue holds.
    // Destroy it after the price server, when no session is left.
    ~Monitoring();

    // Takes the settings that may change while serving (on SIGHUP): how
    // many days and megabytes of statistics are kept, how often the
    // catalogue's figures are read. The file and the status page stay as
    // they were started.
    void reload(const MonitoringOptions &options);
    // Reads the catalogue's figures again soon (after a reload, say).
    void refreshCatalogue();
    // Stops reading the catalogue's figures, waiting a little for a read
    // under way (CatalogueWatch::stop). False when one still runs: the
    // caller should then end the process without running static
    // destructors.
    bool stopCatalogueWatch();

    Monitoring(const Monitoring &) = delete;
    Monitoring &operator=(const Monitoring &) = delete;

private:
    Monitoring();

    std::unique_ptr<LookupStats> m_stats;
    std::unique_ptr<StatusServer> m_status;
    std::unique_ptr<CatalogueWatch> m_catalogueWatch;
};

}  // namespace etikon::server
