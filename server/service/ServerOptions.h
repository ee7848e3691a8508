#pragma once

// The settings of `etikon-server serve`: command line over an optional INI
// file ([server] section) over the defaults below. docs/security.md lists
// every limit with its default.

#include "Frame.h"
#include "catalogue/Catalogue.h"
#include "monitoring/Monitoring.h"
#include "service/Defaults.h"
#include "service/StatementPolicy.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

namespace etikon::server {

struct ServerOptions
{
    QString catalogue;  // "sqlite:PATH" or "postgresql:CONNINFO"
    QString usersFile;
    QHostAddress address = QHostAddress(QHostAddress::AnyIPv4);
    quint16 port = 211;
    StatementPolicy statements = StatementPolicy::Lookup;
    int queryTimeoutMs = kDefaultQueryTimeoutMs;
    int maxConnections = 1000;
    int loginTimeoutMs = kDefaultLoginTimeoutMs;
    // The largest reply frame, and so the largest result.
    quint32 maxFrameBytes = protocol::kDefaultMaxFrameBytes;
    // The largest frame a client may send after log-in (a call is a few
    // hundred bytes); before log-in the smaller of this and 64 KiB.
    quint32 maxRequestBytes = kDefaultMaxRequestBytes;
    // A session whose unsent replies grow past this is dropped: its client
    // has stopped reading. Always twice maxFrameBytes, so that one full reply
    // can wait behind another.
    qint64 maxOutputBytes = kDefaultMaxOutputBytes;
    // Unsent reply bytes of all sessions together; 0 = four times
    // maxFrameBytes. Past half of it, sessions with unsent replies take no
    // new request; past it, the sessions holding the most are dropped.
    qint64 maxUnsentBytes = 0;
    // Threads running the lookup; each has its own catalogue connection.
    int queryThreads = 4;
    // Threads running other statements (--statements read-only only), apart
    // from the lookup's, so that costly ad-hoc reads never hold up lookups.
    int statementThreads = 2;
    // Threads computing password hashes, so that a burst of log-ins cannot
    // hold up lookups.
    int loginThreads = kDefaultLoginThreads;
    // Per client address: connections not yet logged in, and password hash
    // computations in flight.
    int maxUnauthenticatedPerAddress = 32;
    int loginChecksPerAddress = kDefaultLoginChecksPerAddress;

    // --stats, --status and their companions.
    MonitoringOptions monitoring;

    // How log lines start (common/Log.h): "auto" (the journal's "<N>" when
    // standard error is the journal, the time otherwise), "plain" or
    // "journal".
    QString logFormat = QStringLiteral("auto");

    // The --config files read, in the order given.
    QStringList configFiles;

    qint64 unsentLimit() const
    {
        return maxUnsentBytes > 0 ? maxUnsentBytes : 4 * qint64(maxFrameBytes);
    }
};

// Reads the arguments that follow "serve". On a bad one returns false with
// one sentence in *error, such as "--listen: \"abc\" is not ADDRESS:PORT".
bool parseServeArguments(const QStringList &args, ServerOptions *options, QString *error);

// The option lines of `serve` for the usage text.
QString serveOptionsHelp();

// A setting whose value differs between the options a server runs with and
// those read again on SIGHUP.
struct SettingChange
{
    QString name;  // as on the command line, without the dashes: "query-timeout-ms"
    QString before;
    QString after;
    bool live = false;  // taken at once; otherwise at the next start
};

// The settings that differ, in the order of the usage text.
QList<SettingChange> settingChanges(const ServerOptions &running, const ServerOptions &fresh);

// running, with every setting that a running server takes at once (the
// limits, the statement policy, the users file, ...) taken from fresh. The
// rest (listen address, catalogue, thread counts, frame size, statistics
// file, status page) stay as they are until the next start.
ServerOptions withLiveSettings(const ServerOptions &running, const ServerOptions &fresh);

// Whether a running server takes a new value of the setting ("listen") at once.
bool isLiveSetting(const QString &name);

}  // namespace etikon::server
