/*
 * Splits a catalogue spec at its first colon and opens the SQLite or PostgreSQL backend that the
 * scheme names, handing it the rest as location.
 */
#include "Catalogue.h"

#include "PostgresCatalogue.h"
#include "SqliteCatalogue.h"

namespace etikon::server {

bool parseCatalogueSpec(const QString &spec, QString *scheme, QString *location)
{
    // Later colons stay in the location: "sqlite:C:/a.db" gives "C:/a.db".
    const qsizetype colon = spec.indexOf(u':');
    if (colon <= 0)
        return false;
    const QString s = spec.left(colon);
    if (s != QLatin1String("sqlite") && s != QLatin1String("postgresql"))
        return false;
    *scheme = s;
    *location = spec.mid(colon + 1);
    // For "sqlite:" both outputs are already set when this returns false.
    return !location->isEmpty();
}

std::unique_ptr<Catalogue> openCatalogue(const QString &spec,
                                         const CatalogueOptions &options,
                                         QString *error)
{
    QString scheme;
    QString location;
    if (!parseCatalogueSpec(spec, &scheme, &location)) {
        *error = QStringLiteral("--catalogue: \"%1\" is not sqlite:PATH or postgresql:CONNINFO")
                     .arg(spec);
        return nullptr;
    }
    if (scheme == QLatin1String("sqlite"))
        return SqliteCatalogue::open(location, options, error);
    // Only "postgresql" can reach here; a scheme newly accepted by parseCatalogueSpec needs its
    // own branch above.
    return PostgresCatalogue::open(location, options, error);
}

}  // namespace etikon::server
