#include "CsvImport.h"

#include "Currency.h"
#include "PgConnection.h"
#include "PgCopy.h"
#include "PgSchema.h"
#include "PgToolConnection.h"
#include "Progress.h"
#include "SqliteSchema.h"
#include "SqliteUtil.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringDecoder>

#include <sqlite3.h>

#include <optional>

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

// Reads the whole file before the catalogue is touched.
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

// The text stays the caller's until the statement has been stepped; SQLite
// makes the UTF-8 it stores from the UTF-16 itself.
void bindText(sqlite3_stmt *stmt, int index, const std::optional<QString> &value)
{
    if (value)
        sqlite3_bind_text16(stmt, index, value->utf16(), int(value->size() * 2), SQLITE_STATIC);
    else
        sqlite3_bind_null(stmt, index);
}

}  // namespace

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

bool importCsv(const QString &catalogPath,
               const QString &csvPath,
               bool replace,
               ImportResult *result,
               QString *error)
{
    ProductCsv csv;
    if (!readProductFile(csvPath, &csv, error))
        return false;
    const QList<CsvProduct> &rows = csv.rows;

    const bool created = !QFileInfo::exists(catalogPath);
    sqlite3 *db = nullptr;
    const QByteArray file = QFileInfo(catalogPath).absoluteFilePath().toUtf8();
    if (sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        *error =
            QStringLiteral("cannot open catalogue %1: %2").arg(catalogPath, sqlite3_errmsg(db));
        sqlite3_close(db);
        return false;
    }
    // Servers reading the catalogue wait briefly for the commit.
    sqlite3_busy_timeout(db, 10000);
    const auto fail = [&](const QString &why) {
        *error = QStringLiteral("cannot import into %1: %2").arg(catalogPath, why);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        if (created)
            QFile::remove(catalogPath);
        return false;
    };
    QString why;
    if (!sqliteExec(db, "BEGIN IMMEDIATE", &why))
        return fail(why);
    if (created) {
        // The indexes of a new catalogue are built after the rows, in key
        // order, which is many times faster than keeping them up to date row
        // by row; still in this one transaction.
        if (!sqliteExec(db, kSqliteTableSql, &why))
            return fail(why);
    } else if (!hasSqliteSchema(db)) {
        return fail(QStringLiteral("the file has no table \"urunler\""));
    } else {
        // A catalogue made before the search index existed gets it here, in
        // the same transaction, so its lookups stop scanning the table.
        bool added = false;
        if (!ensureSqliteSearchIndex(db, &added, &why))
            return fail(why);
    }
    if (replace) {
        if (!sqliteExec(db, "DELETE FROM urunler", &why))
            return fail(why);
        result->removed = sqlite3_changes64(db);
    }
    sqlite3_stmt *insert = nullptr;
    if (sqlite3_prepare_v2(db, kSqliteInsertSql, -1, &insert, nullptr) != SQLITE_OK)
        return fail(QString::fromUtf8(sqlite3_errmsg(db)));
    Progress progress(QStringLiteral("importing rows"), rows.size());
    qint64 done = 0;
    for (const CsvProduct &row : rows) {
        sqlite3_bind_null(insert, 1);  // the next uid
        bindText(insert, 2, row.ubarkod);
        bindText(insert, 3, row.uad);
        bindText(insert, 4, row.usonsatfiy);
        bindText(insert, 5, row.obrk2);
        if (sqlite3_step(insert) != SQLITE_DONE) {
            const QString message = QString::fromUtf8(sqlite3_errmsg(db));
            sqlite3_finalize(insert);
            return fail(message);
        }
        sqlite3_reset(insert);
        progress.advance(++done);
    }
    progress.done();
    sqlite3_finalize(insert);
    const qint64 imported = rows.size();
    result->duplicates = csv.duplicates;
    result->warnings = csv.warnings;
    // The rows are in the catalogue: their memory is given back before the
    // indexes are built.
    csv = ProductCsv();
    if (created && !sqliteExec(db, kSqliteIndexSql, &why))
        return fail(why);
    if (!sqliteExec(db, "COMMIT", &why))
        return fail(why);
    sqlite3_close(db);
    result->imported = imported;
    return true;
}

