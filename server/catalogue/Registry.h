#pragma once

// The catalogue backends by the scheme of a --catalogue value
// ("sqlite:PATH", "postgresql:CONNINFO"): for each, how to check a location,
// open it for serving, write the demo catalogue, import a product file, check
// the set-up, and name the catalogue in the tools' messages.
//
// This is the one place that names a backend. It is a library of its own
// above the backends (it links them privately), so the service and the tools
// that use it see only this table; a third backend is one folder under
// catalogue/ and one row in Registry.cpp.

#include "catalogue/Catalogue.h"
#include "catalogue/DemoProducts.h"
#include "catalogue/ImportRecord.h"
#include "catalogue/ProductCsv.h"

#include <QLatin1StringView>
#include <QList>
#include <QString>

#include <atomic>
#include <memory>

namespace etikon::server {

class CheckReport;

struct CatalogueBackend
{
    // The scheme before the colon, and what follows it in the usage text:
    // "sqlite" and "PATH" make "sqlite:PATH".
    QLatin1StringView scheme;
    QLatin1StringView locationForm;
    // Said after the forms in the usage text; empty for nothing.
    QLatin1StringView usageNote;

    // Checks a location before anything runs (a CONNINFO holding a password
    // is refused). False with one sentence in *error.
    bool (*checkLocation)(const QString &location, QString *error);
    // Opens the catalogue for serving and checks that it can be read. Null
    // with one sentence in *error, such as
    // "cannot open catalogue /x.db: unable to open database file".
    std::unique_ptr<Catalogue> (*open)(const QString &location,
                                       const CatalogueOptions &options,
                                       QString *error);
    // `etikon-server demo`: writes the demo catalogue (DemoGenerator).
    bool (*writeDemo)(const QString &location,
                      qint64 products,
                      bool overwrite,
                      QList<DemoSample> *samples,
                      QString *error);
    // `etikon-server import`: loads a product file (ProductCsv.h).
    bool (*importCsv)(const QString &location,
                      const QString &csvPath,
                      const ImportOptions &options,
                      ImportResult *result,
                      QString *error);
    // `etikon-server repair`: puts right what a crash or power cut left
    // (SQLite: rolls back a hot journal). False with one sentence in
    // *message; true with what was done.
    bool (*repair)(const QString &location, QString *message);
    // Keeps the record of an import run (successful or not) where facts()
    // finds it. False with one sentence in *error.
    bool (*recordImport)(const QString &location, const ImportRecord &record, QString *error);
    // The product count, the catalogue's age and the last import's record.
    // Reads the catalogue (a count of its rows): call it from a worker, not
    // for every request. Gives up soon after *stop becomes true (stop may be
    // null).
    CatalogueFacts (*facts)(const QString &location, const std::atomic<bool> *stop);
    // `etikon-server check`: the catalogue's lines of the set-up check.
    void (*checkSetup)(const QString &location, CheckReport *report);
    // The catalogue as the tools' last line names it ("/srv/prices.db",
    // "postgresql:dbname=etikon").
    QString (*describe)(const QString &location);
};

// Every backend, in the order the usage text lists them.
const QList<CatalogueBackend> &catalogueBackends();

// "sqlite:PATH or postgresql:CONNINFO": the forms of a --catalogue value.
QString catalogueForms();

// A --catalogue value taken apart.
struct CatalogueSpec
{
    const CatalogueBackend *backend = nullptr;
    QString location;  // the PATH or CONNINFO after the colon
};

// Reads "scheme:location". False when the value names no backend or no
// location, with "--catalogue: \"VALUE\" is not sqlite:PATH or
// postgresql:CONNINFO" in *error.
bool parseCatalogueSpec(const QString &spec, CatalogueSpec *out, QString *error);

// The location check of the backend a --catalogue value names. A value that
// names no backend passes here: opening it says what is wrong.
bool checkCatalogueLocation(const QString &spec, QString *error);

// The facts of the catalogue a --catalogue value names (the backend's
// facts()); products -1 and nothing else when it names no backend.
CatalogueFacts catalogueFacts(const QString &spec, const std::atomic<bool> *stop = nullptr);

// The catalogue a --catalogue value names as the tools' messages name it
// (the backend's describe()); the value itself when it names no backend.
QString describeCatalogue(const QString &spec);

// Opens the catalogue a --catalogue value names (parseCatalogueSpec, then the
// backend's open). On failure returns null with one sentence in *error.
std::unique_ptr<Catalogue> openCatalogue(const QString &spec,
                                         const CatalogueOptions &options,
                                         QString *error);

}  // namespace etikon::server
