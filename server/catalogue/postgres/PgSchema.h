#pragma once

// The PostgreSQL catalogue's one schema. The demo generator, the CSV import
// and the test fixture all create catalogues through this file, and the
// server's lookup statement is written here beside the search index it uses.
//
// usonsatfiy is numeric(19,4): exact, four decimals like the wire's currency,
// and the numeric type makes the server send the column as currency. The
// btree index serves "ubarkod = 'X'".
//
// The search index of obrk2 (the further barcodes) is built of grams, as in
// the SQLite catalogue: for every character position n of obrk2 (up to
// kPgGramPositions), the (at most) kPgGramLength characters starting there,
// cut before the first blank or comma (what separates the barcodes), kept
// when kPgMinGramLength characters or longer. A row contains X only if some
// gram of the row starts with any piece of X of kPgMinGramLength to
// kPgGramLength characters without a blank or comma; PostgreSQL's LIKE is
// case-sensitive, so one look-up of the index gives every candidate:
// - a piece of kPgGramLength characters (selectivePiece() of
//   LookupCommand.h: for a barcode its last 8 characters; the end of a
//   barcode varies most, its start is the country and the maker): the grams
//   equal to it;
// - a shorter piece: the grams that start with it.
// The grams of a row are the lexemes of a tsvector, etikon_obrk2_grams(obrk2)
// (PgSearchLayout::Lexeme), in a GIN index on urunler itself: PostgreSQL
// keeps it in step with every write, and GIN stores each gram once with a
// compressed list of its rows, where a table of (gram, uid) rows paid a
// tuple header, an index entry and alignment for every gram (at a million
// demo products 122 MB against 358 MB). The look-up is a tsquery of the
// piece, exact or as a prefix (:*), which tsvector_ops answers from the
// index alone, without calling the function again (pgLexemeQuery).
//
// Values longer than kPgGramPositions are found through the partial index
// urunler_obrk2_long, every such row a candidate.
//
// Catalogues of earlier versions keep the grams in a table of their own,
// urunler_obrk2 (gram text COLLATE "C", uid), indexed on (gram, uid), kept in
// step by statement-level triggers with transition tables on urunler (one
// statement per write statement, not one per row), either as this file's
// token layout (PgSearchLayout::Token, the grams above) or with every gram
// at every position (PgSearchLayout::Positional); the trigger function's
// text tells them apart. Both hold a gram starting with any such piece too
// and are served through a range of the gram table's index: the grams from
// the piece up to it followed by U+10FFFF filling the gram (the largest
// character; the "C" collation compares the UTF-8 bytes). Appending imports
// keep them in their own layout; writers of new catalogues make the lexeme
// index (pgIndexSql).

#include <QByteArray>
#include <QByteArrayView>

