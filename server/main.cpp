// etikon-server: the price server and its catalogue tool.
//
//   etikon-server serve --catalogue CATALOGUE --users PATH [--listen ADDRESS:PORT]
//                       [--statements lookup|read-only] ...
//   etikon-server adduser --users PATH NAME          (password on the first line of stdin)
//   etikon-server demo --catalogue CATALOGUE --products N [--force]
//   etikon-server import --catalogue CATALOGUE FILE.csv [--replace] (and more, see usage)
//   etikon-server repair --catalogue CATALOGUE
//   etikon-server check [the options of serve]     (admin/SetupCheck.h)
//   etikon-server report --stats PATH [--since YYYY-MM-DD] [--format text|csv|xlsx] ...
//
// serve reads its configuration and users file again on SIGHUP
// (service/ConfigReload.h) and stops on SIGTERM or SIGINT.
//
// CATALOGUE is sqlite:PATH or postgresql:CONNINFO (libpq's keyword=value
// string or URI, without a password: libpq reads that from its password file).
//
// Every argument is checked before anything happens; a bad one ends the
// program with one sentence on standard error and exit code 2 (1 for a
// failure while working).

#include "admin/SetupCheck.h"
#include "admin/StatsReport.h"
#include "admin/ToolCommands.h"
#include "common/CommandLine.h"
#include "service/Serve.h"

#include <QCoreApplication>

#include <cstdio>
#include <functional>

using namespace etikon::server;

namespace {

struct Command
{
    const char *name;
    const char *synopsis;  // the usage lines after "etikon-server "
    std::function<int(QCoreApplication &, const QStringList &)> run;
};

// The commands, in the order the usage text lists them. A new command is
// one more entry here.
const QList<Command> &commands()
{
    static const QList<Command> list = {
        {"serve", "serve --catalogue CATALOGUE --users PATH [options]", runServe},
        {"adduser",
         "adduser --users PATH [--iterations N] NAME   (reads the password from "
         "standard input)",
         [](QCoreApplication &, const QStringList &args) { return runAddUser(args); }},
        {"demo", "demo --catalogue CATALOGUE --products N [--force]",
         [](QCoreApplication &, const QStringList &args) { return runDemo(args); }},
        {"import",
         "import --catalogue CATALOGUE FILE.csv [--encoding utf-8|windows-1254|iso-8859-9]\n"
         "                       [--replace [--allow-shrink] [--max-shrink PERCENT (20)]]",
         [](QCoreApplication &, const QStringList &args) { return runImport(args); }},
        {"repair", "repair --catalogue CATALOGUE   (rolls back a write a crash left unfinished)",
         [](QCoreApplication &, const QStringList &args) { return runRepair(args); }},
        {"check", "check [the options of serve]   (is this set-up right? exit 0 when it is)",
         [](QCoreApplication &, const QStringList &args) { return runSetupCheck(args); }},
        {"report",
         "report --stats PATH [--since YYYY-MM-DD] [--format text|csv|xlsx]\n"
         "                       [--output FILE | --output-dir DIR]\n"
         "                       [--section summary|not-found|terminals|hours]...",
         [](QCoreApplication &, const QStringList &args) { return runReport(args); }},
    };
    return list;
}

QString usage()
{
    QString text = QStringLiteral("usage:\n");
    for (const Command &c : commands())
        text += QStringLiteral("  etikon-server %1\n").arg(QLatin1String(c.synopsis));
    text += serveUsage();
    return text;
}

void printText(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        printText(stderr, usage());
        return kExitUsage;
    }
    const QString command = args[0];
    for (const Command &c : commands())
        if (command == QLatin1String(c.name))
            return c.run(app, args.mid(1));
    if (command == QLatin1String("--help") || command == QLatin1String("help")) {
        printText(stdout, usage());
        return 0;
    }
    if (command == QLatin1String("--version")) {
        std::printf("etikon-server %s\n", ETIKON_SERVER_VERSION);
        return 0;
    }
    printText(stderr, usage());
    return commandFailed(kExitUsage, QStringLiteral("unknown command \"%1\"").arg(command));
}
