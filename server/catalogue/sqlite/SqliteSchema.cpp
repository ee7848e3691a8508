#include "catalogue/sqlite/SqliteSchema.h"

#include "common/SqliteUtil.h"

#include <sqlite3.h>

#include <QByteArrayView>

#include <cstring>
#include <iterator>

namespace etikon::server {

namespace {

// The sql column of the sqlite_master entry of this type and name; false when
// there is none.
bool masterSql(sqlite3 *db, const char *type, const char *name, QByteArray *sql)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE type = ?1 AND name = ?2", -1,
                           &stmt, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_text(stmt, 1, type, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, name, -1, SQLITE_STATIC);
    const bool found = sqlite3_step(stmt) == SQLITE_ROW;
    if (found)
        *sql = QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)),
                          sqlite3_column_bytes(stmt, 0));
    sqlite3_finalize(stmt);
    return found;
}

// True when sqlite_master has anything whose name starts with urunler_obrk2
// (the search table, its shadow tables, the triggers).
bool hasAnySearchObject(sqlite3 *db)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(
            db, "SELECT 1 FROM sqlite_master WHERE substr(name, 1, 13) = 'urunler_obrk2'", -1,
            &stmt, nullptr) != SQLITE_OK)
        return true;  // unknown: do not build over it
    const bool found = sqlite3_step(stmt) == SQLITE_ROW;
    sqlite3_finalize(stmt);
    return found;
}

// Whether every object of a layout is there word for word.
bool hasObjects(sqlite3 *db, const SqliteSchemaObject *objects, std::size_t count)
{
    QByteArray sql;
    for (std::size_t i = 0; i < count; ++i)
        if (!masterSql(db, objects[i].type, objects[i].name, &sql) || sql != objects[i].sql)
            return false;
    return true;
}

bool isAsciiDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// Longest obrk2 value the gram function cuts: it walks each position from the
// start, so a value of n bytes costs n * n / 2 steps. Longer ones (rare) take
// the triggers' SQL.
constexpr int kMaxPlainTextBytes = 256;

// etikon_plain_text(f): 1 when f is valid UTF-8 without NUL (where cutting by
// bytes and counting lead bytes agrees with SQLite's substr, instr and length)
// of at most kMaxPlainTextBytes, else 0.
void plainTextFunction(sqlite3_context *context, int, sqlite3_value **argv)
{
    const auto *z = static_cast<const unsigned char *>(sqlite3_value_text(argv[0]));
    const int bytes = sqlite3_value_bytes(argv[0]);
    bool plain = z != nullptr && bytes <= kMaxPlainTextBytes &&
                 QByteArrayView(reinterpret_cast<const char *>(z), bytes).isValidUtf8() &&
                 std::memchr(z, 0, std::size_t(bytes)) == nullptr;
    sqlite3_result_int(context, plain ? 1 : 0);
}

// Every packed entry is one of SQLite's six-byte integers.
static_assert(kSqliteGramBias * kSqliteUidSpan <= (qint64(1) << 47));
static_assert((9999999 - kSqliteGramBias + 1) * kSqliteUidSpan <= (qint64(1) << 47));

// etikon_entry(f, n, uid): the entry of the gram at character n (from 1) of
// the plain text f (see above) for the row uid, exactly as
// ETIKON_SQLITE_ENTRY_OF of SqliteSchema.h makes it: the gram is at most 7
// characters, cut before the first blank or comma; NULL under 3 characters;
// for ASCII digits and a uid in range the packed integer, else the text
// "gram uid". In plain text a character is a lead byte and its continuation
// bytes, as SQLite's substr counts them.
void entryFunction(sqlite3_context *context, int, sqlite3_value **argv)
{
    const auto *z = static_cast<const unsigned char *>(sqlite3_value_text(argv[0]));
    if (!z) {
        sqlite3_result_null(context);
        return;
    }
    int bytes = sqlite3_value_bytes(argv[0]);
    {
        // From the n-th character, at most kSqliteGramLength characters.
        qint64 n = sqlite3_value_int64(argv[1]);
        int at = 0;
        while (at < bytes && n > 1) {
            ++at;
            while (at < bytes && (z[at] & 0xC0) == 0x80)
                ++at;
            --n;
        }
        z += at;
        bytes -= at;
        int end = 0, chars = 0;
        while (end < bytes && chars < kSqliteGramLength) {
            ++end;
            while (end < bytes && (z[end] & 0xC0) == 0x80)
                ++end;
            ++chars;
        }
        bytes = end;
    }
    int cut = 0;
    int characters = 0;
    bool digits = true;
    for (; cut < bytes; ++cut) {
        const unsigned char c = z[cut];
        if (c != 0 && std::strchr(kSqliteGramSeparators, c))
            break;
        if ((c & 0xC0) != 0x80)
            ++characters;
        digits = digits && isAsciiDigit(c);
    }
    if (characters < kSqliteMinGramLength) {
        sqlite3_result_null(context);
        return;
    }
    const qint64 uid = sqlite3_value_int64(argv[2]);
    if (!digits || uid < 0 || uid >= kSqliteUidSpan) {
        QByteArray text(reinterpret_cast<const char *>(z), cut);
        text += ' ';
        text += QByteArray::number(uid);
        sqlite3_result_text(context, text.constData(), int(text.size()), SQLITE_TRANSIENT);
        return;
    }
    qint64 gram = 0;
    for (int i = 0; i < kSqliteGramLength; ++i)
        gram = gram * 10 + (i < cut ? z[i] - '0' : 0);
    sqlite3_result_int64(context, (gram - kSqliteGramBias) * kSqliteUidSpan + uid);
}

}  // namespace

