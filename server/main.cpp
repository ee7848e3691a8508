// etikon-server: the price server and its catalogue tool.
//
//   etikon-server serve --catalogue CATALOGUE --users PATH [--listen ADDRESS:PORT] ...
//   etikon-server adduser --users PATH NAME          (password on the first line of stdin)
//   etikon-server demo --catalogue CATALOGUE --products N [--force]
//   etikon-server import --catalogue CATALOGUE FILE.csv [--replace]
//   etikon-server report --stats PATH [--since YYYY-MM-DD] [--format text|csv]
//
// CATALOGUE is sqlite:PATH or postgresql:CONNINFO (libpq's keyword=value
// string or URI, without a password: libpq reads that from its password file).
//
// Every argument is checked before anything happens; a bad one ends the
// program with one sentence on standard error and exit code 2 (1 for a
// failure while working).

#include "Catalogue.h"
#include "CsvImport.h"
#include "DemoCatalogue.h"
#include "Monitoring.h"
#include "PgConnection.h"
#include "PriceServer.h"
#include "RequestLog.h"
#include "ServerOptions.h"
#include "SignalWatcher.h"
#include "StatsReport.h"
#include "UsersFile.h"

#include <QCoreApplication>

#include <cstdio>
#include <iostream>
#include <string>

using namespace etikon::server;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char *const kUsage =
    "usage:\n"
    "  etikon-server serve --catalogue CATALOGUE --users PATH [--listen ADDRESS:PORT]\n"
    "                      [--query-timeout-ms N] [--max-connections N] [--config FILE.ini]\n"
    "                      [--login-timeout-ms N] [--query-threads N] [--max-frame-bytes N]\n"
    "                      [--stats PATH [--stats-days N] [--stats-max-mb N]]\n"
    "                      [--status [ADDRESS:]PORT [--status-allow-remote]]\n"
    "  etikon-server adduser --users PATH NAME   (reads the password from standard input)\n"
    "  etikon-server demo --catalogue CATALOGUE --products N [--force]\n"
    "  etikon-server import --catalogue CATALOGUE FILE.csv [--replace]\n"
    "  etikon-server report --stats PATH [--since YYYY-MM-DD] [--format text|csv]\n"
    "                       [--section summary|not-found|terminals|hours]\n"
    "CATALOGUE is sqlite:PATH or postgresql:CONNINFO (no password in CONNINFO: libpq reads\n"
    "it from ~/.pgpass or the file PGPASSFILE names)\n";

int fail(int code, const QString &sentence)
{
    std::fprintf(stderr, "etikon-server: %s\n", sentence.toLocal8Bit().constData());
    return code;
}

// Splits the arguments of the tool commands: options with values into
// *values, flags into *flags, the rest into *positional. Unknown names are
// an error.
bool splitArguments(const QStringList &args,
                    const QStringList &valueOptions,
                    const QStringList &flagOptions,
                    QHash<QString, QString> *values,
                    QStringList *flags,
                    QStringList *positional,
                    QString *error)
{
    for (qsizetype i = 0; i < args.size(); ++i) {
        QString name = args[i];
        if (!name.startsWith(QLatin1String("--"))) {
            positional->append(name);
            continue;
        }
        const qsizetype eq = name.indexOf(u'=');
        if (eq > 0 && valueOptions.contains(name.left(eq))) {
            values->insert(name.left(eq), name.mid(eq + 1));
        } else if (valueOptions.contains(name)) {
            if (i + 1 >= args.size()) {
                *error = QStringLiteral("%1 needs a value").arg(name);
                return false;
            }
            values->insert(name, args[++i]);
        } else if (flagOptions.contains(name)) {
            flags->append(name);
        } else {
            *error = QStringLiteral("unknown option %1").arg(name);
            return false;
        }
    }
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
    SignalWatcher watcher;
    PriceServer server(options, std::move(catalogue));
    if (!server.listen(&error))
        return fail(kExitFailure, error);
    QObject::connect(&watcher, &SignalWatcher::stopRequested, &app, [&](int number) {
        logLine(QStringLiteral("stopping on signal %1").arg(number));
        server.stop();
        app.quit();
    });
    return app.exec();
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
    std::fprintf(stderr, "wrote %lld products to %s; barcodes to try:\n",
                 static_cast<long long>(products), target.toLocal8Bit().constData());
    for (const DemoSample &s : samples)
        std::fprintf(stderr, "  %s  %s  %s\n", s.barcode.toUtf8().constData(),
                     s.name.toUtf8().constData(), s.price.toUtf8().constData());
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
    std::fprintf(stderr, "imported %lld products into %s (%lld removed)\n",
                 static_cast<long long>(result.imported), target.toLocal8Bit().constData(),
                 static_cast<long long>(result.removed));
    return 0;
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    const QString command = args[0];
    const QStringList rest = args.mid(1);
    if (command == QLatin1String("serve"))
        return runServe(app, rest);
    if (command == QLatin1String("adduser"))
        return runAddUser(rest);
    if (command == QLatin1String("demo"))
        return runDemo(rest);
    if (command == QLatin1String("import"))
        return runImport(rest);
    if (command == QLatin1String("report"))
        return runReport(rest);
    if (command == QLatin1String("--help") || command == QLatin1String("help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == QLatin1String("--version")) {
        std::printf("etikon-server %s\n", ETIKON_SERVER_VERSION);
        return 0;
    }
    std::fputs(kUsage, stderr);
    return fail(kExitUsage, QStringLiteral("unknown command \"%1\"").arg(command));
}
