#pragma once

// `etikon-server serve`: checks its options, the users file and the
// catalogue, starts monitoring and the price server, and serves until
// SIGTERM or SIGINT; on SIGHUP it reads its configuration again
// (ConfigReload.h). Returns the exit code.

#include <QCoreApplication>
#include <QStringList>

namespace etikon::server {

int runServe(QCoreApplication &app, const QStringList &args);

// The help's part about serve's options (one "    --name VALUE  meaning"
// line each, with its default), and what a CATALOGUE is.
QString serveUsage();

}  // namespace etikon::server
