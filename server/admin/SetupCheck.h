#pragma once

// `etikon-server check`: what IT staff run before calling for help. It takes
// the options of `serve` (or its --config file) and checks, one line each on
// standard output:
//
//   ok   configuration   the options and the INI file read; the statement
//                        policy
//   ok   catalogue       opens read-only, has the urunler table and its search
//                        index; how many products
//   ok   users           the users file is valid, holds a user, and others may
//                        not read or write it
//   ok   listen          the address is free, or a price server answers there
//                        already (a probe any server answers before log-in:
//                        no password is tried)
//   ok   postgresql      (PostgreSQL catalogues) the role may read urunler and
//                        nothing more; primary or standby
//   ok   statistics      (stats=) the file is a statistics file that this user
//                        may write, or its folder lets this user make it; run
//                        the check as the service's user (runuser -u etikon)
//   ok   status page     (status=) the port is free, or a running price
//                        server's status page answers there
//
// A line starts with "ok", "warn" (works, but should be changed) or "FAIL".
// Nothing is written anywhere. Returns the exit code: 0 when no line failed,
// 1 otherwise, 2 for options that cannot be read at all.

#include <QStringList>

namespace etikon::server {

int runSetupCheck(const QStringList &serveArguments);

}  // namespace etikon::server
