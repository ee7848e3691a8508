/*
 * Turns a "scheme:location" text into a row of a fixed table of function pointers and calls
 * through that row. parseCatalogueSpec does the lookup, and the four helpers that take a spec go
 * through it first, differing only in what they return when it fails. A parsed spec points into
 * the table instead of copying the row, which works because the table lives until the program
 * ends.
 */
#include "catalogue/Registry.h"

#include "catalogue/postgres/PgConnection.h"
#include "catalogue/postgres/PgImportRecord.h"
#include "catalogue/postgres/PgTools.h"
#include "catalogue/postgres/PostgresCatalogue.h"
#include "catalogue/sqlite/SqliteCatalogue.h"
#include "catalogue/sqlite/SqliteTools.h"

namespace etikon::server {

const QList<CatalogueBackend> &catalogueBackends()
{
    // Built on the first call and unchanged afterwards, so pointers to its rows stay valid. The
    // initialisers are positional: they must follow the field order of CatalogueBackend, and a new
    // row must fill the fields in that same order. The lambdas capture nothing, which is what lets
    // them convert to plain function pointers.
    static const QList<CatalogueBackend> backends = {
        {
            QLatin1StringView("sqlite"),
            QLatin1StringView("PATH"),
            QLatin1StringView(),
            [](const QString &, QString *) { return true; },
            [](const QString &location, const CatalogueOptions &options,
               QString *error) -> std::unique_ptr<Catalogue> {
                return SqliteCatalogue::open(location, options, error);
            },
            writeSqliteDemoCatalogue,
            importCsvToSqlite,
            repairSqliteCatalogue,
            [](const QString &location, const ImportRecord &record, QString *error) {
                return writeImportRecordFile(sqliteImportRecordPath(location), record, error);
            },
            sqliteCatalogueFacts,
            checkSqliteCatalogue,
            [](const QString &location) { return location; },
        },
        {
            QLatin1StringView("postgresql"),
            QLatin1StringView("CONNINFO"),
            // Wrapped for the usage text.
            QLatin1StringView("no password in CONNINFO: libpq reads\n"
                              "it from ~/.pgpass or the file PGPASSFILE names"),
            checkConninfo,
            [](const QString &location, const CatalogueOptions &options,
               QString *error) -> std::unique_ptr<Catalogue> {
                return PostgresCatalogue::open(location, options, error);
            },
            writePostgresDemoCatalogue,
            importCsvToPostgres,
            [](const QString &, QString *message) {
                *message = QStringLiteral(
                    "nothing to repair: PostgreSQL rolls back an "
                    "interrupted import by itself");
                return true;
            },
            recordPostgresImport,
            postgresCatalogueFacts,
            checkPostgresCatalogue,
            [](const QString &location) { return QStringLiteral("postgresql:") + location; },
        },
    };
    return backends;
}

QString catalogueForms()
{
    QStringList forms;
    for (const CatalogueBackend &b : catalogueBackends())
        forms.append(b.scheme + u':' + b.locationForm);
    return forms.join(QLatin1String(" or "));
}

bool parseCatalogueSpec(const QString &spec, CatalogueSpec *out, QString *error)
{
    // Only the first colon separates, so the location may contain more of them. "sqlite:/x.db" has
    // its colon at 6, and the location is the text from 7 on. A leading colon (0) and a missing
    // one (-1) both skip the search.
    const qsizetype colon = spec.indexOf(u':');
    if (colon > 0) {
        const QStringView scheme = QStringView(spec).left(colon);
        for (const CatalogueBackend &b : catalogueBackends()) {
            // The scheme must match exactly, including case. The size test refuses "sqlite:",
            // where colon + 1 equals the length and no location is left.
            if (scheme == b.scheme && colon + 1 < spec.size()) {
                out->backend = &b;
                out->location = spec.mid(colon + 1);
                return true;
            }
        }
    }
    *error = QStringLiteral("--catalogue: \"%1\" is not %2").arg(spec, catalogueForms());
    return false;
}

bool checkCatalogueLocation(const QString &spec, QString *error)
{
    CatalogueSpec parsed;
    QString ignored;
    // The parse message is dropped and *error stays untouched when the spec names no backend; the
    // location check runs only after a successful parse, since parsed.backend is null before that.
    return !parseCatalogueSpec(spec, &parsed, &ignored) ||
           parsed.backend->checkLocation(parsed.location, error);
}

CatalogueFacts catalogueFacts(const QString &spec, const std::atomic<bool> *stop)
{
    CatalogueSpec catalogue;
    QString error;
    if (!parseCatalogueSpec(spec, &catalogue, &error))
        return {};
    return catalogue.backend->facts(catalogue.location, stop);
}

QString describeCatalogue(const QString &spec)
{
    CatalogueSpec catalogue;
    QString error;
    if (!parseCatalogueSpec(spec, &catalogue, &error))
        return spec;
    return catalogue.backend->describe(catalogue.location);
}

std::unique_ptr<Catalogue> openCatalogue(const QString &spec,
                                         const CatalogueOptions &options,
                                         QString *error)
{
    CatalogueSpec parsed;
    if (!parseCatalogueSpec(spec, &parsed, error))
        return nullptr;
    return parsed.backend->open(parsed.location, options, error);
}

}  // namespace etikon::server
