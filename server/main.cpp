// etikon-server: the price server and its catalogue tool.
//
//   etikon-server serve --catalogue CATALOGUE --users PATH [--listen ADDRESS:PORT]
//                       [--statements lookup|read-only] ...
//   etikon-server adduser --users PATH NAME          (password on the first line of stdin)
//   etikon-server demo --catalogue CATALOGUE --products N [--force]
//   etikon-server import --catalogue CATALOGUE FILE.csv [--replace]
//   etikon-server check [the options of serve]     (SetupCheck.h)
//   etikon-server report --stats PATH [--since YYYY-MM-DD] [--format text|csv]
//
// serve reads its configuration and users file again on SIGHUP
// (ConfigReload.h) and stops on SIGTERM or SIGINT.
//
// CATALOGUE is sqlite:PATH or postgresql:CONNINFO (libpq's keyword=value
// string or URI, without a password: libpq reads that from its password file).
//
// Every argument is checked before anything happens; a bad one ends the
// program with one sentence on standard error and exit code 2 (1 for a
// failure while working).

#include "Catalogue.h"
#include "ConfigReload.h"
#include "CsvImport.h"
#include "DemoCatalogue.h"
#include "Monitoring.h"
#include "PgConnection.h"
#include "PriceServer.h"
#include "RequestLog.h"
#include "ServerOptions.h"
#include "SetupCheck.h"
#include "SignalWatcher.h"
#include "StatsReport.h"
#include "UsersFile.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

using namespace etikon::server;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int fail(int code, const QString &sentence)
{
    std::fprintf(stderr, "etikon-server: %s\n", sentence.toLocal8Bit().constData());
    return code;
}

// Reads the arguments of a tool command with QCommandLineParser: options
// with values into *values, flags into *flags, the rest into *positional.
// Unknown names are an error.
bool splitArguments(const QStringList &args,
                    const QStringList &valueOptions,
                    const QStringList &flagOptions,
                    QHash<QString, QString> *values,
                    QStringList *flags,
                    QStringList *positional,
                    QString *error)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const QString &name : valueOptions)
        parser.addOption(QCommandLineOption(name.mid(2), QString(), QStringLiteral("VALUE")));
    for (const QString &name : flagOptions)
        parser.addOption(QCommandLineOption(name.mid(2)));
    // QCommandLineParser takes the next argument as a value whatever it looks
    // like, so a value can only be missing at the end.
    if (!args.isEmpty() && valueOptions.contains(args.last())) {
        *error = QStringLiteral("%1 needs a value").arg(args.last());
        return false;
    }
    if (!parser.parse(QStringList{QStringLiteral("etikon-server")} + args)) {
        const QStringList unknown = parser.unknownOptionNames();
        *error = unknown.isEmpty() ? parser.errorText()
                                   : QStringLiteral("unknown option --%1").arg(unknown.first());
        return false;
    }
    for (const QString &name : valueOptions)
        if (parser.isSet(name.mid(2)))
            values->insert(name, parser.value(name.mid(2)));
    for (const QString &name : flagOptions)
        if (parser.isSet(name.mid(2)))
            flags->append(name);
    *positional = parser.positionalArguments();
    return true;
}

// Splits a tool command's --catalogue value into its scheme and the PATH or
// CONNINFO after it.
bool toolCatalogue(const QString &spec, QString *scheme, QString *location, QString *error)
{
    if (!parseCatalogueSpec(spec, scheme, location)) {
        *error = QStringLiteral("--catalogue: \"%1\" is not sqlite:PATH or postgresql:CONNINFO")
                     .arg(spec);
        return false;
    }
    return true;
}

bool isPostgres(const QString &scheme)
{
    return scheme == QLatin1String("postgresql");
}

// A CONNINFO holding a password is a usage error, found before anything runs.
bool checkCatalogueSpec(const QString &spec, QString *error)
{
    QString scheme;
    QString location;
    if (parseCatalogueSpec(spec, &scheme, &location) && isPostgres(scheme))
        return checkConninfo(location, error);
    return true;
}