namespace etikon::server {

struct LookupCommand;

// Characters per gram, the fewest kept, what ends a gram, and positions
// indexed per obrk2 value.
inline constexpr int kPgGramLength = 8;
inline constexpr int kPgMinGramLength = 3;
inline constexpr char kPgGramSeparators[] = " ,";
inline constexpr int kPgGramPositions = 4096;

// The layouts of the search index: this version's lexeme index, and the
// gram tables of earlier versions (the grams cut at blanks and commas, and
// every gram at every position).
enum class PgSearchLayout { Lexeme, Token, Positional };

// SELECT gram, uid of the grams of the rows of <rows> (a table, or a
// subquery with its alias) in a gram table's layout (the lexeme layout's
// grams are those of the token layout).
QByteArray pgGramsOfRowsSql(QByteArrayView rows, PgSearchLayout layout = PgSearchLayout::Token);

// CREATE TABLE for the product table under the given name.
inline QByteArray pgTableSql(QByteArrayView table)
{
    return QByteArrayLiteral("CREATE TABLE ") + table.toByteArray() +
           QByteArrayLiteral(
               " (uid bigint PRIMARY KEY, ubarkod text NOT NULL, uad text NOT NULL DEFAULT '', "
               "usonsatfiy numeric(19,4), obrk2 text)");
}

// The search index of the rows already in <table>, and the partial index
// <table>_obrk2_long. The lexeme layout: the function etikon_obrk2_grams
// (created or replaced in the current schema, where <table> is) and the GIN
// index <table>_obrk2_gin on it, which needs nothing more. A gram table's
// layout (made only for tests of earlier catalogues): the gram table
// <table>_obrk2 filled in one statement and its index <table>_obrk2_gram,
// without its triggers (see pgSearchTriggersSql). Several statements: run
// it through the simple protocol.
QByteArray pgSearchIndexSql(QByteArrayView table, PgSearchLayout layout = PgSearchLayout::Lexeme);

// The lexeme index's function etikon_obrk2_grams(text), created or replaced
// in the current schema.
QByteArray pgLexemeFunctionSql();

// The indexes of <table> after a bulk load: <table>_ubarkod and the lexeme
// index (pgSearchIndexSql), then ANALYZE.
QByteArray pgIndexSql(QByteArrayView table);

// For a gram table's layout: the function urunler_obrk2_sync() (created or
// replaced) and the four triggers on urunler that keep urunler_obrk2 in
// step. For the table under its final name, urunler, after its gram table is
// filled.
QByteArray pgSearchTriggersSql(PgSearchLayout layout = PgSearchLayout::Token);

// The ALTER TABLE urunler actions that turn the four triggers off and on
// again, for a bulk loader that writes the gram table itself.
inline constexpr const char *kSearchTriggersOff =
    "DISABLE TRIGGER urunler_obrk2_ai, DISABLE TRIGGER urunler_obrk2_ad, DISABLE TRIGGER "
    "urunler_obrk2_au, DISABLE TRIGGER urunler_obrk2_at";
inline constexpr const char *kSearchTriggersOn =
    "ENABLE TRIGGER urunler_obrk2_ai, ENABLE TRIGGER urunler_obrk2_ad, ENABLE TRIGGER "
    "urunler_obrk2_au, ENABLE TRIGGER urunler_obrk2_at";

// COPY of the table's columns in the order the loaders send them, text format.
inline QByteArray pgCopySql(QByteArrayView table)
{
    return "COPY " + table.toByteArray() + " (uid, ubarkod, uad, usonsatfiy, obrk2) FROM STDIN";
}

// One row, one column: "g" when the catalogue on this connection's search
// path has the lexeme index exactly as this file makes it (the function
// etikon_obrk2_grams beside urunler with this text, found first by the
// search path and executable by the role, a valid GIN index of it on obrk2
// alone, uid unique, obrk2 of type text, a UTF-8 database); "t" when it has
// the token layout's gram table as this file makes it (the gram table beside
// urunler with these columns, the trigger function's text and the four
// triggers enabled, uid unique, obrk2 of type text, a UTF-8 database) and the
// role may read the gram table; "p" when all that holds with the trigger
// function of the positional layout; "f" otherwise.
QByteArray pgSearchIndexCheckSql();

// The lookup's own statement with the barcode and the pattern as
// parameters ($1, $2):
//   Select ubarkod,uad,usonsatfiy from urunler where ubarkod = $1 or obrk2 like $2 [escape '\']
// and, with indexed, the same rows through a gram table of an earlier
// version ($3 and $4 the gram range, pgGramRange), in ctid order: the order in which PostgreSQL
// reads the plain statement's rows from the heap (a bitmap or sequential
// scan, without parallel workers or synchronized scans). Same column names
// and types.
QByteArray pgLookupSql(bool indexed, bool escape);

// The same rows through the lexeme index: $3 the tsquery of pgLexemeQuery.
QByteArray pgLexemeLookupSql(bool escape);

// The tsquery text ($3 of pgLexemeLookupSql) for the range pgGramRange gave:
// the piece as one lexeme, a prefix when it is shorter than a gram.
QByteArray pgLexemeQuery(QByteArrayView lower, QByteArrayView upper);

// True when the search index (any layout) finds every row the lookup can
// match: the literal is valid UTF-8 without NUL and has a piece of at least
// three characters without a blank or comma, the pattern is at most
// kMaxIndexedPatternBytes long, and (PostgreSQL's LIKE escapes with \ by
// default) a pattern without the escape clause holds no \.
// Then *lower and *upper are the gram range ($3, $4 of the indexed lookup).
bool pgGramRange(const LookupCommand &command, QByteArray *lower, QByteArray *upper);

}  // namespace etikon::server
