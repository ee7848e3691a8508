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
//   etikon-server COMMAND --help                 (that command's options and defaults)
//   etikon-server --help | --version            (--help: all of it, for the manual page)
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
#include <QRegularExpression>

#include <cstdio>
#include <functional>

using namespace etikon::server;

namespace {

struct Command
{
    const char *name;
    const char *synopsis;  // the usage line after "etikon-server "
    // What the command does, and its options with their defaults, one
    // "    --name VALUE  meaning (default ...)" line each: the text of
    // `etikon-server COMMAND --help`, and of the manual page (made from
    // `etikon-server --help` by help2man). serve and check take serve's
    // option table (ServerOptions.h) instead.
    const char *description;
    const char *options;
    std::function<int(QCoreApplication &, const QStringList &)> run;
};

// The commands, in the order the usage text lists them. A new command, or a
// new option of one, is one more entry or line here.
const QList<Command> &commands()
{
    static const QList<Command> list = {
        {"serve", "serve --catalogue CATALOGUE --users PATH [options]",
         "Answers the price checkers from the catalogue until SIGTERM or SIGINT; on SIGHUP\n"
         "reads its configuration and users file again. Under systemd it reports ready,\n"
         "reloading and stopping (sd_notify) and pings its watchdog.\n",
         nullptr, runServe},
        {"adduser",
         "adduser --users PATH [--iterations N] NAME   (reads the password from "
         "standard input)",
         "Adds user NAME to the users file, or gives it a new password: the first line of\n"
         "standard input. The file is written atomically with mode 0600.\n",
         "    --users PATH  the users file (required; made if missing)\n"
         "    --iterations N  PBKDF2 iteration count, at least 1000 (default 200000)\n",
         [](QCoreApplication &, const QStringList &args) { return runAddUser(args); }},
        {"demo", "demo --catalogue CATALOGUE --products N [--force]",
         "Writes a demo catalogue of N products with Turkish names and prices, and prints\n"
         "five barcodes to try.\n",
         "    --catalogue CATALOGUE  the catalogue to write (required)\n"
         "    --products N  how many products, 1 to 100000000 (required)\n"
         "    --force  replace an existing catalogue (default: off, an existing one is "
         "kept)\n",
         [](QCoreApplication &, const QStringList &args) { return runDemo(args); }},
        {"import",
         "import --catalogue CATALOGUE FILE.csv [--encoding utf-8|windows-1254|iso-8859-9]\n"
         "                       [--replace [--allow-shrink] [--max-shrink PERCENT (20)]]",
         "Imports the till's CSV export (first line ubarkod;uad;usonsatfiy;obrk2) into the\n"
         "catalogue; a bad row changes nothing. On SQLite the new catalogue is built beside\n"
         "the served one and renamed into place.\n",
         "    --catalogue CATALOGUE  the catalogue to write (required; made if missing)\n"
         "    --encoding ENCODING  utf-8, windows-1254 or iso-8859-9 (default utf-8)\n"
         "    --replace  the file replaces the catalogue's rows (default: off, the rows are "
         "added)\n"
         "    --allow-shrink  let --replace remove more than --max-shrink of the products "
         "(default: off)\n"
         "    --max-shrink PERCENT  the share --replace may remove (default 20)\n",
         [](QCoreApplication &, const QStringList &args) { return runImport(args); }},
        {"repair", "repair --catalogue CATALOGUE   (rolls back a write a crash left unfinished)",
         "Rolls back a write that a crash or power cut left unfinished in a SQLite\n"
         "catalogue (a hot journal), so that the server can open it read-only again.\n",
         "    --catalogue CATALOGUE  the catalogue to repair (required)\n",
         [](QCoreApplication &, const QStringList &args) { return runRepair(args); }},
        {"check", "check [the options of serve]   (is this set-up right? exit 0 when it is)",
         "Checks a set-up without changing anything, one line per item (ok, warn or FAIL):\n"
         "the configuration, the catalogue, the users file, the listen address, the\n"
         "statistics file and the status page. Run it as the service's user. Exit status\n"
         "0 when nothing failed, 1 otherwise, 2 when the options cannot be read.\n",
         nullptr, [](QCoreApplication &, const QStringList &args) { return runSetupCheck(args); }},
        {"report",
         "report --stats PATH [--since YYYY-MM-DD] [--format text|csv|xlsx]\n"
         "                       [--output FILE | --output-dir DIR]\n"
         "                       [--section summary|not-found|terminals|hours]...",
         "Reports what a statistics file says about the lookups: a summary, the barcodes\n"
         "not found, lookups per terminal and per hour. The file is opened read-only.\n",
         "    --stats PATH  the statistics file (required)\n"
         "    --since YYYY-MM-DD  from the start of that local date (default: the whole "
         "file)\n"
         "    --format FORMAT  text, csv or xlsx (default text)\n"
         "    --output FILE  write to FILE (default: standard output; xlsx needs a file)\n"
         "    --output-dir DIR  one file per section in DIR, csv only (default: none)\n"
         "    --section SECTION  summary, not-found, terminals or hours; repeatable "
         "(default: all)\n",
         [](QCoreApplication &, const QStringList &args) { return runReport(args); }},
    };
    return list;
}

const Command *findCommand(const QString &name)
{
    for (const Command &c : commands())
        if (name == QLatin1String(c.name))
            return &c;
    return nullptr;
}

QString usage()
{
    QString text = QStringLiteral("usage:\n");
    for (const Command &c : commands())
        text += QStringLiteral("  etikon-server %1\n").arg(QLatin1String(c.synopsis));
    text += QStringLiteral("  etikon-server COMMAND --help   (that command's options)\n");
    return text;
}

// A command's option lines; serve's table (and what a CATALOGUE is) for
// serve and check.
QString commandOptions(const Command &c)
{
    if (c.options)
        return QString::fromUtf8(c.options);
    return serveUsage();
}

// etikon-server COMMAND --help.
QString commandHelp(const Command &c)
{
    return QStringLiteral("usage: etikon-server %1\n\n").arg(QLatin1String(c.synopsis)) +
           QString::fromUtf8(c.description) + QStringLiteral("\noptions:\n") + commandOptions(c);
}

// etikon-server --help: every command with its options, laid out as help2man
// reads it (the synopsis lines, a paragraph, one "name:" section each).
QString fullHelp()
{
    QString text;
    // help2man reads one line per synopsis.
    static const QRegularExpression wrap(QStringLiteral("\\n +"));
    for (const Command &c : commands())
        text += QStringLiteral("%1 etikon-server %2\n")
                    .arg(text.isEmpty() ? QStringLiteral("Usage:") : QStringLiteral("  or: "),
                         QString::fromUtf8(c.synopsis).replace(wrap, QStringLiteral(" ")));
    text += QStringLiteral(
        "  or:  etikon-server COMMAND --help\n"
        "  or:  etikon-server --version\n"
        "The shop's price server for Etikon price checkers, and its catalogue tool.\n"
        "\n"
        "Every argument is checked before anything happens: a bad one ends the command\n"
        "with one sentence on standard error and exit status 2; a failure while working\n"
        "ends it with status 1. etikon-server COMMAND --help shows one command's options.\n");
    const auto indented = [](const QString &lines) {
        QString out;
        for (const QString &line : lines.split(u'\n', Qt::SkipEmptyParts))
            out += QStringLiteral("  ") + line.trimmed() + u'\n';
        return out;
    };
    for (const Command &c : commands())
        text += QStringLiteral("\n%1:\n").arg(QLatin1String(c.name)) +
                indented(QString::fromUtf8(c.description)) + u'\n' + indented(commandOptions(c));
    text += QStringLiteral(
        "\nFiles:\n"
        "  /etc/etikon/server.ini  the settings of the service etikon-server.service\n"
        "  /var/lib/etikon/  its catalogue, users file and statistics file\n"
        "\nSee also:\n"
        "  /usr/share/doc/etikon-server/install.md and operations.md\n");
    return text;
}

bool asksForHelp(const QStringList &args)
{
    return args.contains(QLatin1String("--help")) || args.contains(QLatin1String("-h"));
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
    if (const Command *c = findCommand(command)) {
        if (asksForHelp(args.mid(1))) {
            printText(stdout, commandHelp(*c));
            return 0;
        }
        return c->run(app, args.mid(1));
    }
    if (command == QLatin1String("--help") || command == QLatin1String("-h") ||
        command == QLatin1String("help")) {
        if (args.size() > 1) {
            const Command *c = findCommand(args[1]);
            if (!c)
                return commandFailed(kExitUsage,
                                     QStringLiteral("unknown command \"%1\"").arg(args[1]));
            printText(stdout, commandHelp(*c));
            return 0;
        }
        printText(stdout, fullHelp());
        return 0;
    }
    if (command == QLatin1String("--version")) {
        std::printf("etikon-server %s\n", ETIKON_SERVER_VERSION);
        return 0;
    }
    printText(stderr, usage());
    return commandFailed(kExitUsage, QStringLiteral("unknown command \"%1\"").arg(command));
}