int runServe(QCoreApplication &app, const QStringList &args)
{
    // SIGHUP's default is to end the process; from here on a reload asked
    // for during start-up (a service manager may ask as soon as the process
    // runs) is done once the event loop runs.
    SignalWatcher watcher;
    ServerOptions options;
    QString error;
    if (!parseServeArguments(args, &options, &error) ||
        !checkCatalogueSpec(options.catalogue, &error))
        return fail(kExitUsage, error);
    int users = 0;
    if (!checkUsersFile(options.usersFile, &users, &error))
        return fail(kExitFailure, error);
    if (users == 0)
        return fail(kExitFailure,
                    QStringLiteral("the users file %1 holds no user; add one with adduser")
                        .arg(options.usersFile));
    CatalogueOptions catalogueOptions;
    catalogueOptions.queryTimeoutMs = options.queryTimeoutMs;
    // Room for the reply's own members around the values.
    catalogueOptions.maxResultBytes = qint64(options.maxFrameBytes) - 1024;
    auto catalogue = openCatalogue(options.catalogue, catalogueOptions, &error);
    if (!catalogue)
        return fail(kExitFailure, error);

    // Outlives the server, so that the last sessions' lookups are written.
    const auto monitoring = Monitoring::start(options.monitoring, &error);
    if (!monitoring)
        return fail(kExitFailure, error);
    watcher.watchStop();
    PriceServer server(options, std::move(catalogue));
    if (!server.listen(&error))
        return fail(kExitFailure, error);
    bool drained = true;
    QObject::connect(&watcher, &SignalWatcher::stopRequested, &app, [&](int number) {
        logLine(QStringLiteral("stopping on signal %1").arg(number));
        drained = server.stop();
        app.quit();
    });
    ConfigReloader reloader(args, options, &server, monitoring.get());
    QObject::connect(&watcher, &SignalWatcher::reloadRequested, &app,
                     [&reloader] { reloader.reload(); });
    const int code = app.exec();
    if (!drained) {
        // A worker still runs and uses the server and its catalogue: they
        // cannot be destroyed under it, nor waited for without limit.
        std::fflush(stderr);
        std::_Exit(code);
    }
    return code;
}

int runAddUser(const QStringList &args)
{
    QHash<QString, QString> values;
    QStringList flags;
    QStringList positional;
    QString error;
    if (!splitArguments(args, {QStringLiteral("--users"), QStringLiteral("--iterations")}, {},
                        &values, &flags, &positional, &error))
        return fail(kExitUsage, error);
    if (!values.contains(QStringLiteral("--users")))
        return fail(kExitUsage, QStringLiteral("--users is missing"));
    if (positional.size() != 1)
        return fail(kExitUsage, QStringLiteral("adduser takes exactly one user NAME"));
    int iterations = kDefaultPbkdf2Iterations;
    if (values.contains(QStringLiteral("--iterations"))) {
        bool ok = false;
        iterations = values.value(QStringLiteral("--iterations")).toInt(&ok);
        if (!ok || iterations < kMinPbkdf2Iterations)
            return fail(kExitUsage, QStringLiteral("--iterations: \"%1\" is not a number of at "
                                                   "least %2")
                                        .arg(values.value(QStringLiteral("--iterations")))
                                        .arg(kMinPbkdf2Iterations));
    }
    std::string line;
    if (!std::getline(std::cin, line))
        return fail(kExitUsage, QStringLiteral("no password on standard input"));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const QString password = QString::fromStdString(line);
    const QString path = values.value(QStringLiteral("--users"));
    if (!addUser(path, positional[0], password, iterations, &error))
        return fail(kExitFailure, error);
    std::fprintf(stderr, "user \"%s\" saved in %s\n", positional[0].toLocal8Bit().constData(),
                 path.toLocal8Bit().constData());
    return 0;
}

// The catalogue a tool command works on, from its --catalogue value: the
// scheme and the SQLite path or PostgreSQL CONNINFO (which may hold no password).
bool catalogueArgument(const QHash<QString, QString> &values,
                       QString *scheme,
                       QString *path,
                       QString *error)
{
    if (!values.contains(QStringLiteral("--catalogue"))) {
        *error = QStringLiteral("--catalogue is missing (sqlite:PATH or postgresql:CONNINFO)");
        return false;
    }
    return toolCatalogue(values.value(QStringLiteral("--catalogue")), scheme, path, error) &&
           (!isPostgres(*scheme) || checkConninfo(*path, error));
}

