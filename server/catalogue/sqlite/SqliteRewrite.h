#pragma once

// Serving the checker's lookup from the SQLite catalogue's indexes instead of
// a table scan.
//
// Every scan sends the lookup command (catalogue/LookupCommand.h). Run as it
// stands, SQLite reads every row. A command text of exactly that shape, and
// nothing else, is answered instead by a statement that
// - takes candidate rows from the ubarkod index (ubarkod = X), from the gram
//   index of obrk2 (rows with a gram starting with a piece of X, in each case
//   variant of the piece's ASCII letters: a superset of the rows LIKE
//   matches, see SqliteSchema.h), and from the partial index of obrk2 values
//   too long to be indexed by position,
// - checks the original predicate on each candidate, word for word
//   (ubarkod = ? or obrk2 like ? [escape '\'], the pattern as sent), and
// - returns them in rowid order, which is the order of the plain statement's
//   table scan (checked on each catalogue with EXPLAIN QUERY PLAN).
// So the rows, their order, the column names and declared types are those of
// the plain statement. Whenever that cannot be promised the command text runs
// unchanged: another shape, a pattern whose text differs from the barcode or
// holds a wildcard, fewer than three characters between the %s (such short
// text matches so many rows that a scan is as fast), a NUL or invalid UTF-8,
// a pattern over kMaxIndexedPatternBytes, or a catalogue without the search
// index made by SqliteSchema.

#include "catalogue/LookupCommand.h"
#include "catalogue/sqlite/SqliteSchema.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

struct sqlite3;
struct sqlite3_stmt;

namespace etikon::server {

// Key ranges of the search index, lower <= key < upper in the index's order
// (integers before texts, texts in byte order), that together hold every
// entry (or gram) starting with a piece of the literal that any match of LIKE
// '%literal%' must contain. The piece is selectivePiece() (LookupCommand.h)
// of at most the layout's gram length holding at most three ASCII letters:
// the longest, fewer letters first among equally long ones, then the last (a
// digit barcode's last seven digits, eight in the earlier layouts); in the
// packed and token layouts it holds no blank or comma and must be
// kSqliteMinGramLength characters long (else there are no ranges and the
// lookup is answered by scanning).
// - Positional layout: one text range per case variant of the piece's
//   letters, so at most eight.
// - Token layout: a piece of ASCII digits gives the integers of the grams
//   starting with it (see SqliteSchema.h) and, when it is shorter than a gram,
//   the texts starting with it (digits followed by other characters); any
//   other piece one text range per case variant.
// - Packed layout: as the token layout, the integers being those of the
//   grams starting with the piece packed with every uid, and the texts
//   starting with a piece of digits always asked for as well (rows whose uid
//   is out of the packed range).
struct GramRange
{
    bool integer = false;
    QByteArray lower;  // texts
    QByteArray upper;
    qint64 lowerNumber = 0;  // integers
    qint64 upperNumber = 0;
};
inline constexpr int kMaxGramRanges = 8;
QList<GramRange> gramRanges(QByteArrayView literal, SqliteSearchLayout layout);

// The rewrite on one database connection (not owned; the rewriter must be
// destroyed before it is closed). Not thread-safe: one per connection, like
// the connection itself. It turns on SQLite's query planner stability
// guarantee (SQLITE_DBCONFIG_ENABLE_QPSG) on the connection, so that its
// statements, prepared once, are not compiled again for every pattern bound.
class LookupRewriter
{
public:
    explicit LookupRewriter(sqlite3 *db);
    ~LookupRewriter();
    LookupRewriter(const LookupRewriter &) = delete;
    LookupRewriter &operator=(const LookupRewriter &) = delete;

    // For a lookup this rewriter serves from the indexes, a statement with its
    // values bound, ready to step; null when it must be answered by the plain
    // statement. The statement stays the rewriter's: hand it back with done()
    // (which resets it) and never finalize it. Statements are prepared once
    // per connection and reused.
    sqlite3_stmt *prepare(const LookupCommand &command);
    // The same for a command text (parsed with parseLookupCommand first).
    sqlite3_stmt *prepare(QByteArrayView commandText);
    // The lookup's own statement with the barcode and the pattern bound as
    // parameters instead of spliced in:
    //   Select ubarkod,uad,usonsatfiy from urunler where ubarkod = ?1 or
    //   obrk2 like ?2 [escape '\']
    // the same rows, order, column names and declared types as the command
    // text it was parsed from. Null (with the error on the connection) when it
    // cannot be prepared. Owned by the rewriter like prepare()'s.
    sqlite3_stmt *preparePlain(const LookupCommand &command);
    static void done(sqlite3_stmt *statement);

    // The layout of the search index found by the last check.
    SqliteSearchLayout layout() const { return m_layout; }
    // Whether the catalogue on this connection has the search index and scans
    // the plain statement in rowid order. Checked when first needed and again
    // after another connection changed the file; forget() makes the next call
    // check again (after a rewritten statement failed, say).
    bool available();
    void forget();
    // Whether the next available() will check the catalogue (first use,
    // forget(), or the file changed since the last check).
    bool needsCheck();

private:
    bool check();
    void finalizeStatements();
    sqlite3_stmt *statement(int ranges, bool escape);

    sqlite3 *m_db;
    // Prepared on first use for the layout found by the last check: [log2 of
    // the range count][escape clause].
    sqlite3_stmt *m_statements[4][2] = {};
    // The plain statement with parameters: [escape clause].
    sqlite3_stmt *m_plain[2] = {};
    bool m_checked = false;
    bool m_available = false;
    SqliteSearchLayout m_layout = SqliteSearchLayout::None;
    unsigned int m_dataVersion = 0;
};

}  // namespace etikon::server
