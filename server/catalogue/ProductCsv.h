#pragma once

// The product import file (etikon-server import): reading and checking it,
// backend-neutral; each backend loads the checked rows its own way.

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace etikon::server {

// One product row of an import file.
struct CsvProduct
{
    int line = 0;  // where the record starts in the file
    QString ubarkod;
    QString uad;
    std::optional<QString> usonsatfiy;  // a plain decimal with a point ("12.50")
    std::optional<QString> obrk2;
};

// A whole import file, checked.
struct ProductCsv
{
    QList<CsvProduct> rows;
    // One sentence per row whose main barcode an earlier row has already,
    // naming both lines; such rows are imported all the same.
    QStringList warnings;
    qint64 duplicates = 0;
};

// Parses the bytes of an import file: UTF-8 (a leading byte order mark is
// skipped), ';'-separated with RFC 4180 quoting, first line exactly
// "ubarkod;uad;usonsatfiy;obrk2", LF or CRLF line ends, blank lines skipped.
// A price is a plain decimal with a point or, as ';'-separated exports in
// Turkish write it, with a decimal comma ("12,50", stored as "12.50"); one
// file uses one decimal mark. Digit grouping ("1.234,50") is refused.
// source names the file in messages. On the first bad row returns false with
// "SOURCE line N: <what is wrong>" in *error.
bool parseProductCsv(QByteArrayView data, const QString &source, ProductCsv *out, QString *error);

struct ImportResult
{
    qint64 imported = 0;
    qint64 removed = 0;
    qint64 duplicates = 0;
    QStringList warnings;  // see ProductCsv
};

// Reads the whole import file at csvPath and parses it (parseProductCsv),
// before any catalogue is touched. False with one sentence in *error.
bool readProductFile(const QString &csvPath, ProductCsv *csv, QString *error);

// The line the tool ends with: "imported N products into TARGET (M removed,
// D duplicate main barcodes)".
QString importSummary(const ImportResult &result, const QString &target);

}  // namespace etikon::server