bool importCsvToPostgres(const QString &conninfo,
                         const QString &csvPath,
                         bool replace,
                         ImportResult *result,
                         QString *error)
{
    if (!checkConninfo(conninfo, error))
        return false;
    ProductCsv csv;
    if (!readProductFile(csvPath, &csv, error))
        return false;
    const QString where = QStringLiteral("postgresql:") + conninfo;
    // Long enough for a large table's DELETE and ANALYZE, but bounded.
    PgToolConnection db(conninfo, std::chrono::minutes(30));
    if (!db.isOpen()) {
        *error = QStringLiteral("cannot open catalogue %1: %2").arg(where, db.error());
        return false;
    }
    // Leaving with the connection open rolls back the open transaction.
    const auto fail = [&](const QString &reason) {
        *error = QStringLiteral("cannot import into %1: %2").arg(where, reason);
        return false;
    };
    QString exists;
    if (!db.run("BEGIN") || !db.value("SELECT to_regclass('urunler') IS NOT NULL", &exists))
        return fail(db.error());
    // The search index: kept by its triggers when the table has it, built
    // after the rows when the table is new or was made before it existed.
    bool buildSearchIndex = exists != QLatin1String("t");
    if (exists != QLatin1String("t")) {
        if (!db.run(pgTableSql("urunler")))
            return fail(db.error());
    } else {
        // Readers go on; a second import waits for this one.
        QString grams;
        if (!db.run("LOCK TABLE urunler IN SHARE ROW EXCLUSIVE MODE") ||
            !db.value("SELECT to_regclass('urunler_obrk2') IS NOT NULL", &grams))
            return fail(db.error());
        if (grams == QLatin1String("t")) {
            QString ours;
            if (!db.value(pgSearchIndexCheckSql(), &ours))
                return fail(db.error());
            if (ours != QLatin1String("t"))
                return fail(QStringLiteral(
                    "the catalogue holds a search index \"urunler_obrk2\" that this version did "
                    "not make (or its triggers are missing or disabled); drop the table "
                    "urunler_obrk2 to have it made anew"));
        }
        buildSearchIndex = grams != QLatin1String("t");
    }
    // A table with the search index: its triggers are off for the bulk
    // writes (their transition tables and unordered index inserts made an
    // import of a million rows take minutes), the gram table is written
    // in one statement after the COPY, in index order, and the triggers
    // are back on before the commit. Readers see none of it before then.
    const bool keptIndex = exists == QLatin1String("t") && !buildSearchIndex;
    if (keptIndex && !db.run(QByteArrayLiteral("ALTER TABLE urunler ") + kSearchTriggersOff))
        return fail(db.error());
    if (replace) {
        QString removed;
        if ((keptIndex && !db.run("DELETE FROM urunler_obrk2")) ||
            !db.value("WITH d AS (DELETE FROM urunler RETURNING 1) SELECT count(*) FROM d",
                      &removed))
            return fail(db.error());
        result->removed = removed.toLongLong();
    }
    QString last;
    if (!db.value("SELECT coalesce(max(uid), 0) FROM urunler", &last))
        return fail(db.error());
    qint64 uid = last.toLongLong();
    const QByteArray firstNew = QByteArray::number(uid + 1);
    PgCopy copy(db.get(), pgCopySql("urunler"));
    Progress progress(QStringLiteral("importing rows"), csv.rows.size());
    qint64 done = 0;
    for (const CsvProduct &row : csv.rows) {
        copy.addRow(++uid, row.ubarkod, row.uad, row.usonsatfiy, row.obrk2);
        progress.advance(++done);
    }
    progress.done();
    if (!copy.finish())
        return fail(copy.error());
    if (exists != QLatin1String("t")) {
        if (!db.run(pgIndexSql("urunler")) || !db.run(pgSearchTriggersSql()))
            return fail(db.error());
    } else if (keptIndex) {
        if (!db.run("INSERT INTO urunler_obrk2 (gram, uid) SELECT substr(obrk2, p, 8), uid FROM "
                    "urunler, generate_series(1, least(length(obrk2), 4096)) p WHERE obrk2 IS "
                    "NOT NULL AND uid >= " +
                    firstNew + " ORDER BY 1, 2") ||
            !db.run(QByteArrayLiteral("ALTER TABLE urunler ") + kSearchTriggersOn) ||
            !db.run("ANALYZE urunler_obrk2"))
            return fail(db.error());
    } else if (buildSearchIndex) {
        if (!db.run(pgSearchIndexSql("urunler")) || !db.copyGrants("urunler", "urunler_obrk2") ||
            !db.run(pgSearchTriggersSql()) || !db.run("ANALYZE urunler_obrk2"))
            return fail(db.error());
    }
    if (!db.run("ANALYZE urunler") || !db.run("COMMIT"))
        return fail(db.error());
    result->imported = csv.rows.size();
    result->duplicates = csv.duplicates;
    result->warnings = csv.warnings;
    return true;
}

}  // namespace etikon::server
