#pragma once

#include "ClientConfig.h"
#include "Currency.h"

#include <QList>
#include <QString>

#include <optional>

namespace etikon::remote {

class ClientDataSet;

// One product as the lookup shows it: the first three columns of a row.
struct PriceLine
{
    QString barcode;
    QString name;
    std::optional<protocol::Currency> price;  // nothing for a null price

    // "barcode<TAB>name<TAB>price", the price in its exact four-decimal form
    // and empty when null.
    QString toText() const;
};

// Throws RemoteError (code "protocol") unless the open dataset holds what a
// lookup answers with: the barcode, name and price columns first, and, when
// no row came back, exactly those three (only then is it "not found": a
// reply of no rows and other columns answered something else).
void checkLookupResult(const ClientDataSet &cds);

// Looks a barcode up through the same stack as the window: a connection built
// from the design-time parameters with HostName set to host, a provider
// connection and a client dataset opened with lookupCommandText(barcode).
// Returns the rows in the server's order. Throws RemoteError.
QList<PriceLine> lookUpPrices(const ClientConfig &config,
                              const QString &host,
                              const QString &barcode);

}  // namespace etikon::remote
