/*
 * Parses and runs the tool commands that change stored data: adding a user, and filling, importing
 * into or repairing a catalogue. Each function splits its arguments, stops with the usage exit
 * code at the first one it cannot accept, and only then starts the work, whose failure gives the
 * failure exit code. The catalogue commands resolve --catalogue to a backend and a location
 * through one helper and make their changes through that backend, so no database code is needed
 * here. The functions share no state, and their progress and result messages go to standard error.
 */
#include "admin/ToolCommands.h"

#include "catalogue/Registry.h"
#include "common/CommandLine.h"
#include "service/UsersFile.h"

#include <QDateTime>
#include <QFileInfo>

#include <cstdio>
#include <iostream>
#include <string>

namespace etikon::server {

namespace {

// The catalogue a tool command works on, from its --catalogue value: its
// backend and the location, checked (a CONNINFO may hold no password).
bool catalogueArgument(const QHash<QString, QString> &values,
                       CatalogueSpec *catalogue,
                       QString *error)
{
    // Tested apart from parsing so that the message for a missing option can list the accepted
    // forms.
    if (!values.contains(QStringLiteral("--catalogue"))) {
        *error = QStringLiteral("--catalogue is missing (%1)").arg(catalogueForms());
        return false;
    }
    // The order matters: parsing fills in the backend pointer that the location check goes
    // through, and && skips that check when parsing has failed.
    return parseCatalogueSpec(values.value(QStringLiteral("--catalogue")), catalogue, error) &&
           catalogue->backend->checkLocation(catalogue->location, error);
}

}  // namespace

// The arguments are checked before standard input is read, so a mistyped option ends the command
// without waiting for a password. Reading the password from there also keeps it out of the command
// line.
int runAddUser(const QStringList &args)
{
    QHash<QString, QString> values;
    QStringList flags;
    QStringList positional;
    QString error;
    if (!splitArguments(args, {QStringLiteral("--users"), QStringLiteral("--iterations")}, {},
                        &values, &flags, &positional, &error))
        return commandFailed(kExitUsage, error);
    if (!values.contains(QStringLiteral("--users")))
        return commandFailed(kExitUsage, QStringLiteral("--users is missing"));
    if (positional.size() != 1)
        return commandFailed(kExitUsage, QStringLiteral("adduser takes exactly one user NAME"));
    int iterations = kDefaultPbkdf2Iterations;
    if (values.contains(QStringLiteral("--iterations"))) {
        bool ok = false;
        iterations = values.value(QStringLiteral("--iterations")).toInt(&ok);
        // toInt clears ok for text such as "12x", for an empty value and for a number too large
        // for int. The minimum itself is accepted.
        if (!ok || iterations < kMinPbkdf2Iterations)
            return commandFailed(kExitUsage,
                                 QStringLiteral("--iterations: \"%1\" is not a number of at "
                                                "least %2")
                                     .arg(values.value(QStringLiteral("--iterations")))
                                     .arg(kMinPbkdf2Iterations));
    }
    std::string line;
    // getline fails only when input ends before any character. A last line without a line end
    // still counts, and an empty line goes on to addUser as an empty password.
    if (!std::getline(std::cin, line))
        return commandFailed(kExitUsage, QStringLiteral("no password on standard input"));
    // getline removes the line feed only, so input with CRLF line ends, "abc\r\n", arrives as
    // "abc\r". Left in place, the carriage return would become part of the password. Spaces are
    // kept.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const QString password = QString::fromStdString(line);
    const QString path = values.value(QStringLiteral("--users"));
    if (!addUser(path, positional[0], password, iterations, &error))
        return commandFailed(kExitFailure, error);
    std::fprintf(stderr, "user \"%s\" saved in %s\n", positional[0].toLocal8Bit().constData(),
                 path.toLocal8Bit().constData());
    return 0;
}

// The sample barcodes come back from the backend's write and are printed only once it has
// succeeded.
int runDemo(const QStringList &args)
{
    QHash<QString, QString> values;
    QStringList flags;
    QStringList positional;
    QString error;
    if (!splitArguments(args, {QStringLiteral("--catalogue"), QStringLiteral("--products")},
                        {QStringLiteral("--force")}, &values, &flags, &positional, &error))
        return commandFailed(kExitUsage, error);
    if (!positional.isEmpty())
        return commandFailed(kExitUsage,
                             QStringLiteral("unexpected argument \"%1\"").arg(positional[0]));
    CatalogueSpec catalogue;
    if (!catalogueArgument(values, &catalogue, &error))
        return commandFailed(kExitUsage, error);
    bool ok = false;
    const qint64 products = values.value(QStringLiteral("--products")).toLongLong(&ok);
    // This also catches a missing --products: values then gives an empty string, which does not
    // convert. Both bounds are accepted, so 100000000 passes and 100000001 is refused.
    if (!ok || products < 1 || products > 100'000'000)
        return commandFailed(kExitUsage,
                             QStringLiteral("--products: \"%1\" is not a number from 1 to "
                                            "100000000")
                                 .arg(values.value(QStringLiteral("--products"))));
    QList<DemoSample> samples;
    const bool force = flags.contains(QStringLiteral("--force"));
    const CatalogueBackend &backend = *catalogue.backend;
    if (!backend.writeDemo(catalogue.location, products, force, &samples, &error))
        return commandFailed(kExitFailure, error);
    const QString target = backend.describe(catalogue.location);
    std::fputs("barcodes to try:\n", stderr);
    for (const DemoSample &s : samples)
        std::fprintf(stderr, "  %s  %s  %s\n", s.barcode.toUtf8().constData(),
                     s.name.toUtf8().constData(), s.price.toUtf8().constData());
    std::fprintf(stderr, "wrote %lld products to %s\n", static_cast<long long>(products),
                 target.toUtf8().constData());
    return 0;
}

// Works in a fixed order: check the options, import, store a record of the outcome, then report.
// An argument error returns before the import and so leaves no record.
int runImport(const QStringList &args)
{
    QHash<QString, QString> values;
    QStringList flags;
    QStringList positional;
    QString error;
    if (!splitArguments(args,
                        {QStringLiteral("--catalogue"), QStringLiteral("--encoding"),
                         QStringLiteral("--max-shrink")},
                        {QStringLiteral("--replace"), QStringLiteral("--allow-shrink")}, &values,
                        &flags, &positional, &error))
        return commandFailed(kExitUsage, error);
    CatalogueSpec catalogue;
    if (!catalogueArgument(values, &catalogue, &error))
        return commandFailed(kExitUsage, error);
    if (positional.size() != 1)
        return commandFailed(kExitUsage, QStringLiteral("import takes exactly one FILE.csv"));
    ImportOptions options;
    options.replace = flags.contains(QStringLiteral("--replace"));
    options.allowShrink = flags.contains(QStringLiteral("--allow-shrink"));
    // Without --encoding the parser is not called and the default of ImportOptions stands.
    if (values.contains(QStringLiteral("--encoding")) &&
        !parseTextEncoding(values.value(QStringLiteral("--encoding")), &options.encoding))
        return commandFailed(kExitUsage,
                             QStringLiteral("--encoding: \"%1\" is not utf-8, windows-1254 or "
                                            "iso-8859-9")
                                 .arg(values.value(QStringLiteral("--encoding"))));
    if (values.contains(QStringLiteral("--max-shrink"))) {
        qint64 percent = 0;
        if (!parseWholeNumber(QStringLiteral("--max-shrink"),
                              values.value(QStringLiteral("--max-shrink")), 0, 100, &percent,
                              &error))
            return commandFailed(kExitUsage, error);
        // The range 0 to 100 given to the parser means the narrowing to int loses nothing.
        options.maxShrinkPercent = int(percent);
    }
    // Asks whether --max-shrink was given, not what its value is, because a given value may equal
    // the default. "--max-shrink 0" without --replace is therefore refused too.
    if ((options.allowShrink || values.contains(QStringLiteral("--max-shrink"))) &&
        !options.replace)
        return commandFailed(kExitUsage, QStringLiteral("--allow-shrink and --max-shrink go "
                                                        "with --replace only"));
    ImportResult result;
    const CatalogueBackend &backend = *catalogue.backend;
    const bool imported =
        backend.importCsv(catalogue.location, positional[0], options, &result, &error);
    // The record the status page shows, kept for a failure too.
    ImportRecord record;
    // Taken after importCsv has returned, so it is the end of the import, in UTC.
    record.finished = QDateTime::currentDateTimeUtc();
    record.success = imported;
    // A failed import is recorded with zero imported and removed, whatever the result holds by
    // then. Duplicates and warnings are copied in both cases.
    record.imported = imported ? result.imported : 0;
    record.removed = imported ? result.removed : 0;
    record.duplicates = result.duplicates;
    record.warnings = result.warningCount;
    record.error = imported ? QString() : error;
    // Made absolute because a relative name means nothing outside this command's working
    // directory: "prices.csv" given in /srv is recorded as "/srv/prices.csv".
    record.file = QFileInfo(positional[0]).absoluteFilePath();
    // Kept apart from error, which still holds the import's own reason and is reported below after
    // the record has been tried.
    QString recordError;
    // A successful import warns when its record cannot be kept. A failed one
    // says one sentence, its own: its record fails nearly always for the
    // same reason (a database that cannot be reached).
    if (!backend.recordImport(catalogue.location, record, &recordError) && imported)
        std::fprintf(stderr, "warning: %s\n", recordError.toUtf8().constData());
    if (!imported)
        return commandFailed(kExitFailure, error);
    const QString target = backend.describe(catalogue.location);
    for (const QString &warning : result.warnings)
        std::fprintf(stderr, "%s\n", warning.toUtf8().constData());
    // The result may hold fewer warning texts than it counted: with 120 counted and 100 held, this
    // prints "... and 20 more warnings".
    if (result.warningCount > result.warnings.size())
        std::fprintf(stderr, "... and %lld more warnings\n",
                     static_cast<long long>(result.warningCount - result.warnings.size()));
    std::fprintf(stderr, "%s\n", importSummary(result, target).toUtf8().constData());
    return 0;
}

int runRepair(const QStringList &args)
{
    QHash<QString, QString> values;
    QStringList flags;
    QStringList positional;
    QString error;
    if (!splitArguments(args, {QStringLiteral("--catalogue")}, {}, &values, &flags, &positional,
                        &error))
        return commandFailed(kExitUsage, error);
    if (!positional.isEmpty())
        return commandFailed(kExitUsage,
                             QStringLiteral("unexpected argument \"%1\"").arg(positional[0]));
    CatalogueSpec catalogue;
    if (!catalogueArgument(values, &catalogue, &error))
        return commandFailed(kExitUsage, error);
    QString message;
    // One string serves both ways: the reason when the repair fails, and the line printed when it
    // succeeds.
    if (!catalogue.backend->repair(catalogue.location, &message))
        return commandFailed(kExitFailure, message);
    std::fprintf(stderr, "%s\n", message.toUtf8().constData());
    return 0;
}

}  // namespace etikon::server
