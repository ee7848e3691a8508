/*
 * Recognises one exact lookup statement by its text and gives back an equivalent prepared
 * statement that finds its candidates through indexes instead of a table scan.
 * LookupRewriter::prepare parses the text, checks that the trigram index can serve the search
 * term, and checks that the database still has the layout the rewrite relies on. It then binds the
 * values into one of two statements kept for reuse. A nullptr result means no rewrite applies. The
 * caller steps the returned statement and hands it to done() before the next prepare().
 */
#include "LookupRewrite.h"

#include "SqliteSchema.h"

#include <sqlite3.h>

#include <cstring>

namespace etikon::server {

namespace {

// Matched byte for byte, including case and spacing; a statement that differs in either is simply
// not rewritten.
constexpr QByteArrayView kPrefix = "Select ubarkod,uad,usonsatfiy from urunler where ubarkod = ";
constexpr QByteArrayView kMiddle = " or obrk2 like ";
constexpr QByteArrayView kEscapeClause = " escape '\\'";

// The plain statement's order is its table scan's: rowid order. Candidates
// come from the ubarkod index and the trigram index; the IN list is walked in
// rowid order, so no sort step is needed. Column names are spelled out so that
// they stay those of the plain statement; declared types follow the columns.
#define ETIKON_REWRITE_HEAD                                                         \
    "SELECT ubarkod AS ubarkod, uad AS uad, usonsatfiy AS usonsatfiy FROM urunler " \
    "WHERE rowid IN (SELECT rowid FROM urunler WHERE ubarkod = ?1 "                 \
    "UNION ALL SELECT rowid FROM urunler_obrk2 WHERE urunler_obrk2 MATCH ?2) "

// The indexes only supply candidates; the AND clause applies the plain statement's own condition
// again, so a trigram hit that LIKE would refuse is dropped. A row found by both halves of the
// UNION ALL still appears once, because IN only tests membership.
constexpr const char *kRewrittenSql =
    ETIKON_REWRITE_HEAD "AND (ubarkod = ?1 OR obrk2 LIKE ?3) ORDER BY rowid";
constexpr const char *kRewrittenEscapedSql =
    ETIKON_REWRITE_HEAD "AND (ubarkod = ?1 OR obrk2 LIKE ?3 ESCAPE '\\') ORDER BY rowid";
#undef ETIKON_REWRITE_HEAD

// A lookup whose plan is checked: the plain statement must be one scan of
// urunler, and nothing else, for rowid order to be its order.
constexpr const char *kPlanProbeSql =
    "EXPLAIN QUERY PLAN Select ubarkod,uad,usonsatfiy from urunler where ubarkod = 'x' or "
    "obrk2 like '%xyz%'";

bool consume(QByteArrayView text, qsizetype *pos, QByteArrayView expected)
{
    // The length is compared first because sliced() requires a range inside the text. *pos moves
    // only on a match.
    if (text.size() - *pos < expected.size() || text.sliced(*pos, expected.size()) != expected)
        return false;
    *pos += expected.size();
    return true;
}

// Reads one SQL string literal at *pos ('...', '' for a quote) into *value.
bool readQuoted(QByteArrayView text, qsizetype *pos, QByteArray *value)
{
    if (*pos >= text.size() || text[*pos] != '\'')
        return false;
    ++*pos;
    while (*pos < text.size()) {
        const char ch = text[*pos];
        if (ch == '\'') {
            // A doubled quote stands for one quote and does not end the literal: 'a''b' yields
            // a'b.
            if (*pos + 1 < text.size() && text[*pos + 1] == '\'') {
                value->append('\'');
                *pos += 2;
                continue;
            }
            ++*pos;
            return true;
        }
        value->append(ch);
        ++*pos;
    }
    // The text ended before a closing quote; *value may hold a partial literal by now.
    return false;
}

// The literal text a LIKE pattern body stands for, or nullopt when it holds a
// wildcard (or, with the escape clause, an escape the lookup never writes).
std::optional<QByteArray> unescape(QByteArrayView body, bool escape)
{
    QByteArray literal;
    literal.reserve(body.size());
    for (qsizetype i = 0; i < body.size(); ++i) {
        const char ch = body[i];
        if (ch == '%' || ch == '_')
            return std::nullopt;
        // With the escape clause, the body 50\% stands for 50%. Without it a backslash is an
        // ordinary character, and the % makes the pattern unusable here.
        if (escape && ch == '\\') {
            if (i + 1 >= body.size())
                return std::nullopt;
            const char next = body[++i];
            if (next != '%' && next != '_' && next != '\\')
                return std::nullopt;
            literal.append(next);
            continue;
        }
        literal.append(ch);
    }
    return literal;
}

// Counts code points; -1 for invalid UTF-8 (overlong forms, surrogates and
// values past U+10FFFF included) or a NUL.
qsizetype utf8Length(QByteArrayView text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        int extra = 0;
        char32_t cp = 0;
        if (b == 0)
            return -1;
        if (b < 0x80) {
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            cp = b & 0x07;
        } else {
            return -1;
        }
        // All continuation bytes must lie inside the text, so a sequence cut off at the end is
        // invalid and the loop below never reads past it.
        if (i + extra >= text.size() && extra > 0)
            return -1;
        for (int k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80)
                return -1;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Smallest code point allowed for each number of continuation bytes. The bytes C0 80
        // decode to 0, which is below 0x80, so they are refused as overlong.
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return -1;
        i += 1 + extra;
        ++count;
    }
    return count;
}

}  // namespace

