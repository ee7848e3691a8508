#include "DemoCatalogue.h"
namespace etikon::server {
bool writeDemoCatalogue(const QString &, qint64, bool, QList<DemoSample> *, QString *error)
{
    *error = QStringLiteral("not yet");
    return false;
}
int ean13CheckDigit(QStringView)
{
    return 0;
}
}  // namespace etikon::server
