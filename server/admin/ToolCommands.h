#pragma once

// The admin layer (server/admin): the tool commands of etikon-server
// (adduser, demo, import, check, report). It may use the service, the
// catalogue registry, monitoring and common; main.cpp dispatches to it.
//
// The catalogue tool's commands of etikon-server, each returning the exit
// code (0, 1 for a failure while working, 2 for arguments that cannot be
// used):
//
//   adduser --users PATH [--iterations N] NAME   (password on the first line of stdin)
//   demo --catalogue CATALOGUE --products N [--force]
//   import --catalogue CATALOGUE FILE.csv [--replace [--allow-shrink] [--max-shrink PERCENT]]
//          [--encoding utf-8|windows-1254|iso-8859-9]
//   repair --catalogue CATALOGUE   (rolls back what a crash left in a SQLite catalogue)
//
// The catalogue's backend is found by the registry (catalogue/Registry.h).

#include <QStringList>

namespace etikon::server {

int runAddUser(const QStringList &args);
int runDemo(const QStringList &args);
int runImport(const QStringList &args);
int runRepair(const QStringList &args);

}  // namespace etikon::server
