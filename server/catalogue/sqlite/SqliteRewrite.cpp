#include "catalogue/sqlite/SqliteRewrite.h"

#include "catalogue/sqlite/SqliteSchema.h"

#include <sqlite3.h>

#include <cstring>

namespace etikon::server {

namespace {

// ASCII letters a piece may hold: each doubles the ranges (kMaxGramRanges).
constexpr int kMaxPieceLetters = 3;

// The plain statement's order is its table scan's: rowid order. Candidates
// come from the ubarkod index, the search index (one range per case variant)
// and the partial index of long obrk2 values; the IN list is walked in rowid
// order, so no sort step is needed. Column names are spelled out so that they
// stay those of the plain statement; declared types follow the columns.
// Parameters: ?1 the barcode, ?2 the LIKE pattern, ?3 and on the ranges.
QByteArray rewrittenSql(int ranges, bool escape, SqliteSearchLayout layout)
{
    // The uid of a candidate, and the column the ranges are of.
    const bool packed = layout == SqliteSearchLayout::Packed;
    const QByteArray uid = packed ? QByteArray(kSqliteEntryUidSql) : QByteArray("uid");
    const QByteArray key = packed ? "entry" : "gram";
    QByteArray sql =
        "SELECT ubarkod AS ubarkod, uad AS uad, usonsatfiy AS usonsatfiy FROM urunler "
        "WHERE rowid IN (SELECT rowid FROM urunler WHERE ubarkod = ?1";
    for (int i = 0; i < ranges; ++i)
        sql += " UNION ALL SELECT " + uid + " FROM urunler_obrk2 WHERE " + key + " >= ?" +
               QByteArray::number(3 + 2 * i) + " AND " + key + " < ?" +
               QByteArray::number(4 + 2 * i);
    sql +=
        " UNION ALL SELECT uid FROM urunler WHERE length(CAST(obrk2 AS TEXT)) > 4096) "
        "AND (ubarkod = ?1 OR obrk2 LIKE ?2";
    sql += escape ? " ESCAPE '\\') ORDER BY rowid" : ") ORDER BY rowid";
    return sql;
}

// The one scan the rewritten statement may make: the partial index, which
// holds only obrk2 values longer than the gram positions (usually none).
constexpr const char *kAllowedScan = "SCAN urunler USING INDEX urunler_obrk2_long";

// A lookup whose plan is checked: the plain statement must be one scan of
// urunler, and nothing else, for rowid order to be its order.
constexpr const char *kPlanProbeSql =
    "EXPLAIN QUERY PLAN Select ubarkod,uad,usonsatfiy from urunler where ubarkod = 'x' or "
    "obrk2 like '%xyz%'";

// Reads the query plan of sql (EXPLAIN QUERY PLAN is put in front when
// missing). With only set, true when the plan is that one line; with
// allowedScan set, true when every line that scans is that line.
bool planIs(sqlite3 *db, const char *sql, const char *only, const char *allowedScan)
{
    QByteArray text(sql);
    if (!text.startsWith("EXPLAIN"))
        text.prepend("EXPLAIN QUERY PLAN ");
    sqlite3_stmt *plan = nullptr;
    if (sqlite3_prepare_v2(db, text.constData(), int(text.size()), &plan, nullptr) != SQLITE_OK)
        return false;
    int rows = 0;
    bool ok = true;
    int rc;
    while ((rc = sqlite3_step(plan)) == SQLITE_ROW) {
        ++rows;
        const auto *d = reinterpret_cast<const char *>(sqlite3_column_text(plan, 3));
        const QByteArray detail = d ? QByteArray(d) : QByteArray();
        if (only && detail != only)
            ok = false;
        if (allowedScan && detail.startsWith("SCAN") && detail != allowedScan)
            ok = false;
    }
    sqlite3_finalize(plan);
    return rc == SQLITE_DONE && ok && rows > 0 && (!only || rows == 1);
}

}  // namespace

QList<GramRange> gramRanges(QByteArrayView literal, SqliteSearchLayout layout)
{
    // The token and packed layouts cut grams at separators and keep none
    // under kSqliteMinGramLength; the packed one's are shorter.
    const bool cut = layout != SqliteSearchLayout::Positional;
    const bool packed = layout == SqliteSearchLayout::Packed;
    const int gramLength = packed ? kSqliteGramLength : kSqliteEarlierGramLength;
    const LiteralPiece chosen =
        selectivePiece(literal, gramLength, kMaxPieceLetters,
                       cut ? QByteArrayView(kSqliteGramSeparators) : QByteArrayView());
    if (chosen.size == 0)
        return {};
    const QByteArray piece = literal.sliced(chosen.offset, chosen.size).toByteArray();
    QList<qsizetype> letterBytes;
    bool digits = true;
    qsizetype characters = 0;
    for (qsizetype i = 0; i < piece.size(); ++i) {
        const char ch = piece[i];
        if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'))
            letterBytes.append(i);
        digits = digits && ch >= '0' && ch <= '9';
        characters += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 ? 1 : 0;
    }
    QList<GramRange> ranges;
    if (cut && characters < kSqliteMinGramLength)
        return ranges;
    if (cut && digits) {
        // The piece padded with zeros, and the next such number: every gram
        // of digits starting with the piece lies between them.
        qint64 step = 1;
        for (qsizetype i = piece.size(); i < gramLength; ++i)
            step *= 10;
        GramRange r;
        r.integer = true;
        r.lowerNumber = piece.toLongLong() * step;
        r.upperNumber = r.lowerNumber + step;
        if (packed) {
            // Every uid of each such gram.
            r.lowerNumber = (r.lowerNumber - kSqliteGramBias) * kSqliteUidSpan;
            r.upperNumber = (r.upperNumber - kSqliteGramBias) * kSqliteUidSpan;
        }
        ranges.append(r);
        // The texts starting with the piece: grams of a shorter piece
        // followed by other characters; in the packed layout also the grams
        // of rows whose uid is out of the packed range, whatever the length.
        if (piece.size() == gramLength && !packed)
            return ranges;
    }
    for (int variant = 0; variant < (1 << letterBytes.size()); ++variant) {
        GramRange r;
        r.lower = piece;
        for (qsizetype k = 0; k < letterBytes.size(); ++k) {
            char &ch = r.lower[letterBytes[k]];
            ch = (variant >> k) & 1 ? char(ch & ~0x20) : char(ch | 0x20);
        }
        // The least byte string above every string that starts with lower.
        r.upper = r.lower;
        while (!r.upper.isEmpty() && static_cast<unsigned char>(r.upper.back()) == 0xFF)
            r.upper.chop(1);
        if (!r.upper.isEmpty())
            r.upper.back() = char(static_cast<unsigned char>(r.upper.back()) + 1);
        ranges.append(r);
    }
    return ranges;
}

LookupRewriter::LookupRewriter(sqlite3 *db) : m_db(db)
{
    // A statement whose LIKE pattern is a parameter is otherwise compiled
    // anew each time the pattern is bound (SQLite plans LIKE with the value
    // in hand), which took three quarters of a lookup. With the planner's
    // stability guarantee the plan is the one checked in check(), whatever
    // the values.
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
}

LookupRewriter::~LookupRewriter()
{
    finalizeStatements();
    for (sqlite3_stmt *stmt : m_plain)
        sqlite3_finalize(stmt);
}

void LookupRewriter::finalizeStatements()
{
    for (auto &byCount : m_statements)
        for (sqlite3_stmt *&stmt : byCount) {
            sqlite3_finalize(stmt);
            stmt = nullptr;
        }
}

sqlite3_stmt *LookupRewriter::preparePlain(const LookupCommand &command)
{
    sqlite3_stmt **stmt = &m_plain[command.escape ? 1 : 0];
    if (!*stmt) {
        // The command text's own words, with parameters for the two literals.
        QByteArray sql = kLookupPrefix.toByteArray() + "?1" + kLookupMiddle.toByteArray() + "?2";
        if (command.escape)
            sql += kLookupEscapeClause.toByteArray();
        if (sqlite3_prepare_v3(m_db, sql.constData(), int(sql.size()), SQLITE_PREPARE_PERSISTENT,
                               stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(*stmt);
            *stmt = nullptr;
            return nullptr;
        }
    }
    sqlite3_bind_text(*stmt, 1, command.barcode.constData(), int(command.barcode.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(*stmt, 2, command.pattern.constData(), int(command.pattern.size()),
                      SQLITE_TRANSIENT);
    return *stmt;
}

void LookupRewriter::done(sqlite3_stmt *statement)
{
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
}

void LookupRewriter::forget()
{
    m_checked = false;
}

bool LookupRewriter::needsCheck()
{
    unsigned int version = 0;
    sqlite3_file_control(m_db, "main", SQLITE_FCNTL_DATA_VERSION, &version);
    return !m_checked || version != m_dataVersion;
}

bool LookupRewriter::available()
{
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
    const SqliteSearchLayout before = m_layout;
    m_layout = sqliteSearchLayout(m_db);
    // The statements are the layout's: prepared again for another one.
    if (m_layout != before)
        finalizeStatements();
    if (m_layout == SqliteSearchLayout::None)
        return false;
    // uid must be the rowid: the search index's rowids are uids.
    const char *declared = nullptr;
    int primaryKey = 0;
    if (sqlite3_table_column_metadata(m_db, "main", "urunler", "uid", &declared, nullptr, nullptr,
                                      &primaryKey, nullptr) != SQLITE_OK ||
        !primaryKey || !declared || sqlite3_stricmp(declared, "INTEGER") != 0)
        return false;
    if (!planIs(m_db, kPlanProbeSql, "SCAN urunler", nullptr))
        return false;
    for (int ranges = 1; ranges <= kMaxGramRanges; ranges *= 2)
        for (const bool escape : {false, true})
            if (!planIs(m_db, rewrittenSql(ranges, escape, m_layout).constData(), nullptr,
                        kAllowedScan))
                return false;
    return true;
}

sqlite3_stmt *LookupRewriter::statement(int ranges, bool escape)
{
    int slot = 0;
    while ((1 << slot) < ranges)
        ++slot;
    sqlite3_stmt **stmt = &m_statements[slot][escape ? 1 : 0];
    if (!*stmt) {
        const QByteArray sql = rewrittenSql(1 << slot, escape, m_layout);
        if (sqlite3_prepare_v3(m_db, sql.constData(), int(sql.size()), SQLITE_PREPARE_PERSISTENT,
                               stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(*stmt);
            *stmt = nullptr;
        }
    }
    return *stmt;
}

sqlite3_stmt *LookupRewriter::prepare(QByteArrayView commandText)
{
    const auto command = parseLookupCommand(commandText);
    return command ? prepare(*command) : nullptr;
}

sqlite3_stmt *LookupRewriter::prepare(const LookupCommand &command)
{
    if (!isIndexServable(command) || !available())
        return nullptr;
    const QList<GramRange> ranges = gramRanges(command.literal, m_layout);
    if (ranges.isEmpty() || ranges.size() > kMaxGramRanges)
        return nullptr;
    sqlite3_stmt *stmt = statement(int(ranges.size()), command.escape);
    if (!stmt)
        return nullptr;
    sqlite3_bind_text(stmt, 1, command.barcode.constData(), int(command.barcode.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, command.pattern.constData(), int(command.pattern.size()),
                      SQLITE_TRANSIENT);
    // Slots beyond the ranges (the statement has a power of two of them) get
    // an empty range: '' <= gram < '' holds for no gram.
    const int rangeSlots = sqlite3_bind_parameter_count(stmt) / 2 - 1;
    for (int i = 0; i < rangeSlots; ++i) {
        const GramRange empty;
        const GramRange &r = i < ranges.size() ? ranges[i] : empty;
        if (r.integer) {
            sqlite3_bind_int64(stmt, 3 + 2 * i, r.lowerNumber);
            sqlite3_bind_int64(stmt, 4 + 2 * i, r.upperNumber);
            continue;
        }
        sqlite3_bind_text(stmt, 3 + 2 * i, r.lower.constData(), int(r.lower.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 4 + 2 * i, r.upper.constData(), int(r.upper.size()),
                          SQLITE_TRANSIENT);
    }
    return stmt;
}

}  // namespace etikon::server
