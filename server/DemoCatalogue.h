#pragma once

#include <QList>
#include <QString>

namespace etikon::server {

struct DemoSample
{
    QString barcode;
    QString name;
    QString price;
};

// Writes a demo catalogue of `products` rows to path: the same file content
// for the same count (a seeded generator of its own, independent of the C
// library). Refuses an existing file unless overwrite. On success fills
// *samples with a few barcodes a person can try.
bool writeDemoCatalogue(const QString &path,
                        qint64 products,
                        bool overwrite,
                        QList<DemoSample> *samples,
                        QString *error);

// The EAN-13 check digit for the first twelve digits.
int ean13CheckDigit(QStringView twelveDigits);

}  // namespace etikon::server