// Accepts the statement only when both literals search for the same text: barcode 'abc' with
// pattern '%abc%' gives the literal abc. Any other shape returns nullopt.
std::optional<LookupCommand> parseLookupCommand(QByteArrayView text)
{
    LookupCommand command;
    qsizetype pos = 0;
    if (!consume(text, &pos, kPrefix) || !readQuoted(text, &pos, &command.barcode) ||
        !consume(text, &pos, kMiddle) || !readQuoted(text, &pos, &command.pattern))
        return std::nullopt;
    if (pos != text.size()) {
        if (!consume(text, &pos, kEscapeClause) || pos != text.size())
            return std::nullopt;
        command.escape = true;
    }
    const QByteArray &p = command.pattern;
    // The size test keeps a lone % from counting as both the opening and the closing wildcard,
    // which would give sliced() a negative length below.
    if (p.size() < 2 || !p.startsWith('%') || !p.endsWith('%'))
        return std::nullopt;
    auto literal = unescape(QByteArrayView(p).sliced(1, p.size() - 2), command.escape);
    if (!literal || *literal != command.barcode)
        return std::nullopt;
    command.literal = std::move(*literal);
    return command;
}

bool isTrigramServable(const LookupCommand &command)
{
    // A trigram needs three characters, so a shorter term cannot be looked up in the index. The
    // count is in code points, not bytes: "çay" is four bytes but three characters. Invalid UTF-8
    // or a NUL gives -1 and fails both tests.
    return command.pattern.size() <= kMaxIndexedPatternBytes && utf8Length(command.literal) >= 3 &&
           utf8Length(command.barcode) >= 0;
}

// Quotes the term as one FTS5 string, so that words such as OR or characters such as * are
// searched for and not read as query syntax. The term a"b becomes "a""b".
QByteArray trigramPhrase(QByteArrayView literal)
{
    QByteArray phrase;
    phrase.reserve(literal.size() + 2);
    phrase.append('"');
    for (const char ch : literal) {
        if (ch == '"')
            phrase.append('"');
        phrase.append(ch);
    }
    phrase.append('"');
    return phrase;
}

LookupRewriter::LookupRewriter(sqlite3 *db) : m_db(db) {}

