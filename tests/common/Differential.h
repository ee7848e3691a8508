#pragma once

// What the differential tests share (the served lookup against the plain
// statement, on either backend): one result in the server's notation, read
// from a reply or from the plain statement run directly on the catalogue,
// and a deterministic catalogue and barcode set full of the characters a
// rewrite could get wrong.

#include "Backends.h"
#include "RawClient.h"
#include "TestServer.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace etikon::test {

// One result as the server sends it: column names and types, then rows with
// null as "<null>" and usonsatfiy as an exact currency string.
struct Result
{
    QStringList columns;  // "name:type"
    QList<QStringList> rows;
    QString error;  // "no reply", "error reply: CODE" or ""

    bool operator==(const Result &o) const
    {
        return columns == o.columns && rows == o.rows && error == o.error;
    }
};

std::ostream &operator<<(std::ostream &os, const Result &r);

// The text a barcode case is printed as: visible blanks, quotes and bytes.
std::string shown(const QString &text);

// A reply of the server as a Result.
Result fromReply(const std::optional<QJsonObject> &reply);

// The rows of a prepared SQLite statement, stepped to its end (not
// finalized). Column types: a declared CURRENCY is currency, anything else
// text; the lookup's columns are all there is.
Result sqliteRows(sqlite3_stmt *stmt);
// One statement as it stands on an in-process SQLite connection.
Result runSqlite(sqlite3 *db, const QString &sql);

using PgConnection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
// A connection for the plain statements: the heap read in order from its
// start (no parallel workers, no synchronized scans).
PgConnection plainPostgresConnection(const QString &conninfo);
// One statement as it stands through libpq (numeric as currency).
Result runPostgres(PGconn *conn, const QString &sql);

// The plain statements on a catalogue of either backend, beside the server.
class PlainStatements
{
public:
    // Throws std::runtime_error when the catalogue cannot be opened.
    explicit PlainStatements(const BackendCatalogue &catalogue);
    ~PlainStatements();
    PlainStatements(const PlainStatements &) = delete;
    PlainStatements &operator=(const PlainStatements &) = delete;

    Result run(const QString &sql) const;

private:
    sqlite3 *m_sqlite = nullptr;
    PgConnection m_pg{nullptr, &PQfinish};
};

// The odd obrk2 values: each appears in a few products, and their substrings
// are looked up one by one.
extern const QStringList kOddFurther;

// A deterministic catalogue of count (more than 50) products: ordinary
// products, products whose obrk2 is one of the odd values, several rows
// sharing barcodes (so order matters), empty and NULL obrk2, ubarkod values
// that are themselves odd, and obrk2 values longer than the gram index
// covers.
QList<Product> makeProducts(int count);

// Barcodes to look up: every substring (at most longestPiece characters;
// -1: any) of the odd obrk2 values, of some ordinary ones and of the values
// the tests' edits write, ASCII and Turkish case variants, the main
// barcodes, randomCount random strings over an alphabet full of special
// characters, and a list of adversarial ones. Sorted, each once.
QStringList makeBarcodes(const QList<Product> &products, int randomCount, int longestPiece = -1);

}  // namespace etikon::test
