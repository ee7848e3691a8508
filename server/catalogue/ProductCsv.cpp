/*
 * Reads a product CSV record by record, from a mapped file or from bytes in memory, and words the
 * messages of an import. open() or openData() leads to start(), which checks the header, settles
 * the separator and tests the encoding; each next() then splits one record, decodes its fields and
 * checks barcode and price. Position, line number, decimal mark and warnings live in the reader,
 * so what one row is allowed can depend on the rows before it. next() returns false both at the
 * end and on an error, and only an error sets the text.
 */
#include "catalogue/ProductCsv.h"

#include "Currency.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <cmath>

#include <sys/mman.h>
#include <unistd.h>

namespace etikon::server {

namespace {

// start() makes the other separators' headers from this one by replacing the semicolons.
const QByteArray kHeader = QByteArrayLiteral("ubarkod;uad;usonsatfiy;obrk2");
constexpr int kColumns = 4;
// How much of a mapped file is read before its pages are given back.
constexpr qsizetype kDropEvery = 8 << 20;
// In the order of the header, since columnName() and the error messages rely on the index.
const char *const kColumnNames[kColumns] = {"ubarkod", "uad", "usonsatfiy", "obrk2"};

// Takes an index from 0 but shows it from 1, as a spreadsheet user counts: 2 gives "column 3
// (usonsatfiy)".
QString columnName(int column)
{
    return QStringLiteral("column %1 (%2)")
        .arg(column + 1)
        .arg(QLatin1String(kColumnNames[column]));
}

// A carriage return without a line feed after it is not a line end and stays in the field. pos
// must lie within data.
bool isLineEnd(QByteArrayView data, qsizetype pos)
{
    return data[pos] == '\n' ||
           (data[pos] == '\r' && pos + 1 < data.size() && data[pos + 1] == '\n');
}

// Stateless, because each field is decoded on its own: a character cut off at the end of a field
// is then an error instead of being held back for the next call.
QStringDecoder decoderFor(TextEncoding encoding)
{
    switch (encoding) {
        case TextEncoding::Windows1254:
            return QStringDecoder("windows-1254", QStringDecoder::Flag::Stateless);
        case TextEncoding::Iso8859_9:
            return QStringDecoder("ISO-8859-9", QStringDecoder::Flag::Stateless);
        case TextEncoding::Utf8:
            break;
    }
    return QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
}

// Gives back the pages of a mapped file below upTo, which have been read:
// what the process holds of the file stays one window, not the whole file.
void dropMappedPages(QByteArrayView mapped, qsizetype upTo)
{
    static const qsizetype page = ::sysconf(_SC_PAGESIZE);
    // Rounded down to whole pages, so the page still being read is kept: with 4096-byte pages,
    // 10000 gives 8192. Dropped pages are read from the file again if touched.
    const qsizetype length = upTo / page * page;
    if (length > 0)
        ::madvise(const_cast<char *>(mapped.data()), size_t(length), MADV_DONTNEED);
}

// Whether the whole of data is valid UTF-8, decoded a piece at a time (each
// ending at a line end, so no character is cut) and no copy of the file made.
bool isValidUtf8(QByteArrayView data, bool mapped)
{
    constexpr qsizetype kPiece = 1 << 20;
    QList<QChar> buffer;
    qsizetype at = 0;
    while (at < data.size()) {
        qsizetype end = qMin(at + kPiece, data.size());
        if (end < data.size()) {
            const qsizetype newline = data.sliced(at, end - at).lastIndexOf('\n');
            if (newline >= 0)
                end = at + newline + 1;
        }
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // UTF-8 decodes to at most one UTF-16 unit per byte, so this size is enough for any piece.
        buffer.resize(end - at + 1);
        decoder.appendToBuffer(buffer.data(), data.sliced(at, end - at));
        if (decoder.hasError())
            return false;
        at = end;
        // Only for a mapping: on ordinary memory the same call could throw the contents away, as
        // there is no file to read them from again.
        if (mapped)
            dropMappedPages(data, at);
    }
    return true;
}

// A barcode a spreadsheet wrote as a number in scientific notation:
// "8,69E+12", "8.69e12", "8E+12".
bool isScientific(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[+-]?[0-9]+([.,][0-9]*)?[eE][+-]?[0-9]+$"));
    return pattern.match(text).hasMatch();
}

// Accepts only 0 to 9, not the digits of other scripts. Empty text gives true, so the caller must
// rule it out first.
bool allDigits(const QString &text)
{
    for (const QChar ch : text)
        if (ch < u'0' || ch > u'9')
            return false;
    return true;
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
    // One mark at most: "1.234,50" has two and is refused, because dropping the wrong one would
    // change the price.
    if (points + commas > 1) {
        *why = QStringLiteral(
                   "usonsatfiy \"%1\" has digit grouping; export prices without "
                   "thousands separators, e.g. 1234,50 or 1234.50")
                   .arg(text);
        return false;
    }
    QString price = text;
    // The comma is replaced before parsing, so the price handed on has a point whichever mark the
    // file uses.
    if (commas == 1)
        price.replace(u',', u'.');
    if (!protocol::Currency::parse(price)) {
        *why = QStringLiteral("usonsatfiy \"%1\" is not a price such as 12.50 or 12,50").arg(text);
        return false;
    }
    // A price without a mark, such as "12", fits either style; it neither sets the mark nor is
    // checked against it.
    if (points + commas == 1) {
        const char mark = commas ? ',' : '.';
        // The line is kept along with the mark, so that a later clash can name both places.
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

// Case is ignored. An unknown name returns false and leaves *out as it was.
bool parseTextEncoding(const QString &name, TextEncoding *out)
{
    const QString n = name.toLower();
    if (n == QLatin1String("utf-8") || n == QLatin1String("utf8"))
        *out = TextEncoding::Utf8;
    else if (n == QLatin1String("windows-1254") || n == QLatin1String("cp1254"))
        *out = TextEncoding::Windows1254;
    else if (n == QLatin1String("iso-8859-9") || n == QLatin1String("latin5"))
        *out = TextEncoding::Iso8859_9;
    else
        return false;
    return true;
}

// Gives back names that parseTextEncoding() accepts.
QString textEncodingName(TextEncoding encoding)
{
    switch (encoding) {
        case TextEncoding::Windows1254:
            return QStringLiteral("windows-1254");
        case TextEncoding::Iso8859_9:
            return QStringLiteral("iso-8859-9");
        case TextEncoding::Utf8:
            break;
    }
    return QStringLiteral("utf-8");
}

ProductReader::ProductReader(TextEncoding encoding) : m_encoding(encoding) {}

bool ProductReader::open(const QString &path, QString *error)
{
    m_source = path;
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, m_file.errorString());
        return false;
    }
    // An empty file cannot be mapped; m_data then stays empty and start() refuses it for its
    // missing header.
    if (m_file.size() > 0) {
        // Mapped, not read: the pages are the file's own, given back to
        // the system as it needs them.
        const uchar *mapped = m_file.map(0, m_file.size());
        if (!mapped) {
            *error = QStringLiteral("cannot read %1: %2").arg(path, m_file.errorString());
            return false;
        }
        // Only a view: the mapping belongs to m_file and ends with it.
        m_data = QByteArrayView(reinterpret_cast<const char *>(mapped), m_file.size());
    }
    return start(error);
}

bool ProductReader::openData(const QByteArray &data, const QString &source, QString *error)
{
    m_source = source;
    // The reader keeps its own hold on the bytes that m_data points into. A non-empty m_owned also
    // tells later steps that the data is not mapped, so no pages may be dropped.
    m_owned = data;
    m_data = m_owned;
    return start(error);
}

void ProductReader::warn(const QString &warning)
{
    // The count goes on after the list is full, so it can be larger than the number of listed
    // warnings.
    ++m_warningCount;
    if (m_warnings.size() < kMaxListedWarnings)
        m_warnings.append(warning);
}

QString ProductReader::encodingAdvice(const QByteArray &) const
{
    // Both Turkish 8-bit sets hold the Turkish letters at the same places; a
    // Turkish spreadsheet on Windows saves its plain "CSV" in Windows-1254.
    return QStringLiteral(
        "; it is most likely Windows-1254, which a Turkish spreadsheet on Windows writes for "
        "plain \"CSV\": import it again with --encoding windows-1254 (or save it as \"CSV "
        "UTF-8\")");
}

bool ProductReader::start(QString *error)
{
    // Spreadsheet programs often start UTF-8 files with a byte order mark.
    if (m_data.startsWith("\xEF\xBB\xBF"))
        m_pos = 3;
    const auto refuse = [&](const QString &what) {
        *error = QStringLiteral("%1 line 1: %2").arg(m_source, what);
        return false;
    };
    qsizetype end = m_pos;
    while (end < m_data.size() && m_data[end] != '\n')
        ++end;
    QByteArrayView first = m_data.sliced(m_pos, end - m_pos);
    // Takes off the carriage return of a Windows line end, which would otherwise spoil the exact
    // comparison.
    if (first.endsWith('\r'))
        first.chop(1);
    bool found = false;
    // Tabs and bars are recognised only to give a clearer refusal; semicolon and comma are the
    // separators read.
    for (const char separator : {';', ',', '\t', '|'}) {
        QByteArray header = kHeader;
        header.replace(';', separator);
        if (first != header)
            continue;
        if (separator != ';' && separator != ',')
            return refuse(
                QStringLiteral("the first line is separated by %1; export the file with ';' "
                               "(or ',') between the fields")
                    .arg(separator == '\t' ? QStringLiteral("tabs") : QStringLiteral("'|'")));
        m_separator = separator;
        found = true;
    }
    if (!found) {
        QString what =
            QStringLiteral("the first line must be exactly %1").arg(QString::fromLatin1(kHeader));
        // A near miss gets a hint: "Ubarkod; Uad; Usonsatfiy; Obrk2" equals the header once
        // lowered and stripped of blanks. It is still refused.
        if (first.toByteArray().toLower().replace(' ', "").replace(',', ';') == kHeader)
            what += QStringLiteral(" (the names in lower case, with no blanks)");
        return refuse(what);
    }
    // Moves to the first record. A header without a line end leaves the position at the end, so
    // the first next() reports no rows.
    m_pos = end < m_data.size() ? end + 1 : end;
    m_line = 2;
    m_lastLine = 1;
    // One check of the whole data lets decode() skip error handling field by field. A failure is
    // not reported here: next() then finds the bad field and can name its line and column.
    m_utf8Checked = m_encoding == TextEncoding::Utf8 && isValidUtf8(m_data, m_owned.isEmpty());
    return true;
}

// Splits one record with RFC 4180 quoting: a field in double quotes may hold
// the separator, line breaks and doubled quotes. Works on bytes: every
// character that matters is ASCII in each encoding read. Blank lines are
// skipped. False at the end of the data (*why empty) or on a quoting error.
bool ProductReader::nextRecord(Record *record, QString *why)
{
    const QByteArrayView data = m_data;
    const qsizetype n = data.size();
    // References to the members, so each step below moves the reader itself.
    qsizetype &pos = m_pos;
    int &line = m_line;
    // Skipped blank lines still count, which keeps the line numbers in messages equal to those of
    // an editor.
    while (pos < n && isLineEnd(data, pos)) {
        pos += data[pos] == '\r' ? 2 : 1;
        ++line;
    }
    // *why is left empty, which tells the caller that this is the normal end.
    if (pos >= n)
        return false;
    // The line where the record starts; m_line runs ahead when a quoted field holds line breaks.
    record->line = line;
    record->fields.clear();
    record->terminated = true;
    while (true) {
        QByteArray field;
        // Quoting counts only when the quote is the field's first byte; in an unquoted field such
        // as 5" a quote is ordinary text.
        if (data[pos] == '"') {
            ++pos;
            while (true) {
                if (pos >= n) {
                    *why = QStringLiteral(
                               "line %1: a quoted field is not closed (the file ends "
                               "inside it)")
                               .arg(record->line);
                    return false;
                }
                const char ch = data[pos];
                if (ch == '"') {
                    // A doubled quote stands for one: "a ""b""" gives a "b".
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
            // Only a separator, a line end or the end of the data may follow. The qMin keeps the
            // column name in range when a record has more than four fields.
            if (pos < n && data[pos] != m_separator && !isLineEnd(data, pos)) {
                *why = QStringLiteral("line %1: text after the closing quote of a field in %2")
                           .arg(line)
                           .arg(columnName(qMin<int>(record->fields.size(), kColumns - 1)));
                return false;
            }
        } else {
            const qsizetype from = pos;
            while (pos < n && data[pos] != m_separator && !isLineEnd(data, pos))
                ++pos;
            field = data.sliced(from, pos - from).toByteArray();
        }
        record->fields.append(field);
        if (pos < n && data[pos] == m_separator) {
            ++pos;
            if (pos < n)
                continue;
            // A separator as the file's last byte: one more, empty field.
            record->fields.append(QByteArray());
            record->terminated = false;
            break;
        }
        if (pos < n) {  // end of line
            pos += data[pos] == '\r' ? 2 : 1;
            ++line;
        } else {
            // The data ended without a line end, which may mean the file was cut off; next()
            // decides what follows from that.
            record->terminated = false;
        }
        break;
    }
    return true;
}

bool ProductReader::decode(const QByteArray &bytes, QString *out) const
{
    // fromUtf8() replaces bad bytes without reporting them, so it is used only after the whole
    // data has passed the check.
    if (m_utf8Checked) {
        *out = QString::fromUtf8(bytes);
        return true;
    }
    QStringDecoder decoder = decoderFor(m_encoding);
    *out = decoder.decode(bytes);
    return !decoder.hasError();
}

bool ProductReader::next(CsvProduct *row, QString *error)
{
    Record record;
    QString why;
    if (!nextRecord(&record, &why)) {
        // Only a quoting error fills why; at the end of the data *error is left alone, so the
        // caller must have cleared it.
        if (!why.isEmpty())
            *error = QStringLiteral("%1 %2").arg(m_source, why);
        return false;
    }
    const auto bad = [&](const QString &what) {
        *error = QStringLiteral("%1 line %2: %3").arg(m_source).arg(record.line).arg(what);
        return false;
    };
    const QChar separator = QLatin1Char(m_separator);
    // Checked first, because the lines below index all four fields.
    if (record.fields.size() != kColumns) {
        QString what = QStringLiteral("expected %1 fields separated by '%2', found %3")
                           .arg(kColumns)
                           .arg(separator)
                           .arg(record.fields.size());
        if (!record.terminated)
            what += QStringLiteral(" (the last line has no line end: the file looks cut off)");
        return bad(what);
    }
    // All fields are decoded before *row is touched. A later refusal can still leave *row partly
    // filled, so it must not be used after false.
    QString values[kColumns];
    for (int i = 0; i < kColumns; ++i)
        if (!decode(record.fields[i], &values[i])) {
            QString what = QStringLiteral("the text is not valid %1 in %2")
                               .arg(m_encoding == TextEncoding::Utf8 ? QStringLiteral("UTF-8")
                                                                     : textEncodingName(m_encoding))
                               .arg(columnName(i));
            // The advice fits only UTF-8, where 8-bit Turkish text is the likely cause.
            if (m_encoding == TextEncoding::Utf8)
                what += encodingAdvice(record.fields[i]);
            return bad(what);
        }
    row->line = record.line;
    row->ubarkod = values[0];
    row->uad = values[1];
    // The caller may pass the same row again, as parseProductCsv() does; without the reset a
    // product with no price would keep the previous one's.
    row->usonsatfiy.reset();
    row->obrk2.reset();
    if (row->ubarkod.isEmpty())
        return bad(QStringLiteral("ubarkod is empty (%1)").arg(columnName(0)));
    const QString trimmed = row->ubarkod.trimmed();
    // Must come before the digits test, which only warns: "8,69E+12" would otherwise be imported
    // as it stands.
    if (isScientific(trimmed))
        return bad(
            QStringLiteral("ubarkod \"%1\" (%2) is a number in scientific notation: a spreadsheet "
                           "turned the barcode column into numbers and its digits are lost; export "
                           "the file again with that column formatted as text")
                .arg(trimmed, columnName(0)));
    if (trimmed.isEmpty())
        return bad(QStringLiteral("ubarkod holds only blanks (%1)").arg(columnName(0)));
    if (trimmed.size() != row->ubarkod.size()) {
        // A scanner never sends blanks, so such a barcode could never be
        // found; the blanks are an export's padding.
        warn(QStringLiteral("%1 line %2: warning: ubarkod \"%3\" has blanks around it; imported "
                            "as \"%4\"")
                 .arg(m_source)
                 .arg(record.line)
                 .arg(row->ubarkod, trimmed));
        row->ubarkod = trimmed;
    }
    if (!allDigits(row->ubarkod))
        warn(QStringLiteral("%1 line %2: warning: ubarkod \"%3\" is not only digits; imported "
                            "as it is, but a scanner finds only a barcode of digits")
                 .arg(m_source)
                 .arg(record.line)
                 .arg(row->ubarkod));
    // An empty price stays unset, which is not the same as a price of 0.
    if (!values[2].isEmpty()) {
        QString price;
        if (!normalisePrice(values[2], &m_decimalMark, &m_markLine, record.line, &price, &why))
            return bad(why + QStringLiteral(" (%1)").arg(columnName(2)));
        row->usonsatfiy = price;
    }
    if (!values[3].isEmpty())
        row->obrk2 = values[3];
    if (m_findDuplicates) {
        // Looked up after trimming, so "869" and " 869" count as the same barcode.
        const auto seen = m_firstLine.constFind(row->ubarkod);
        if (seen == m_firstLine.constEnd()) {
            m_firstLine.insert(row->ubarkod, record.line);
        } else {
            ++m_duplicates;
            warn(duplicateWarning(m_source, record.line, row->ubarkod, *seen));
        }
    }
    // The row is accepted all the same; the flag only lets the summary mention it.
    if (!record.terminated)
        m_unterminated = true;
    // The fields were copied out of the mapping, so the pages behind m_pos are no longer needed.
    // Waiting for kDropEvery bytes avoids a system call per row.
    if (m_owned.isEmpty() && m_pos - m_dropped > kDropEvery) {
        dropMappedPages(m_data, m_pos);
        m_dropped = m_pos;
    }
    m_lastLine = record.line;
    ++m_rows;
    return true;
}

QString duplicateWarning(const QString &source, int line, const QString &barcode, int firstLine)
{
    return QStringLiteral(
               "%1 line %2: warning: ubarkod \"%3\" is on line %4 too; both rows are "
               "imported and a scan shows line %4's product")
        .arg(source)
        .arg(line)
        .arg(barcode)
        .arg(firstLine);
}

// Reads everything into memory as UTF-8, the data being copied first. On false, *out may hold the
// rows before the bad one but no warnings.
bool parseProductCsv(QByteArrayView data, const QString &source, ProductCsv *out, QString *error)
{
    *out = ProductCsv();
    ProductReader reader;
    if (!reader.openData(data.toByteArray(), source, error))
        return false;
    CsvProduct row;
    // Cleared because an empty text after the loop is what marks a complete read.
    error->clear();
    while (reader.next(&row, error))
        out->rows.append(row);
    if (!error->isEmpty())
        return false;
    out->warnings = reader.warnings();
    out->warningCount = reader.warningCount();
    out->duplicates = reader.duplicates();
    return true;
}

// Counts and warnings are added to what *result already holds, while the last line and separator
// are overwritten.
void takeReaderResult(const ProductReader &reader, ImportResult *result)
{
    result->duplicates += reader.duplicates();
    result->warningCount += reader.warningCount();
    result->warnings += reader.warnings();
    result->lastLineUnterminated = reader.lastLineUnterminated();
    result->lastLine = reader.lastLine();
    result->separator = reader.separator();
}

// An empty string means that the import may go ahead. Only a replacing import can be refused,
// since otherwise the file's row count does not matter here.
QString shrinkRefusal(qint64 catalogueRows, qint64 fileRows, const ImportOptions &options)
{
    if (!options.replace)
        return {};
    // Tested before allowShrink, so --allow-shrink does not let an empty file through.
    if (fileRows == 0)
        return QStringLiteral(
            "the file holds no products (only its first line), and --replace would empty the "
            "catalogue: every scan would say \"not found\"; a till export that failed looks "
            "like this");
    // An empty catalogue has nothing to lose, and returning here also keeps the division below
    // from dividing by zero.
    if (options.allowShrink || catalogueRows <= 0 || fileRows >= catalogueRows)
        return {};
    const qint64 removed = catalogueRows - fileRows;
    // Multiplied out to avoid rounding. With 1000 products and a limit of 10, a file of 900 passes
    // (10000 <= 10000) and one of 890 is refused (11000).
    if (removed * 100 <= qint64(options.maxShrinkPercent) * catalogueRows)
        return {};
    return QStringLiteral(
               "the file holds %1 products but the catalogue has %2: --replace would remove %3 "
               "% of them, more than %4 % (a till export cut short or failed looks like this, "
               "and the nightly import runs unattended); if the shop really has fewer "
               "products now, run the import again with --allow-shrink")
        .arg(fileRows)
        .arg(catalogueRows)
        .arg(removed * 100 / catalogueRows)
        .arg(options.maxShrinkPercent);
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
    // Each duplicate the reader counts also raises a warning, so duplicates are taken off here to
    // avoid naming them twice: 5 warnings with 2 duplicates leave 3 others.
    const qint64 others = result.warningCount - result.duplicates;
    if (others > 0)
        line += QStringLiteral(", %1 other warning%2")
                    .arg(others)
                    .arg(others == 1 ? QString() : QStringLiteral("s"));
    line += u')';
    // Semicolons are the expected form, so only a comma is mentioned.
    if (result.separator == ',')
        line += QStringLiteral("; the file is comma-separated");
    if (result.lastLineUnterminated)
        line += QStringLiteral("; its last line (%1) has no line end and was taken as complete")
                    .arg(result.lastLine);
    return line;
}

}  // namespace etikon::server
