#include "CsvImport.h"

#include "Currency.h"
#include "PgConnection.h"
#include "PgCopy.h"
#include "PgSchema.h"
#include "SqliteSchema.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <libpq-fe.h>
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

struct ProductRow
{
    QString ubarkod;
    QString uad;
    std::optional<QString> usonsatfiy;
    std::optional<QString> obrk2;
};

// Splits ';'-separated records with RFC 4180 quoting: a field in double
// quotes may hold ';', line breaks and doubled quotes. Works on bytes: every
// character that matters is ASCII, so UTF-8 text passes through untouched.
// Blank lines are skipped. Returns false with *error ("line N: ...") on a
// quoting error.
bool splitRecords(const QByteArray &data, QList<Record> *records, QString *error)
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
                while (pos < n && data[pos] != ';' && data[pos] != '\n' &&
                       !(data[pos] == '\r' && pos + 1 < n && data[pos + 1] == '\n'))
                    field += data[pos++];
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

bool decodeUtf8(const QByteArray &bytes, QString *out)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    *out = decoder.decode(bytes);
    return !decoder.hasError();
}

// Reads and checks the whole file before the catalogue is touched.
bool readRows(const QString &csvPath, QList<ProductRow> *rows, QString *error)
{
    QFile file(csvPath);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(csvPath, file.errorString());
        return false;
    }
    QByteArray data = file.readAll();
    // Spreadsheet programs often start UTF-8 files with a byte order mark.
    if (data.startsWith("\xEF\xBB\xBF"))
        data.remove(0, 3);
    QList<Record> records;
    QString why;
    if (!splitRecords(data, &records, &why)) {
        *error = QStringLiteral("%1 %2").arg(csvPath, why);
        return false;
    }
    const auto bad = [&](int line, const QString &what) {
        *error = QStringLiteral("%1 line %2: %3").arg(csvPath).arg(line).arg(what);
        return false;
    };
    if (records.isEmpty() || records[0].line != 1 || records[0].fields.join(';') != kHeader)
        return bad(
            1,
            QStringLiteral("the first line must be exactly %1").arg(QString::fromLatin1(kHeader)));
    rows->reserve(records.size() - 1);
    for (qsizetype r = 1; r < records.size(); ++r) {
        const Record &record = records[r];
        if (record.fields.size() != kColumns)
            return bad(record.line, QStringLiteral("expected %1 fields separated by ';', found %2")
                                        .arg(kColumns)
                                        .arg(record.fields.size()));
        QString values[kColumns];
        for (int i = 0; i < kColumns; ++i)
            if (!decodeUtf8(record.fields[i], &values[i]))
                return bad(record.line, QStringLiteral("the text is not valid UTF-8"));
        ProductRow row;
        row.ubarkod = values[0];
        row.uad = values[1];
        if (row.ubarkod.isEmpty())
            return bad(record.line, QStringLiteral("ubarkod is empty"));
        if (!values[2].isEmpty()) {
            if (!protocol::Currency::parse(values[2]))
                return bad(record.line, QStringLiteral("usonsatfiy \"%1\" is not a price such as "
                                                       "12.50")
                                            .arg(values[2]));
            row.usonsatfiy = values[2];
        }
        if (!values[3].isEmpty())
            row.obrk2 = values[3];
        rows->append(row);
    }
    return true;
}

bool exec(sqlite3 *db, const char *sql, QString *error)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    *error = QString::fromUtf8(message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return false;
}

void bindText(sqlite3_stmt *stmt, int index, const std::optional<QString> &value)
{
    if (value)
        sqlite3_bind_text(stmt, index, value->toUtf8().constData(), -1, SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(stmt, index);
}

}  // namespace

bool importCsv(const QString &catalogPath,
               const QString &csvPath,
               bool replace,
               ImportResult *result,
               QString *error)
{
    QList<ProductRow> rows;
    if (!readRows(csvPath, &rows, error))
        return false;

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
    if (!exec(db, "BEGIN IMMEDIATE", &why))
        return fail(why);
    if (created) {
        if (!createSqliteSchema(db, &why))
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
        if (!exec(db, "DELETE FROM urunler", &why))
            return fail(why);
        result->removed = sqlite3_changes64(db);
    }
    sqlite3_stmt *insert = nullptr;
    if (sqlite3_prepare_v2(db, kSqliteInsertSql, -1, &insert, nullptr) != SQLITE_OK)
        return fail(QString::fromUtf8(sqlite3_errmsg(db)));
    for (const ProductRow &row : rows) {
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
    }
    sqlite3_finalize(insert);
    if (!exec(db, "COMMIT", &why))
        return fail(why);
    sqlite3_close(db);
    result->imported = rows.size();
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
    QList<ProductRow> rows;
    if (!readRows(csvPath, &rows, error))
        return false;
    const QString where = QStringLiteral("postgresql:") + conninfo;
    QString why;
    PGconn *conn = pgConnect(conninfo, &why);
    if (!conn) {
        *error = QStringLiteral("cannot open catalogue %1: %2").arg(where, why);
        return false;
    }
    const auto fail = [&](const QString &reason) {
        *error = QStringLiteral("cannot import into %1: %2").arg(where, reason);
        PQfinish(conn);  // the open transaction is rolled back
        return false;
    };
    // Long enough for a large table's DELETE and ANALYZE, but bounded.
    const auto deadline = [] { return PgClock::now() + std::chrono::minutes(30); };
    const auto run = [&](const QByteArray &sql) {
        const PgReply reply = pgRunSimple(conn, sql, deadline());
        if (!reply.ok)
            why = reply.message;
        return reply.ok;
    };
    const auto value = [&](const QByteArray &sql, QString *out) {
        QList<QStringList> r;
        if (!pgQueryRows(conn, sql, deadline(), &r, &why))
            return false;
        *out = r.value(0).value(0);
        return true;
    };
    QString exists;
    if (!run("BEGIN") || !value("SELECT to_regclass('urunler') IS NOT NULL", &exists))
        return fail(why);
    if (exists != QLatin1String("t")) {
        if (!run(kPgExtensionSql) || !run(pgTableSql("urunler")) || !run(pgIndexSql("urunler")))
            return fail(why);
    } else if (!run("LOCK TABLE urunler IN SHARE ROW EXCLUSIVE MODE")) {
        // Readers go on; a second import waits for this one.
        return fail(why);
    }
    if (replace) {
        QString removed;
        if (!value("WITH d AS (DELETE FROM urunler RETURNING 1) SELECT count(*) FROM d", &removed))
            return fail(why);
        result->removed = removed.toLongLong();
    }
    QString last;
    if (!value("SELECT coalesce(max(uid), 0) FROM urunler", &last))
        return fail(why);
    qint64 uid = last.toLongLong();
    PgCopy copy(conn, pgCopySql("urunler"));
    for (const ProductRow &row : rows)
        copy.addRow(++uid, row.ubarkod, row.uad, row.usonsatfiy, row.obrk2);
    if (!copy.finish())
        return fail(copy.error());
    if (!run("ANALYZE urunler") || !run("COMMIT"))
        return fail(why);
    PQfinish(conn);
    result->imported = rows.size();
    return true;
}

}  // namespace etikon::server
