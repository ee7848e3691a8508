/*
 * Holds the sample products that tests put into a catalogue, and a helper that replaces a file's
 * content or throws.
 */
#include "TestData.h"

#include <QFile>

#include <stdexcept>

namespace etikon::test {

// Prices are text. The largest, 922337203685477.5807, is the highest signed 64-bit integer,
// 9223372036854775807, counted in ten-thousandths.
const QList<Product> kProducts = {
    {kBarcode, QStringLiteral("Sütaş Yağlı Süt 1 L"), QStringLiteral("12.5"), std::nullopt},
    {QStringLiteral("8690000000017"), QStringLiteral("Çaykur Rize Çayı 500 g"),
     QStringLiteral("0.0001"), QStringLiteral("8690000000024 8690000000031")},
    {QStringLiteral("8690000000048"), QStringLiteral("İade kuponu"), QStringLiteral("-3.25"),
     std::nullopt},
    {QStringLiteral("8690000000055"), QStringLiteral("Şişe depozitosu"),
     QStringLiteral("922337203685477.5807"), std::nullopt},
    {QStringLiteral("8690000000062"), QString(), std::nullopt, std::nullopt},
};

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // A write of fewer bytes than asked for counts as a failure too.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        throw std::runtime_error(
            QStringLiteral("cannot write %1: %2").arg(path, f.errorString()).toStdString());
}

}  // namespace etikon::test
