#pragma once

// `etikon-server serve`: checks its options, the users file and the
// catalogue, starts monitoring and the price server, and serves until
// SIGTERM or SIGINT; on SIGHUP it reads its configuration again
// (ConfigReload.h). Returns the exit code.

#include <QCoreApplication>
#include <QStringList>

namespace etikon::server {

int runServe(QCoreApplication &app, const QStringList &args);

// The usage text's part about serve: its options, and what a CATALOGUE is.
QString serveUsage();

}  // namespace etikon::server
