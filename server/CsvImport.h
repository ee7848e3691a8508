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

}  // namespace etikon::server
