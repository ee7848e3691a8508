#pragma once

// The demo catalogue's products (etikon-server demo), backend-neutral: the
// same products, in the same order, whichever backend writes them.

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

// Collects the samples the tool prints: the first, last and quartile
// products, as a backend writes them.
class DemoSampler
{
public:
    DemoSampler(qint64 products, QList<DemoSample> *samples);
    void offer(const DemoProduct &p);

private:
    qint64 m_uids[5];
    QList<DemoSample> *m_samples;
};

// The EAN-13 check digit for the first twelve digits.
int ean13CheckDigit(QStringView twelveDigits);

}  // namespace etikon::server
