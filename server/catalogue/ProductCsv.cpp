#include "catalogue/ProductCsv.h"

#include "Currency.h"

#include <QFile>
#include <QHash>
#include <QStringDecoder>

namespace etikon::server {

namespace {

const QByteArray kHeader = QByteArrayLiteral("ubarkod;uad;usonsatfiy;obrk2");
constexpr int kColumns = 4;

struct Record
{
    int line = 0;  // where the record starts
    QList<QByteArray> fields;
};

// Splits ';'-separated records with RFC 4180 quoting: a field in double
// quotes may hold ';', line breaks and doubled quotes. Works on bytes: every
// character that matters is ASCII, so UTF-8 text passes through untouched.
// Blank lines are skipped. Returns false with *error ("line N: ...") on a
// quoting error.
bool splitRecords(QByteArrayView data, QList<Record> *records, QString *error)
{
    const qsizetype n = data.size();
    qsizetype pos = 0;
    int line = 1;
    while (pos < n) {
        Record record;
        record.line = line;
        if (data[pos] == '\n' || (data[pos] == '\r' && pos + 1 < n && data[pos + 1] == '\n')) {
            pos += data[pos] == '\r' ? 2 : 1;
            ++line;
            continue;
        }
        while (true) {
            QByteArray field;
            if (pos < n && data[pos] == '"') {
                ++pos;
                while (true) {
                    if (pos >= n) {
                        *error = QStringLiteral("line %1: a quoted field is not closed")
                                     .arg(record.line);
                        return false;
                    }
                    const char ch = data[pos];
                    if (ch == '"') {
                        if (pos + 1 < n && data[pos + 1] == '"') {
                            field += '"';
                            pos += 2;
                            continue;
                        }
                        ++pos;
                        break;
                    }
                    if (ch == '\n')
                        ++line;
                    field += ch;
                    ++pos;
                }
                if (pos < n && data[pos] != ';' && data[pos] != '\n' &&
                    !(data[pos] == '\r' && pos + 1 < n && data[pos + 1] == '\n')) {
                    *error = QStringLiteral("line %1: text after the closing quote of a field")
                                 .arg(line);
                    return false;
                }
            } else {
                const qsizetype start = pos;
                while (pos < n && data[pos] != ';' && data[pos] != '\n' &&
                       !(data[pos] == '\r' && pos + 1 < n && data[pos + 1] == '\n'))
                    ++pos;
                field = data.sliced(start, pos - start).toByteArray();
            }
            record.fields.append(field);
            if (pos < n && data[pos] == ';') {
                ++pos;
                continue;
            }
            if (pos < n) {  // end of line
                pos += data[pos] == '\r' ? 2 : 1;
                ++line;
            }
            break;
        }
        records->append(record);
    }
    return true;
}

// Decodes one field. A file found valid UTF-8 as a whole (utf8Checked) needs
// no check per field.
bool decodeUtf8(const QByteArray &bytes, bool utf8Checked, QString *out)
{
    if (utf8Checked) {
        *out = QString::fromUtf8(bytes);
        return true;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    *out = decoder.decode(bytes);
    return !decoder.hasError();
}

bool isValidUtf8(QByteArrayView data)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoding happens when the result becomes a QString.
    const QString text = decoder.decode(data);
    return !decoder.hasError();
}

// A price field as stored: "12,50" becomes "12.50". decimalMark is the mark
// the file's earlier prices used (0 before the first one) and is set by the
// first price that has one. On refusal returns false with *why.
bool normalisePrice(const QString &text,
                    char *decimalMark,
                    int *markLine,
                    int line,
                    QString *out,
                    QString *why)
{
    const qsizetype points = text.count(u'.');
    const qsizetype commas = text.count(u',');
    if (points + commas > 1) {
        *why = QStringLiteral(
                   "usonsatfiy \"%1\" has digit grouping; export prices without "
                   "thousands separators, e.g. 1234,50 or 1234.50")
                   .arg(text);
        return false;
    }
    QString price = text;
    if (commas == 1)
        price.replace(u',', u'.');
    if (!protocol::Currency::parse(price)) {
        *why = QStringLiteral("usonsatfiy \"%1\" is not a price such as 12.50 or 12,50").arg(text);
        return false;
    }
    if (points + commas == 1) {
        const char mark = commas ? ',' : '.';
        if (*decimalMark == 0) {
            *decimalMark = mark;
            *markLine = line;
        } else if (mark != *decimalMark) {
            // "1.234" in a file of decimal commas is most likely 1234 with a
            // grouping point: refused rather than read as 1.234.
            *why =
                QStringLiteral(
                    "usonsatfiy \"%1\" has a decimal %2 but line %3 has a decimal "
                    "%4; export every price with the same decimal mark and no "
                    "thousands separators")
                    .arg(text, mark == ',' ? QStringLiteral("comma") : QStringLiteral("point"))
                    .arg(*markLine)
                    .arg(*decimalMark == ',' ? QStringLiteral("comma") : QStringLiteral("point"));
            return false;
        }
    }
    *out = price;
    return true;
}

}  // namespace

bool readProductFile(const QString &csvPath, ProductCsv *csv, QString *error)
{
    QFile file(csvPath);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(csvPath, file.errorString());
        return false;
    }
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read %1: %2").arg(csvPath, file.errorString());
        return false;
    }
    return parseProductCsv(data, csvPath, csv, error);
}

