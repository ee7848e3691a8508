#pragma once

// What `serve` does on SIGHUP (`systemctl reload`), as a server that runs for
// months must: it reads its configuration again as at start (the same
// command line over its --config files read afresh; the command line wins)
// and checks the whole of it before anything changes: every value, a
// CONNINFO without a password, a users file that is valid and holds a user.
//
// - Something wrong: one log line "reload refused: WHY; the settings in use
//   stay", and nothing changes.
// - Otherwise the settings a running server can take are applied at once
//   (withLiveSettings in ServerOptions.h; docs/operations.md has the table),
//   the users file is read afresh at the next log-in and remembered log-ins
//   are forgotten, and the log says "reloaded configuration from FILE: "
//   with what changed. Each changed setting that needs a restart gets a line
//   "NAME: changed in the file; takes effect at the next start".
//
// Connected terminals stay connected throughout.

#include "service/ServerOptions.h"

#include <QStringList>

namespace etikon::server {

class Monitoring;
class PriceServer;

class ConfigReloader
{
public:
    // serveArguments: the arguments serve was started with (after "serve");
    // running: the options it was started with.
    ConfigReloader(const QStringList &serveArguments,
                   const ServerOptions &running,
                   PriceServer *server,
                   Monitoring *monitoring);

    // Reads, checks and applies the configuration; false when it was refused.
    // *verdict: the first line it logged ("reload refused: ..." or
    // "reloaded configuration from ...").
    bool reload(QString *verdict = nullptr);

    // The options in force: those of the start, with the live ones of the
    // last reload that was applied.
    const ServerOptions &options() const { return m_running; }

private:
    bool check(const ServerOptions &fresh, int *users, QString *why) const;

    QStringList m_arguments;
    ServerOptions m_running;
    PriceServer *m_server;
    Monitoring *m_monitoring;
};

}  // namespace etikon::server
