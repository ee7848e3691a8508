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

// One demo product. further is empty or one to three further barcodes
// separated by a blank or a comma (stored as obrk2, NULL when empty).
struct DemoProduct
{
    qint64 uid = 0;
    QString barcode;
    QString name;
    QString price;
    QString further;
};

// The demo products in uid order (1, 2, ...): a seeded generator of its own,
// independent of the C library, so every backend and every machine gets the
// same products, and the first products depend only on their uid.
class DemoGenerator
{
public:
    DemoGenerator();
    DemoProduct next();

private:
    quint64 random();
    quint64 below(quint64 n) { return random() % n; }
    QString barcodeFor(quint64 number);
    quint64 m_state;
    quint64 m_extraNumber;
    qint64 m_uid = 0;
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

// Writes the same demo catalogue into the PostgreSQL database of conninfo
// (which holds no password: see checkConninfo). An existing urunler table is
// kept unless overwrite; with overwrite the new table is built beside it and
// takes its place (and its grants) in one short transaction at the end, so a
// server reading it sees the old rows or the new ones, never a mix.
bool writePostgresDemoCatalogue(const QString &conninfo,
                                qint64 products,
                                bool overwrite,
                                QList<DemoSample> *samples,
                                QString *error);

// The EAN-13 check digit for the first twelve digits.
int ean13CheckDigit(QStringView twelveDigits);

}  // namespace etikon::server