bool createSqliteSchema(sqlite3 *db, QString *error)
{
    return sqliteExec(db, kSqliteSchemaSql, error);
}

bool hasSqliteSchema(sqlite3 *db)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'urunler'",
                           -1, &stmt, nullptr) != SQLITE_OK)
        return false;
    const bool found = sqlite3_step(stmt) == SQLITE_ROW;
    sqlite3_finalize(stmt);
    return found;
}

SqliteSearchLayout sqliteSearchLayout(sqlite3 *db)
{
    SqliteSearchLayout layout;
    if (hasObjects(db, kSqliteSearchObjects, std::size(kSqliteSearchObjects)))
        layout = SqliteSearchLayout::Packed;
    else if (hasObjects(db, kSqliteTokenSearchObjects, std::size(kSqliteTokenSearchObjects)))
        layout = SqliteSearchLayout::Token;
    else if (hasObjects(db, kSqlitePositionalSearchObjects,
                        std::size(kSqlitePositionalSearchObjects)))
        layout = SqliteSearchLayout::Positional;
    else
        return SqliteSearchLayout::None;
    // Positions 1..4096 and nothing else (n is the rowid: unique).
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*), min(n), max(n) FROM urunler_obrk2_pos", -1, &stmt,
                           nullptr) != SQLITE_OK)
        return SqliteSearchLayout::None;
    const bool complete =
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) == kSqliteGramPositions &&
        sqlite3_column_int(stmt, 1) == 1 && sqlite3_column_int(stmt, 2) == kSqliteGramPositions;
    sqlite3_finalize(stmt);
    return complete ? layout : SqliteSearchLayout::None;
}

bool hasSqliteSearchIndex(sqlite3 *db)
{
    return sqliteSearchLayout(db) != SqliteSearchLayout::None;
}

bool buildSqliteSearchIndex(sqlite3 *db, QString *error)
{
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY;
    if (sqlite3_create_function_v2(db, "etikon_entry", 3, kFlags, nullptr, entryFunction, nullptr,
                                   nullptr, nullptr) != SQLITE_OK ||
        sqlite3_create_function_v2(db, "etikon_plain_text", 1, kFlags, nullptr, plainTextFunction,
                                   nullptr, nullptr, nullptr) != SQLITE_OK) {
        if (error)
            *error = QString::fromUtf8(sqlite3_errmsg(db));
        return false;
    }
    // The fill's sort may use a second thread; the connection's setting is
    // put back afterwards.
    const int threads = sqlite3_limit(db, SQLITE_LIMIT_WORKER_THREADS, -1);
    sqlite3_limit(db, SQLITE_LIMIT_WORKER_THREADS, 2);
    const bool ok = sqliteExec(db, kSqliteSearchIndexBeforeFillSql, error) &&
                    sqliteExec(db, kSqliteFastFillSql, error) &&
                    sqliteExec(db, kSqliteOtherFillSql, error) &&
                    sqliteExec(db, kSqliteCopyFillSql, error) &&
                    sqliteExec(db, kSqliteSearchIndexAfterFillSql, error);
    sqlite3_limit(db, SQLITE_LIMIT_WORKER_THREADS, threads);
    if (!ok)
        sqliteExec(db, "DROP TABLE IF EXISTS temp.urunler_obrk2_fill", nullptr);
    // Gone again: nothing in the catalogue may depend on them.
    sqlite3_create_function_v2(db, "etikon_entry", 3, kFlags, nullptr, nullptr, nullptr, nullptr,
                               nullptr);
    sqlite3_create_function_v2(db, "etikon_plain_text", 1, kFlags, nullptr, nullptr, nullptr,
                               nullptr, nullptr);
    return ok;
}

bool createSqliteIndexes(sqlite3 *db, QString *error)
{
    return sqliteExec(db, "CREATE INDEX urunler_ubarkod ON urunler(ubarkod)", error) &&
           buildSqliteSearchIndex(db, error);
}

bool ensureSqliteSearchIndex(sqlite3 *db, bool *added, QString *error)
{
    *added = false;
    const bool ownTransaction = sqlite3_get_autocommit(db) != 0;
    if (ownTransaction && !sqliteExec(db, "BEGIN IMMEDIATE", error))
        return false;
    const auto finish = [&](bool ok) {
        if (!ownTransaction)
            return ok;
        if (ok)
            return sqliteExec(db, "COMMIT", error);
        sqliteExec(db, "ROLLBACK", nullptr);
        return false;
    };
    if (hasSqliteSearchIndex(db))
        return finish(true);
    if (!hasSqliteSchema(db)) {
        if (error)
            *error = QStringLiteral("the file has no table \"urunler\"");
        return finish(false);
    }
    if (hasAnySearchObject(db)) {
        if (error)
            *error = QStringLiteral(
                "the catalogue holds a search index \"urunler_obrk2\" that this version did not "
                "make; drop it (with its triggers) to have it made anew");
        return finish(false);
    }
    if (!buildSqliteSearchIndex(db, error))
        return finish(false);
    *added = true;
    return finish(true);
}

}  // namespace etikon::server
