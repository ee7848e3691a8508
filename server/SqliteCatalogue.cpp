#include "SqliteCatalogue.h"

#include "Currency.h"
#include "LookupRewrite.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>

namespace etikon::server {

using protocol::Column;
using protocol::ColumnType;
using protocol::Row;
using protocol::Value;
namespace errc = protocol::errc;
using Clock = std::chrono::steady_clock;

struct SqliteCatalogue::Connection
{
    sqlite3 *db = nullptr;
    const std::atomic<bool> *stopping = nullptr;
    Clock::time_point deadline;
    bool timedOut = false;
    // Why the authorizer last said no, for the error reply.
    QString denied;

    // The file this connection reads. A catalogue replaced by renaming a new
    // file over the old one (demo --force) has a new inode; connections to
    // the old one are then closed instead of reused.
    ino_t inode = 0;
    // The lookup served from the indexes; holds prepared statements, so it
    // goes before the database is closed.
    std::unique_ptr<LookupRewriter> rewriter;

    ~Connection()
    {
        rewriter.reset();
        sqlite3_close_v2(db);
    }
};

namespace {

ino_t inodeOf(const QString &path)
{
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// Runs every 1000 virtual machine instructions; a non-zero answer interrupts
// the statement with SQLITE_INTERRUPT.
int progressHandler(void *context)
{
    auto *c = static_cast<SqliteCatalogue::Connection *>(context);
    if (c->stopping->load(std::memory_order_relaxed))
        return 1;
    if (Clock::now() > c->deadline) {
        c->timedOut = true;
        return 1;
    }
    return 0;
}

// Called while a statement is compiled. The connection is read-only already;
// this keeps a reading statement from reaching other files (ATTACH), changing
// connection state (PRAGMA, BEGIN that would outlive the request) or loading code.
int authorizer(void *context,
               int action,
               const char *arg1,
               const char *arg2,
               const char *,
               const char *)
{
    auto *c = static_cast<SqliteCatalogue::Connection *>(context);
    switch (action) {
        case SQLITE_ATTACH:
            c->denied = QStringLiteral("ATTACH is not allowed");
            return SQLITE_DENY;
        case SQLITE_DETACH:
            c->denied = QStringLiteral("DETACH is not allowed");
            return SQLITE_DENY;
        case SQLITE_PRAGMA:
            c->denied = QStringLiteral("PRAGMA %1 is not allowed").arg(QString::fromUtf8(arg1));
            return SQLITE_DENY;
        case SQLITE_TRANSACTION:
        case SQLITE_SAVEPOINT:
            c->denied = QStringLiteral("transaction control is not allowed");
            return SQLITE_DENY;
        case SQLITE_FUNCTION: {
            const QByteArray name = QByteArray(arg2).toLower();
            if (name == "load_extension" || name == "fts3_tokenizer") {
                c->denied =
                    QStringLiteral("the function %1 is not allowed").arg(QString::fromUtf8(arg2));
                return SQLITE_DENY;
            }
            return SQLITE_OK;
        }
        default:
            return SQLITE_OK;
    }
}

QString sqliteOpenError(sqlite3 *db, int rc)
{
    return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
}

// Opens one read-only connection with the guards above installed; on failure
// returns null and sets *error to SQLite's reason.
SqliteCatalogue::Connection *openConnection(const QString &path,
                                            const CatalogueOptions &options,
                                            const std::atomic<bool> *stopping,
                                            QString *error)
{
    // The path is made absolute so that a name beginning with "file:" is never
    // read as a URI (Debian's SQLite interprets URIs by default).
    const QByteArray file = QFileInfo(path).absoluteFilePath().toUtf8();
    auto *c = new SqliteCatalogue::Connection;
    c->stopping = stopping;
    c->inode = inodeOf(path);
    const int rc = sqlite3_open_v2(file.constData(), &c->db,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        *error = sqliteOpenError(c->db, rc);
        delete c;
        return nullptr;
    }
    sqlite3_extended_result_codes(c->db, 0);
    sqlite3_db_config(c->db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(c->db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    sqlite3_db_config(c->db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(c->db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // No single value may be larger than a whole result may be.
    sqlite3_limit(c->db, SQLITE_LIMIT_LENGTH, int(qMin<qint64>(options.maxResultBytes, 1 << 30)));
    sqlite3_limit(c->db, SQLITE_LIMIT_ATTACHED, 0);
    // A reader waits briefly while an import commits instead of failing at once.
    sqlite3_busy_timeout(c->db, qMin(options.queryTimeoutMs, 2000));
    sqlite3_progress_handler(c->db, 1000, progressHandler, c);
    sqlite3_set_authorizer(c->db, authorizer, c);

    // Opening is lazy: read the schema now so that a file that is not a
    // database, or lacks the product table, is reported at start-up.
    sqlite3_stmt *stmt = nullptr;
    c->deadline = Clock::now() + std::chrono::milliseconds(options.queryTimeoutMs);
    int prc = sqlite3_prepare_v2(
        c->db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'urunler'", -1,
        &stmt, nullptr);
    if (prc == SQLITE_OK)
        prc = sqlite3_step(stmt);
    const bool hasTable = prc == SQLITE_ROW && sqlite3_column_int(stmt, 0) == 1;
    if (prc != SQLITE_ROW)
        *error = QString::fromUtf8(sqlite3_errmsg(c->db));
    else if (!hasTable)
        *error = QStringLiteral("it has no table \"urunler\"");
    sqlite3_finalize(stmt);
    if (prc != SQLITE_ROW || !hasTable) {
        delete c;
        return nullptr;
    }
    c->rewriter = std::make_unique<LookupRewriter>(c->db);
    return c;
}

// One fetched value before the column's type is known.
struct Cell
{
    int storage = SQLITE_NULL;
    qint64 integer = 0;
    double real = 0;
    QByteArray text;
};

std::optional<ColumnType> declaredType(const char *decl)
{
    if (!decl)
        return std::nullopt;
    const QByteArray d = QByteArray(decl).toUpper();
    if (d.contains("CURRENCY") || d.contains("MONEY") || d.contains("DECIMAL") ||
        d.contains("NUMERIC"))
        return ColumnType::Currency;
    if (d.contains("INT"))
        return ColumnType::Integer;
    if (d.contains("REAL") || d.contains("FLOA") || d.contains("DOUB"))
        return ColumnType::Float;
    return std::nullopt;
}

QString shortestFloat(double d)
{
    return QString::number(d, 'g', QLocale::FloatingPointShortest);
}

// Converts one cell to its wire text for a column of the given type; on a
// value that does not fit the type returns false with a reason in *why.
bool convert(const Cell &cell, ColumnType type, Value *out, QString *why)
{
    if (cell.storage == SQLITE_NULL) {
        *out = std::nullopt;
        return true;
    }
    if (cell.storage == SQLITE_BLOB) {
        *why = QStringLiteral("holds binary data, which cannot be sent");
        return false;
    }
    const QString text = cell.storage == SQLITE_TEXT ? QString::fromUtf8(cell.text) : QString();
    switch (type) {
        case ColumnType::Currency: {
            QString decimal;
            if (cell.storage == SQLITE_INTEGER) {
                decimal = QString::number(cell.integer);
            } else if (cell.storage == SQLITE_FLOAT) {
                // A REAL goes through its 15-significant-digit text, the precision
                // a double holds for every amount a shop uses.
                decimal = QString::number(cell.real, 'g', 15);
                if (decimal.contains(u'e'))
                    decimal = QString::number(cell.real, 'f', 6);
            } else {
                decimal = text;
            }
            const auto amount = protocol::Currency::parse(decimal);
            if (!amount) {
                *why = QStringLiteral("\"%1\" is not a currency amount").arg(decimal);
                return false;
            }
            *out = amount->toString();
            return true;
        }
        case ColumnType::Integer:
            if (cell.storage == SQLITE_INTEGER) {
                *out = QString::number(cell.integer);
                return true;
            }
            if (cell.storage == SQLITE_FLOAT) {
                if (std::trunc(cell.real) == cell.real && std::abs(cell.real) < 9.2e18) {
                    *out = QString::number(qint64(cell.real));
                    return true;
                }
                *why = QStringLiteral("%1 is not an integer").arg(shortestFloat(cell.real));
                return false;
            } else {
                bool ok = false;
                const qint64 v = text.toLongLong(&ok);
                if (!ok) {
                    *why = QStringLiteral("\"%1\" is not an integer").arg(text);
                    return false;
                }
                *out = QString::number(v);
                return true;
            }
        case ColumnType::Float:
            if (cell.storage == SQLITE_INTEGER) {
                *out = QString::number(cell.integer);
                return true;
            }
            if (cell.storage == SQLITE_FLOAT) {
                *out = shortestFloat(cell.real);
                return true;
            } else {
                bool ok = false;
                const double v = text.toDouble(&ok);
                if (!ok) {
                    *why = QStringLiteral("\"%1\" is not a number").arg(text);
                    return false;
                }
                *out = shortestFloat(v);
                return true;
            }
        case ColumnType::Text:
            if (cell.storage == SQLITE_INTEGER)
                *out = QString::number(cell.integer);
            else if (cell.storage == SQLITE_FLOAT)
                *out = shortestFloat(cell.real);
            else
                *out = text;
            return true;
    }
    return false;
}

ColumnType inferredType(const QList<QList<Cell>> &cells, int column)
{
    bool anyInteger = false;
    bool anyFloat = false;
    for (const QList<Cell> &row : cells) {
        switch (row[column].storage) {
            case SQLITE_INTEGER:
                anyInteger = true;
                break;
            case SQLITE_FLOAT:
                anyFloat = true;
                break;
            case SQLITE_TEXT:
            case SQLITE_BLOB:
                return ColumnType::Text;
            default:
                break;
        }
    }
    if (anyFloat)
        return ColumnType::Float;
    return anyInteger ? ColumnType::Integer : ColumnType::Text;
}

bool onlyBlanksAndComments(const char *tail, const char *end)
{
    for (const char *p = tail; p < end; ++p)
        if (!(*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v'))
            return false;
    return true;
}

// Steps a prepared statement to its end or rowCount rows, collecting cells.
// Returns SQLITE_DONE, SQLITE_TOOBIG when the values exceed maxBytes, or the
// failing step's code.
int collectRows(sqlite3_stmt *stmt, int rowCount, qint64 maxBytes, QList<QList<Cell>> *cells)
{
    const int columnCount = sqlite3_column_count(stmt);
    qint64 bytes = 0;
    while (rowCount < 0 || cells->size() < rowCount) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            return rc;
        QList<Cell> row(columnCount);
        bytes += 4;
        for (int i = 0; i < columnCount; ++i) {
            Cell &cell = row[i];
            cell.storage = sqlite3_column_type(stmt, i);
            switch (cell.storage) {
                case SQLITE_INTEGER:
                    cell.integer = sqlite3_column_int64(stmt, i);
                    bytes += 24;
                    break;
                case SQLITE_FLOAT:
                    cell.real = sqlite3_column_double(stmt, i);
                    bytes += 28;
                    break;
                case SQLITE_TEXT:
                case SQLITE_BLOB: {
                    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
                    const int n = sqlite3_column_bytes(stmt, i);
                    cell.text = QByteArray(p, n);
                    // JSON escaping may grow control characters sixfold; plain
                    // text is the common case and is counted as it stands.
                    bytes += n + 4;
                    break;
                }
                default:
                    bytes += 5;
                    break;
            }
        }
        cells->append(std::move(row));
        if (bytes > maxBytes)
            return SQLITE_TOOBIG;
    }
    return SQLITE_DONE;
}

// The reply for a statement that ran to its end: column names, types (the
// declared type, else inferred from the values) and converted rows; a value
// that does not fit its column's type is an sql-error naming both.
QueryOutcome finishOutcome(sqlite3_stmt *stmt, const QList<QList<Cell>> &cells)
{
    const int columnCount = sqlite3_column_count(stmt);
    QueryOutcome outcome;
    for (int i = 0; i < columnCount; ++i) {
        const auto declared = declaredType(sqlite3_column_decltype(stmt, i));
        outcome.columns.append(Column{QString::fromUtf8(sqlite3_column_name(stmt, i)),
                                      declared ? *declared : inferredType(cells, i)});
    }
    outcome.rows.reserve(cells.size());
    for (qsizetype r = 0; r < cells.size(); ++r) {
        Row row(columnCount);
        for (int i = 0; i < columnCount; ++i) {
            QString why;
            if (!convert(cells[r][i], outcome.columns[i].type, &row[i], &why))
                return QueryOutcome::failure(errc::kSqlError,
                                             QStringLiteral("column \"%1\", row %2: %3")
                                                 .arg(outcome.columns[i].name)
                                                 .arg(r + 1)
                                                 .arg(why));
        }
        outcome.rows.append(std::move(row));
    }
    outcome.ok = true;
    return outcome;
}

}  // namespace

SqliteCatalogue::SqliteCatalogue(const QString &path, const CatalogueOptions &options)
    : m_path(path), m_options(options)
{
}

SqliteCatalogue::~SqliteCatalogue()
{
    for (Connection *c : m_idle)
        delete c;
}

std::unique_ptr<SqliteCatalogue> SqliteCatalogue::open(const QString &path,
                                                       const CatalogueOptions &options,
                                                       QString *error)
{
    // SQLite keeps global allocation statistics under one mutex that every
    // connection's allocations take: with a connection per query thread that
    // mutex, not the lookups, bounds the throughput. The server uses neither
    // the statistics nor a soft heap limit. Only possible before SQLite's
    // first use in the process; later it is refused, harmlessly.
    static const int memstatusOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    Q_UNUSED(memstatusOff);
    std::unique_ptr<SqliteCatalogue> catalogue(new SqliteCatalogue(path, options));
    QString reason;
    Connection *first = openConnection(path, options, &catalogue->m_stopping, &reason);
    if (!first) {
        *error = QStringLiteral("cannot open catalogue %1: %2").arg(path, reason);
        return nullptr;
    }
    catalogue->m_idle.push_back(first);
    return catalogue;
}

QString SqliteCatalogue::describe() const
{
    return QStringLiteral("sqlite:") + m_path;
}

void SqliteCatalogue::interruptAll()
{
    m_stopping.store(true);
}

SqliteCatalogue::Connection *SqliteCatalogue::acquire(QString *error)
{
    const ino_t current = inodeOf(m_path);
    std::vector<Connection *> stale;
    Connection *found = nullptr;
    {
        std::lock_guard lock(m_mutex);
        while (!m_idle.empty() && !found) {
            Connection *c = m_idle.back();
            m_idle.pop_back();
            if (c->inode == current)
                found = c;
            else
                stale.push_back(c);
        }
    }
    for (Connection *c : stale)
        delete c;
    return found ? found : openConnection(m_path, m_options, &m_stopping, error);
}

void SqliteCatalogue::release(Connection *connection, bool reusable)
{
    if (!reusable) {
        delete connection;
        return;
    }
    std::lock_guard lock(m_mutex);
    m_idle.push_back(connection);
}

QueryOutcome SqliteCatalogue::query(const QString &commandText, int rowCount)
{
    if (m_stopping.load())
        return QueryOutcome::failure(errc::kInternal,
                                     QStringLiteral("the server is shutting down"));
    QString openError;
    Connection *c = acquire(&openError);
    if (!c)
        return QueryOutcome::failure(
            errc::kInternal, QStringLiteral("cannot open catalogue %1: %2").arg(m_path, openError));
    c->deadline = Clock::now() + std::chrono::milliseconds(m_options.queryTimeoutMs);
    c->timedOut = false;
    c->denied.clear();

    // Maps a failed prepare or step to the error reply it deserves.
    auto failure = [&](int rc) {
        if (rc == SQLITE_INTERRUPT && c->timedOut)
            return QueryOutcome::failure(
                errc::kTimeout,
                QStringLiteral("the statement ran longer than %1 ms and was stopped")
                    .arg(m_options.queryTimeoutMs));
        if (rc == SQLITE_INTERRUPT && m_stopping.load())
            return QueryOutcome::failure(errc::kInternal,
                                         QStringLiteral("the server is shutting down"));
        if (rc == SQLITE_AUTH)
            return QueryOutcome::failure(
                errc::kStatementRefused,
                c->denied.isEmpty() ? QString::fromUtf8(sqlite3_errmsg(c->db)) : c->denied);
        if (rc == SQLITE_TOOBIG)
            return QueryOutcome::failure(
                errc::kResultTooLarge,
                QStringLiteral("the result is larger than %1 bytes; ask for fewer rows")
                    .arg(m_options.maxResultBytes));
        return QueryOutcome::failure(errc::kSqlError, QString::fromUtf8(sqlite3_errmsg(c->db)));
    };

    const QByteArray sql = commandText.toUtf8();
    QList<QList<Cell>> cells;
    // The lookup is answered from the indexes when the catalogue allows it
    // (see LookupRewrite.h). Should that statement fail for any reason but a
    // stop (the search index dropped under a running server, say), the
    // command text runs as it stands, as it would without the index.
    sqlite3_stmt *stmt = c->rewriter->prepare(sql);
    if (stmt) {
        const int rc = collectRows(stmt, rowCount, m_options.maxResultBytes, &cells);
        if (rc == SQLITE_DONE || rc == SQLITE_TOOBIG || rc == SQLITE_INTERRUPT) {
            QueryOutcome o;
            if (rc != SQLITE_DONE)
                o = failure(rc);
            else
                o = finishOutcome(stmt, cells);
            LookupRewriter::done(stmt);
            release(c, sqlite3_get_autocommit(c->db));
            return o;
        }
        LookupRewriter::done(stmt);
        c->rewriter->forget();
        stmt = nullptr;
        cells.clear();
        c->deadline = Clock::now() + std::chrono::milliseconds(m_options.queryTimeoutMs);
    }

    const char *end = sql.constData() + sql.size();
    const char *tail = nullptr;
    int rc = sqlite3_prepare_v2(c->db, sql.constData(), int(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) {
        QueryOutcome o = failure(rc);
        release(c, true);
        return o;
    }
    if (!stmt) {
        release(c, true);
        return QueryOutcome::failure(errc::kStatementRefused,
                                     QStringLiteral("the command text holds no statement"));
    }
    if (tail && !onlyBlanksAndComments(tail, end)) {
        // Compiling the rest is the one reliable way to tell comments from a
        // second statement; anything it yields, or any error, means refusal.
        sqlite3_stmt *second = nullptr;
        const int rc2 = sqlite3_prepare_v2(c->db, tail, int(end - tail), &second, nullptr);
        const bool extra = rc2 != SQLITE_OK || second != nullptr;
        sqlite3_finalize(second);
        if (extra) {
            sqlite3_finalize(stmt);
            release(c, true);
            return QueryOutcome::failure(
                errc::kStatementRefused,
                QStringLiteral("the command text must hold exactly one statement"));
        }
    }
    if (!sqlite3_stmt_readonly(stmt)) {
        sqlite3_finalize(stmt);
        release(c, true);
        return QueryOutcome::failure(
            errc::kStatementRefused,
            QStringLiteral("only statements that read are served; this one would change the "
                           "catalogue"));
    }

    rc = collectRows(stmt, rowCount, m_options.maxResultBytes, &cells);
    QueryOutcome outcome = rc == SQLITE_DONE ? finishOutcome(stmt, cells) : failure(rc);
    sqlite3_finalize(stmt);
    // A reading statement never leaves a transaction open; if one did, the
    // connection is not handed to the next request.
    release(c, sqlite3_get_autocommit(c->db));
    return outcome;
}

}  // namespace etikon::server
