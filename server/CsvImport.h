#pragma once

#include <QString>

namespace etikon::server {

struct ImportResult
{
    qint64 imported = 0;
    qint64 removed = 0;
};

// Loads a UTF-8, ';'-separated CSV whose first line is exactly
// "ubarkod;uad;usonsatfiy;obrk2" into the SQLite catalogue at catalogPath,
// creating the catalogue when the file does not exist. All rows go in one
// transaction; with replace, the old rows are deleted in that same
// transaction. On the first bad row nothing changes and *error says
// "FILE line N: <what is wrong>".
bool importCsv(const QString &catalogPath,
               const QString &csvPath,
               bool replace,
               ImportResult *result,
               QString *error);

// The same for the PostgreSQL database of conninfo (which holds no password:
// see checkConninfo): the whole file is checked first, then all rows go in
// one transaction (COPY), uids continuing after the largest one; with replace
// the old rows are deleted in that same transaction. A missing urunler table
// is created with its indexes. The table is analyzed before the commit.
bool importCsvToPostgres(const QString &conninfo,
                         const QString &csvPath,
                         bool replace,
                         ImportResult *result,
                         QString *error);

}  // namespace etikon::server
