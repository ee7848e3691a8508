#pragma once

// The catalogue tool's work on a PostgreSQL catalogue: import, demo and the
// set-up check. The registry (catalogue/Registry.h) reaches them by the
// scheme "postgresql". Every CONNINFO is checked first (checkConninfo): one
// holding a password is refused.

#include "catalogue/DemoProducts.h"
#include "catalogue/ProductCsv.h"

#include <QList>
#include <QString>

namespace etikon::server {

class CheckReport;

// Loads an import file (ProductReader) into the PostgreSQL database of
// conninfo in one transaction: rows are checked as they are read and sent
// with COPY, uids continuing after the largest one; with options.replace
// the old rows are deleted in that same transaction, and a file that would
// leave too little (shrinkRefusal) is refused before the commit. A bad row
// ends the import with nothing changed. A missing urunler table is created
// with its indexes. The table is analyzed before the commit.
bool importCsvToPostgres(const QString &conninfo,
                         const QString &csvPath,
                         const ImportOptions &options,
                         ImportResult *result,
                         QString *error);

// Writes the demo catalogue (DemoGenerator) into the PostgreSQL database of
// conninfo. An existing urunler table is kept unless overwrite; with
// overwrite the new table is built beside it and takes its place (and its
// grants) in one short transaction at the end, so a server reading it sees
// the old rows or the new ones, never a mix.
bool writePostgresDemoCatalogue(const QString &conninfo,
                                qint64 products,
                                bool overwrite,
                                QList<DemoSample> *samples,
                                QString *error);

// The set-up check's lines for a PostgreSQL catalogue: reachable, urunler
// readable with its search index, how many products, primary or standby;
// then whether the role may read urunler and nothing more.
void checkPostgresCatalogue(const QString &conninfo, CheckReport *report);

}  // namespace etikon::server