int runDemo(const QStringList &args)
{
    QHash<QString, QString> values;
    QStringList flags;
    QStringList positional;
    QString error;
    if (!splitArguments(args, {QStringLiteral("--catalogue"), QStringLiteral("--products")},
                        {QStringLiteral("--force")}, &values, &flags, &positional, &error))
        return fail(kExitUsage, error);
    if (!positional.isEmpty())
        return fail(kExitUsage, QStringLiteral("unexpected argument \"%1\"").arg(positional[0]));
    QString scheme;
    QString path;
    if (!catalogueArgument(values, &scheme, &path, &error))
        return fail(kExitUsage, error);
    bool ok = false;
    const qint64 products = values.value(QStringLiteral("--products")).toLongLong(&ok);
    if (!ok || products < 1 || products > 100'000'000)
        return fail(kExitUsage, QStringLiteral("--products: \"%1\" is not a number from 1 to "
                                               "100000000")
                                    .arg(values.value(QStringLiteral("--products"))));
    QList<DemoSample> samples;
    const bool force = flags.contains(QStringLiteral("--force"));
    const bool written = isPostgres(scheme)
                             ? writePostgresDemoCatalogue(path, products, force, &samples, &error)
                             : writeDemoCatalogue(path, products, force, &samples, &error);
    if (!written)
        return fail(kExitFailure, error);
    const QString target = isPostgres(scheme) ? scheme + u':' + path : path;
    std::fputs("barcodes to try:\n", stderr);
    for (const DemoSample &s : samples)
        std::fprintf(stderr, "  %s  %s  %s\n", s.barcode.toUtf8().constData(),
                     s.name.toUtf8().constData(), s.price.toUtf8().constData());
    std::fprintf(stderr, "wrote %lld products to %s\n", static_cast<long long>(products),
                 target.toUtf8().constData());
    return 0;
}

int runImport(const QStringList &args)
{
    QHash<QString, QString> values;
    QStringList flags;
    QStringList positional;
    QString error;
    if (!splitArguments(args, {QStringLiteral("--catalogue")}, {QStringLiteral("--replace")},
                        &values, &flags, &positional, &error))
        return fail(kExitUsage, error);
    QString scheme;
    QString path;
    if (!catalogueArgument(values, &scheme, &path, &error))
        return fail(kExitUsage, error);
    if (positional.size() != 1)
        return fail(kExitUsage, QStringLiteral("import takes exactly one FILE.csv"));
    ImportResult result;
    const bool replace = flags.contains(QStringLiteral("--replace"));
    const bool imported = isPostgres(scheme)
                              ? importCsvToPostgres(path, positional[0], replace, &result, &error)
                              : importCsv(path, positional[0], replace, &result, &error);
    if (!imported)
        return fail(kExitFailure, error);
    const QString target = isPostgres(scheme) ? scheme + u':' + path : path;
    for (const QString &warning : result.warnings)
        std::fprintf(stderr, "%s\n", warning.toUtf8().constData());
    std::fprintf(stderr, "%s\n", importSummary(result, target).toUtf8().constData());
    return 0;
}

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
        {"import", "import --catalogue CATALOGUE FILE.csv [--replace]",
         [](QCoreApplication &, const QStringList &args) { return runImport(args); }},
        {"check", "check [the options of serve]   (is this set-up right? exit 0 when it is)",
         [](QCoreApplication &, const QStringList &args) { return runSetupCheck(args); }},
        {"report",
         "report --stats PATH [--since YYYY-MM-DD] [--format text|csv]\n"
         "                       [--section summary|not-found|terminals|hours]",
         [](QCoreApplication &, const QStringList &args) { return runReport(args); }},
    };
    return list;
}

QString usage()
{
    QString text = QStringLiteral("usage:\n");
    for (const Command &c : commands())
        text += QStringLiteral("  etikon-server %1\n").arg(QLatin1String(c.synopsis));
    text += QStringLiteral("options of serve:\n") + serveOptionsHelp();
    text += QStringLiteral(
        "CATALOGUE is sqlite:PATH or postgresql:CONNINFO (no password in CONNINFO: libpq reads\n"
        "it from ~/.pgpass or the file PGPASSFILE names)\n");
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
    return fail(kExitUsage, QStringLiteral("unknown command \"%1\"").arg(command));
}
