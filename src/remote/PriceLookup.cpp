/*
 * Runs one lookup on a connection of its own and copies the rows out before that connection goes
 * away. Connection, provider and dataset are declared in this order because each later one points
 * to the one before. An empty list means that no product matched.
 */
#include "PriceLookup.h"

#include "ClientDataSet.h"
#include "DSProviderConnection.h"
#include "LookupCommand.h"
#include "RemoteError.h"
#include "SQLConnection.h"

#include <QCoreApplication>

namespace etikon::remote {

QString PriceLine::toText() const
{
    return barcode + u'\t' + name + u'\t' + (price ? price->toString() : QString());
}

void checkLookupResult(const ClientDataSet &cds)
{
    // No rows with 3 columns passes as "not found", no rows with 4 is refused, and two rows with 4
    // pass with the extra column ignored.
    const int columns = cds.fieldCount();
    if (columns < 3 || (cds.recordCount() == 0 && columns != 3))
        throw RemoteError(QStringLiteral("protocol"),
                          QCoreApplication::translate("etikon::remote::PriceLookup",
                                                      "the lookup's result has %1 columns instead "
                                                      "of barcode, name and price")
                              .arg(columns));
}

QList<PriceLine> lookUpPrices(const ClientConfig &config,
                              const QString &host,
                              const QString &barcode)
{
    SQLConnection connection(config);
    // Must run before the dataset opens, since the connection reads its address from these
    // parameters at that moment.
    for (QString &entry : connection.params())
        if (entry.section(u'=', 0, 0).compare(QLatin1String("HostName"), Qt::CaseInsensitive) == 0)
            entry = QStringLiteral("HostName=") + host;
    DSProviderConnection provider(&connection);
    ClientDataSet cds;
    cds.setRemoteServer(&provider);
    cds.setCommandText(lookupCommandText(barcode));
    cds.open();
    checkLookupResult(cds);
    QList<PriceLine> lines;
    // The null test comes first because asCurrency() reads a null as 0, which would show a missing
    // price as a real one.
    for (cds.first(); !cds.eof(); cds.next())
        lines.append({cds.asString(0), cds.asString(1),
                      cds.isNull(2) ? std::nullopt : std::optional(cds.asCurrency(2))});
    return lines;
}

}  // namespace etikon::remote
