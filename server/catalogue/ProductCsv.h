#pragma once

// The product import file (etikon-server import): reading and checking it,
// backend-neutral; each backend loads the checked rows its own way.

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QHash>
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

// The character sets an import file may be written in (--encoding).
enum class TextEncoding { Utf8, Windows1254, Iso8859_9 };

// "utf-8", "windows-1254" or "iso-8859-9" (any case; "cp1254" and "latin5"
// too). False for any other name.
bool parseTextEncoding(const QString &name, TextEncoding *out);
QString textEncodingName(TextEncoding encoding);

// At most this many warnings are kept word for word; the rest are counted.
inline constexpr int kMaxListedWarnings = 100;

// Reads an import file one row at a time, checking each, so that what it
// holds in memory does not grow with the file (the file itself is mapped).
//
// The file: UTF-8 (a leading byte order mark is skipped) or the encoding
// given, ';'-separated with RFC 4180 quoting (',' when the first line says
// so), first line exactly "ubarkod;uad;usonsatfiy;obrk2", LF or CRLF line
// ends, blank lines skipped. A price is a plain decimal with a point or, as
// ';'-separated exports in Turkish write it, with a decimal comma ("12,50",
// stored as "12.50"); one file uses one decimal mark. Digit grouping
// ("1.234,50") is refused. A barcode a spreadsheet turned into a number in
// scientific notation ("8,69E+12") is refused; blanks around a barcode are
// removed with a warning; a barcode that is not only digits is imported with
// a warning. A last line without a line end is taken when it is complete
// (all four fields, quotes closed) and valid; lastLineUnterminated() says so.
//
// Every refusal is one sentence "SOURCE line N: <what is wrong>", naming the
// column where one is at fault.
class ProductReader
{
public:
    explicit ProductReader(TextEncoding encoding = TextEncoding::Utf8);

    // Maps the file at path and reads its first line.
    bool open(const QString &path, QString *error);
    // The same for bytes in memory; source names them in messages.
    bool openData(const QByteArray &data, const QString &source, QString *error);

    // The next row: true with *row set; false at the end of the file (*error
    // left empty) or at a bad row (*error set).
    bool next(CsvProduct *row, QString *error);

    // Whether repeated main barcodes are found here (a hash of every barcode,
    // which grows with the file); off, the loader finds them itself.
    void setFindDuplicates(bool on) { m_findDuplicates = on; }

    qint64 bytesTotal() const { return m_data.size(); }
    qint64 bytesRead() const { return m_pos; }
    qint64 rows() const { return m_rows; }
    char separator() const { return m_separator; }
    bool lastLineUnterminated() const { return m_unterminated; }
    int lastLine() const { return m_lastLine; }

    // Adds a warning (kept word for word up to kMaxListedWarnings).
    void warn(const QString &warning);
    const QStringList &warnings() const { return m_warnings; }
    qint64 warningCount() const { return m_warningCount; }
    qint64 duplicates() const { return m_duplicates; }
    void addDuplicate() { ++m_duplicates; }
    // Counts n repeated barcodes whose warnings would not be listed any more
    // (more than kMaxListedWarnings warnings before them).
    void addUnlistedDuplicates(qint64 n)
    {
        m_duplicates += n;
        m_warningCount += n;
    }
    const QString &source() const { return m_source; }

private:
    struct Record
    {
        int line = 0;
        QList<QByteArray> fields;
        bool terminated = true;
    };
    bool start(QString *error);
    bool nextRecord(Record *record, QString *why);
    bool decode(const QByteArray &bytes, QString *out) const;
    QString encodingAdvice(const QByteArray &bytes) const;

    TextEncoding m_encoding;
    QFile m_file;
    QByteArray m_owned;
    QByteArrayView m_data;
    QString m_source;
    qsizetype m_pos = 0;
    qsizetype m_dropped = 0;  // the mapped pages below this are given back
    int m_line = 1;
    char m_separator = ';';
    bool m_utf8Checked = false;
    bool m_findDuplicates = true;
    bool m_unterminated = false;
    int m_lastLine = 0;
    qint64 m_rows = 0;
    char m_decimalMark = 0;
    int m_markLine = 0;
    QHash<QString, int> m_firstLine;
    QStringList m_warnings;
    qint64 m_warningCount = 0;
    qint64 m_duplicates = 0;
};

// The warning for a row whose main barcode an earlier row has too.
QString duplicateWarning(const QString &source, int line, const QString &barcode, int firstLine);

// A whole import file, checked (for callers that want every row at once).
struct ProductCsv
{
    QList<CsvProduct> rows;
    // One sentence per row whose main barcode an earlier row has already,
    // naming both lines (such rows are imported all the same), and the
    // reader's other warnings: the first kMaxListedWarnings of warningCount.
    QStringList warnings;
    qint64 warningCount = 0;
    qint64 duplicates = 0;
};

// Parses the bytes of an import file with a ProductReader. On the first bad
// row returns false with "SOURCE line N: <what is wrong>" in *error.
bool parseProductCsv(QByteArrayView data, const QString &source, ProductCsv *out, QString *error);

// How an import is run (etikon-server import's options).
struct ImportOptions
{
    bool replace = false;
    // --replace refuses a file that would remove more than this share of
    // the catalogue's products unless allowShrink.
    int maxShrinkPercent = 20;
    bool allowShrink = false;
    TextEncoding encoding = TextEncoding::Utf8;
};

struct ImportResult
{
    qint64 imported = 0;
    qint64 removed = 0;
    qint64 duplicates = 0;
    qint64 warningCount = 0;
    QStringList warnings;  // at most kMaxListedWarnings
    bool lastLineUnterminated = false;
    int lastLine = 0;
    char separator = ';';
};

// Copies what the reader found into *result.
void takeReaderResult(const ProductReader &reader, ImportResult *result);

// The refusal of a --replace that would leave too little: a file with no
// products, or one removing more than options.maxShrinkPercent of the
// catalogueRows products without allowShrink. Empty when it may go on.
QString shrinkRefusal(qint64 catalogueRows, qint64 fileRows, const ImportOptions &options);

// The line the tool ends with: "imported N products into TARGET (M removed,
// D duplicate main barcodes)", and what else the file needed said.
QString importSummary(const ImportResult &result, const QString &target);

}  // namespace etikon::server