bool parseProductCsv(QByteArrayView data, const QString &source, ProductCsv *out, QString *error)
{
    *out = ProductCsv();
    // Spreadsheet programs often start UTF-8 files with a byte order mark.
    if (data.startsWith("\xEF\xBB\xBF"))
        data = data.sliced(3);
    QList<Record> records;
    QString why;
    if (!splitRecords(data, &records, &why)) {
        *error = QStringLiteral("%1 %2").arg(source, why);
        return false;
    }
    const auto bad = [&](int line, const QString &what) {
        *error = QStringLiteral("%1 line %2: %3").arg(source).arg(line).arg(what);
        return false;
    };
    if (records.isEmpty() || records[0].line != 1 || records[0].fields.join(';') != kHeader)
        return bad(
            1,
            QStringLiteral("the first line must be exactly %1").arg(QString::fromLatin1(kHeader)));
    // A file that is not valid UTF-8 is checked field by field, so that the
    // message names the line.
    const bool utf8Checked = isValidUtf8(data);
    out->rows.reserve(records.size() - 1);
    QHash<QString, int> firstLine;  // main barcode -> the line that has it first
    firstLine.reserve(records.size());
    char decimalMark = 0;
    int markLine = 0;
    for (qsizetype r = 1; r < records.size(); ++r) {
        const Record &record = records[r];
        if (record.fields.size() != kColumns)
            return bad(record.line, QStringLiteral("expected %1 fields separated by ';', found %2")
                                        .arg(kColumns)
                                        .arg(record.fields.size()));
        QString values[kColumns];
        for (int i = 0; i < kColumns; ++i)
            if (!decodeUtf8(record.fields[i], utf8Checked, &values[i]))
                return bad(record.line, QStringLiteral("the text is not valid UTF-8"));
        CsvProduct row;
        row.line = record.line;
        row.ubarkod = values[0];
        row.uad = values[1];
        if (row.ubarkod.isEmpty())
            return bad(record.line, QStringLiteral("ubarkod is empty"));
        if (!values[2].isEmpty()) {
            QString price;
            if (!normalisePrice(values[2], &decimalMark, &markLine, record.line, &price, &why))
                return bad(record.line, why);
            row.usonsatfiy = price;
        }
        if (!values[3].isEmpty())
            row.obrk2 = values[3];
        const auto seen = firstLine.constFind(row.ubarkod);
        if (seen == firstLine.constEnd()) {
            firstLine.insert(row.ubarkod, record.line);
        } else {
            ++out->duplicates;
            out->warnings.append(
                QStringLiteral("%1 line %2: warning: ubarkod \"%3\" is on line %4 too; both rows "
                               "are imported and a scan shows line %4's product")
                    .arg(source)
                    .arg(record.line)
                    .arg(row.ubarkod)
                    .arg(*seen));
        }
        out->rows.append(std::move(row));
    }
    return true;
}

QString importSummary(const ImportResult &result, const QString &target)
{
    QString line = QStringLiteral("imported %1 products into %2 (%3 removed")
                       .arg(result.imported)
                       .arg(target)
                       .arg(result.removed);
    if (result.duplicates > 0)
        line += QStringLiteral(", %1 duplicate main barcode%2")
                    .arg(result.duplicates)
                    .arg(result.duplicates == 1 ? QString() : QStringLiteral("s"));
    return line + u')';
}

}  // namespace etikon::server
