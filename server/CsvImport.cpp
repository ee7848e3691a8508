#include "CsvImport.h"
namespace etikon::server {
bool importCsv(const QString &, const QString &, bool, ImportResult *, QString *error)
{
    *error = QStringLiteral("not yet");
    return false;
}
}  // namespace etikon::server
