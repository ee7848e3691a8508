#pragma once

// Data the server tests share: the barcode and the terminal's lookup text
// most of them look up, a small catalogue whose rows cover the typing rules
// (a price with four decimals, a negative one, the largest, none), and
// writing a file of the test's own.

#include "TestServer.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace etikon::test {

// The barcode of the first product of kProducts.
inline const QString kBarcode = QStringLiteral("8690504012345");

// The terminal's lookup of kBarcode, spelled out as a terminal sends it.
inline const QString kLookup = QStringLiteral(
    "Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '8690504012345' or obrk2 like "
    "'%8690504012345%'");

// Five products: kBarcode at 12.5, one with two further barcodes at
// 0.0001, a negative price, the largest price and a row without price or
// name.
extern const QList<Product> kProducts;

// Writes bytes to path, replacing the file; throws std::runtime_error when
// the file cannot be written (GoogleTest reports it as the test's failure).
void writeBytes(const QString &path, const QByteArray &bytes);

}  // namespace etikon::test
