#pragma once

// The catalogue tool's work on a SQLite catalogue file: import, demo and the
// set-up check. The registry (catalogue/Registry.h) reaches them by the
// scheme "sqlite".

#include "catalogue/DemoProducts.h"
#include "catalogue/ProductCsv.h"

#include <QList>
#include <QString>

namespace etikon::server {

class CheckReport;

// Loads an import file (see parseProductCsv) into the SQLite catalogue at
// catalogPath, creating the catalogue when the file does not exist. All rows
// go in one transaction; with replace, the old rows are deleted in that same
// transaction. On the first bad row nothing changes and *error says
// "FILE line N: <what is wrong>". Progress goes to standard error for a large
// file when that is a terminal.
bool importCsvToSqlite(const QString &catalogPath,
                       const QString &csvPath,
                       bool replace,
                       ImportResult *result,
                       QString *error);

// Writes a demo catalogue of `products` rows to path: the same file content
// for the same count (DemoGenerator). Refuses an existing file unless
// overwrite. On success fills *samples with a few barcodes a person can try.
bool writeSqliteDemoCatalogue(const QString &path,
                              qint64 products,
                              bool overwrite,
                              QList<DemoSample> *samples,
                              QString *error);

// The set-up check's catalogue line: the file opens read-only, has the
// urunler table and its search index; how many products.
void checkSqliteCatalogue(const QString &path, CheckReport *report);

}  // namespace etikon::server