LookupRewriter::~LookupRewriter()
{
    // Finalizing a null statement does nothing, so unused slots need no test. The connection is
    // not closed here and must outlive this object.
    sqlite3_finalize(m_plainPattern);
    sqlite3_finalize(m_escapedPattern);
}

void LookupRewriter::done(sqlite3_stmt *statement)
{
    // The statement is reused, and SQLite refuses new bindings on one that has been stepped but
    // not reset.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
}

void LookupRewriter::forget()
{
    // Makes the next available() run check() again even if the data version is unchanged.
    m_checked = false;
}

bool LookupRewriter::available()
{
    // The result of check() is kept for as long as SQLite reports the same data version, so
    // repeated lookups on an unchanged database skip the schema and plan queries.
    unsigned int version = 0;
    sqlite3_file_control(m_db, "main", SQLITE_FCNTL_DATA_VERSION, &version);
    if (!m_checked || version != m_dataVersion) {
        m_available = check();
        m_checked = true;
        m_dataVersion = version;
    }
    return m_available;
}

bool LookupRewriter::check()
{
    if (!hasSqliteSearchIndex(m_db))
        return false;
    // uid must be the rowid: the search index's rowids are uids.
    const char *declared = nullptr;
    // Only a column declared exactly INTEGER (in any case) and PRIMARY KEY can be an alias of the
    // rowid; a type such as INT would not do.
    int primaryKey = 0;
    if (sqlite3_table_column_metadata(m_db, "main", "urunler", "uid", &declared, nullptr, nullptr,
                                      &primaryKey, nullptr) != SQLITE_OK ||
        !primaryKey || !declared || sqlite3_stricmp(declared, "INTEGER") != 0)
        return false;
    sqlite3_stmt *plan = nullptr;
    if (sqlite3_prepare_v2(m_db, kPlanProbeSql, -1, &plan, nullptr) != SQLITE_OK)
        return false;
    int rows = 0;
    bool scan = false;
    while (sqlite3_step(plan) == SQLITE_ROW) {
        ++rows;
        // Column 3 of EXPLAIN QUERY PLAN is the readable detail. The whole string must match, so a
        // scan that goes through an index, whose detail has more text, does not count.
        const auto *detail = reinterpret_cast<const char *>(sqlite3_column_text(plan, 3));
        scan = detail && std::strcmp(detail, "SCAN urunler") == 0;
    }
    sqlite3_finalize(plan);
    return rows == 1 && scan;
}

sqlite3_stmt *LookupRewriter::prepare(QByteArrayView commandText)
{
    const auto command = parseLookupCommand(commandText);
    // The tests on the text alone come first; the database is consulted only for a command that
    // could be rewritten.
    if (!command || !isTrigramServable(*command) || !available())
        return nullptr;
    // Each variant is prepared on first use and then kept, because the ESCAPE clause is part of
    // the SQL and cannot be bound.
    sqlite3_stmt **slot = command->escape ? &m_escapedPattern : &m_plainPattern;
    if (!*slot && sqlite3_prepare_v3(m_db, command->escape ? kRewrittenEscapedSql : kRewrittenSql,
                                     -1, SQLITE_PREPARE_PERSISTENT, slot, nullptr) != SQLITE_OK) {
        sqlite3_finalize(*slot);
        *slot = nullptr;
        return nullptr;
    }
    sqlite3_stmt *stmt = *slot;
    const QByteArray phrase = trigramPhrase(command->literal);
    // SQLite copies each value (SQLITE_TRANSIENT), since command and phrase are gone once this
    // method returns. For the term 869 the bindings are 869, "869" with its quotes, and %869%.
    sqlite3_bind_text(stmt, 1, command->barcode.constData(), int(command->barcode.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, phrase.constData(), int(phrase.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, command->pattern.constData(), int(command->pattern.size()),
                      SQLITE_TRANSIENT);
    return stmt;
}

}  // namespace etikon::server
