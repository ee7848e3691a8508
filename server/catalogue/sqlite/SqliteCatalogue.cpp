#include "catalogue/sqlite/SqliteCatalogue.h"

#include "Currency.h"
#include "catalogue/sqlite/SqliteRewrite.h"
#include "catalogue/sqlite/SqliteTools.h"
#include "common/Log.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <sqlite3.h>
#include <sys/stat.h>

#include <QSet>

#include <chrono>
#include <cmath>
#include <limits>

namespace etikon::server {

using protocol::Column;
using protocol::ColumnType;
using protocol::Row;
using protocol::Value;
namespace errc = protocol::errc;
using Clock = std::chrono::steady_clock;

namespace {

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

constexpr qint64 kNoDeadline = std::numeric_limits<qint64>::max();

}  // namespace

struct SqliteCatalogue::Connection
{
    sqlite3 *db = nullptr;
    const std::atomic<bool> *stopping = nullptr;
    // When the running statement must stop (steady clock, ns); kNoDeadline
    // while none runs. Read by the watchdog thread.
    std::atomic<qint64> deadline{kNoDeadline};
    std::atomic<bool> timedOut{false};
    // The watchdog interrupts only under this lock, and the worker clears
    // the deadline under it, so an interrupt never outlives its statement
    // by more than the end of that statement's step.
    std::mutex watch;
    // A client's command text is being compiled or run: the authorizer and
    // the limits are the strict ones.
    bool untrusted = false;
    // Why the authorizer last said no, for the error reply.
    QString denied;
    // SQLite's virtual table modules, whose eponymous tables a client's
    // statement may not read.
    QSet<QByteArray> modules;
    // The limits as opened (for the server's own statements).
    int ownLimits[SQLITE_LIMIT_WORKER_THREADS + 1] = {};

    // The file this connection reads. A catalogue replaced by renaming a new
    // file over the old one (demo --force) has a new inode; connections to
    // the old one are then closed instead of reused.
    ino_t inode = 0;
    // The lookup's statements; hold prepared statements, so they go before
    // the database is closed.
    std::unique_ptr<LookupRewriter> rewriter;

    ~Connection()
    {
        rewriter.reset();
        sqlite3_close_v2(db);
    }
};

namespace {

ino_t inodeOf(const QByteArray &encodedPath)
{
    struct stat info = {};
    return ::stat(encodedPath.constData(), &info) == 0 ? info.st_ino : 0;
}

// Runs every 1000 virtual machine instructions; a non-zero answer interrupts
// the statement with SQLITE_INTERRUPT.
int progressHandler(void *context)
{
    auto *c = static_cast<SqliteCatalogue::Connection *>(context);
    if (c->stopping->load(std::memory_order_relaxed))
        return 1;
    if (nowNs() > c->deadline.load(std::memory_order_relaxed)) {
        c->timedOut = true;
        return 1;
    }
    return 0;
}

// The functions a client's reading statement may call: aggregates, and
// scalar functions whose cost is linear in their input (which
// kMaxValueBytes bounds). Not among them: printf/format, replace, instr,
// trim with a character list, zeroblob, randomblob and the like (costly or
// unbounded work in one call), load_extension, and everything else.
const QSet<QByteArray> kReadFunctions = {
    "count",        "sum",   "total",    "avg",       "min",       "max",
    "group_concat", "abs",   "coalesce", "ifnull",    "iif",       "nullif",
    "length",       "lower", "upper",    "substr",    "substring", "round",
    "typeof",       "like",  "glob",     "likely",    "unlikely",  "likelihood",
    "date",         "time",  "datetime", "julianday", "strftime",  "unixepoch",
};

QString deniedAction(int action, const char *arg1, const char *arg2)
{
    const QString a1 = QString::fromUtf8(arg1 ? arg1 : "");
    const QString a2 = QString::fromUtf8(arg2 ? arg2 : "");
    switch (action) {
        case SQLITE_ATTACH:
            return QStringLiteral("ATTACH is not allowed");
        case SQLITE_DETACH:
            return QStringLiteral("DETACH is not allowed");
        case SQLITE_PRAGMA:
            return QStringLiteral("PRAGMA %1 is not allowed").arg(a1);
        case SQLITE_TRANSACTION:
        case SQLITE_SAVEPOINT:
            return QStringLiteral("transaction control is not allowed");
        case SQLITE_FUNCTION:
            return QStringLiteral("the function %1 is not allowed").arg(a2);
        case SQLITE_READ:
            return QStringLiteral("reading %1 is not allowed; only tables and views can be read")
                .arg(a1);
        default:
            return QStringLiteral(
                "only statements that read are served; this one would change the catalogue");
    }
}

// Called while a statement is compiled. The server's own statements are
// trusted. A client's statement may only read the catalogue's tables and
// views, and call the functions of kReadFunctions.
int authorizer(void *context,
               int action,
               const char *arg1,
               const char *arg2,
               const char *,
               const char *)
{
    auto *c = static_cast<SqliteCatalogue::Connection *>(context);
    if (!c->untrusted)
        return SQLITE_OK;
    switch (action) {
        case SQLITE_SELECT:
        case SQLITE_RECURSIVE:
            return SQLITE_OK;
        case SQLITE_READ: {
            // Tables, views and the statement's own common table
            // expressions; not the virtual tables of SQLite's modules
            // (dbstat, json_each, pragma_*, ...), which read other things.
            if (!arg1)
                break;
            const QByteArray table = QByteArray(arg1).toLower();
            if (!c->modules.contains(table) && !table.startsWith("pragma_"))
                return SQLITE_OK;
            break;
        }
        case SQLITE_FUNCTION:
            if (arg2 && kReadFunctions.contains(QByteArray(arg2).toLower()))
                return SQLITE_OK;
            break;
        default:
            break;
    }
    c->denied = deniedAction(action, arg1, arg2);
    return SQLITE_DENY;
}

// The limits for a client's statement: its own text is bounded by the
// request size already; these bound what it can make SQLite do.
struct StrictLimit
{
    int id;
    int value;
};
constexpr StrictLimit kStrictLimits[] = {
    {SQLITE_LIMIT_SQL_LENGTH, 100000},       {SQLITE_LIMIT_COLUMN, 200},
    {SQLITE_LIMIT_EXPR_DEPTH, 100},          {SQLITE_LIMIT_COMPOUND_SELECT, 20},
    {SQLITE_LIMIT_VDBE_OP, 50000},           {SQLITE_LIMIT_FUNCTION_ARG, 8},
    {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 200}, {SQLITE_LIMIT_VARIABLE_NUMBER, 10},
    {SQLITE_LIMIT_TRIGGER_DEPTH, 1},
};

void useLimits(SqliteCatalogue::Connection *c, bool strict)
{
    for (const StrictLimit &l : kStrictLimits)
        sqlite3_limit(c->db, l.id, strict ? l.value : c->ownLimits[l.id]);
}

// The names of SQLite's virtual table modules, each also an eponymous
// table a statement could read from.
QSet<QByteArray> moduleNames(sqlite3 *db)
{
    QSet<QByteArray> names;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_module_list", -1, &stmt, nullptr) ==
        SQLITE_OK)
        while (sqlite3_step(stmt) == SQLITE_ROW)
            names.insert(
                QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0))).toLower());
    sqlite3_finalize(stmt);
    return names;
}

QString sqliteOpenError(sqlite3 *db, int rc)
{
    return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
}

// Opens one read-only connection with the guards above installed; on failure
// returns null and sets *error to SQLite's reason, and *hotJournal when the
// file has a journal to roll back that a read-only connection may not.
std::unique_ptr<SqliteCatalogue::Connection> openConnectionOnce(const QString &path,
                                                                const CatalogueOptions &options,
                                                                const std::atomic<bool> *stopping,
                                                                bool *hotJournal,
                                                                QString *error)
{
    // The path is made absolute so that a name beginning with "file:" is never
    // read as a URI (Debian's SQLite interprets URIs by default).
    const QByteArray file = QFileInfo(path).absoluteFilePath().toUtf8();
    auto c = std::make_unique<SqliteCatalogue::Connection>();
    c->stopping = stopping;
    c->inode = inodeOf(QFile::encodeName(path));
    const int rc = sqlite3_open_v2(file.constData(), &c->db,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        *error = sqliteOpenError(c->db, rc);
        return nullptr;
    }
    sqlite3_extended_result_codes(c->db, 0);
    sqlite3_db_config(c->db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(c->db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    sqlite3_db_config(c->db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(c->db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(c->db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(c->db, SQLITE_DBCONFIG_ENABLE_VIEW, 1, nullptr);
    // No single value may be longer than this: it bounds what one function
    // call can make (printf, zeroblob, ||) and so how long it runs.
    sqlite3_limit(c->db, SQLITE_LIMIT_LENGTH,
                  int(qMin<qint64>(options.maxResultBytes, SqliteCatalogue::kMaxValueBytes)));
    sqlite3_limit(c->db, SQLITE_LIMIT_ATTACHED, 0);
    for (const StrictLimit &l : kStrictLimits)
        c->ownLimits[l.id] = sqlite3_limit(c->db, l.id, -1);
    // A reader waits briefly while an import commits instead of failing at once.
    sqlite3_busy_timeout(c->db, qMin(options.queryTimeoutMs, 2000));
    sqlite3_progress_handler(c->db, 1000, progressHandler, c.get());
    sqlite3_set_authorizer(c->db, authorizer, c.get());

    // Opening is lazy: read the schema now so that a file that is not a
    // database, or lacks the product table, is reported at start-up.
    sqlite3_stmt *stmt = nullptr;
    c->deadline = nowNs() + qint64(options.queryTimeoutMs) * 1000000;
    int prc = sqlite3_prepare_v2(
        c->db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'urunler'", -1,
        &stmt, nullptr);
    if (prc == SQLITE_OK)
        prc = sqlite3_step(stmt);
    const bool hasTable = prc == SQLITE_ROW && sqlite3_column_int(stmt, 0) == 1;
    if (prc != SQLITE_ROW) {
        *error = QString::fromUtf8(sqlite3_errmsg(c->db));
        *hotJournal = sqlite3_extended_errcode(c->db) == SQLITE_READONLY_ROLLBACK;
    } else if (!hasTable)
        *error = QStringLiteral("it has no table \"urunler\"");
    sqlite3_finalize(stmt);
    c->deadline = kNoDeadline;
    if (prc != SQLITE_ROW || !hasTable)
        return nullptr;
    c->modules = moduleNames(c->db);
    c->rewriter = std::make_unique<LookupRewriter>(c->db);
    return c;
}

// openConnectionOnce; a journal left by a writer's crash or a power cut is
// rolled back through a read-write connection of its own (what any writer
// would do first), when this process may write the file, and the open tried
// again. When it may not, *error names the command that does.
std::unique_ptr<SqliteCatalogue::Connection> openConnection(const QString &path,
                                                            const CatalogueOptions &options,
                                                            const std::atomic<bool> *stopping,
                                                            QString *error)
{
    bool hotJournal = false;
    auto c = openConnectionOnce(path, options, stopping, &hotJournal, error);
    if (c || !hotJournal)
        return c;
    QString why;
    if (!openSqliteForRepair(path, nullptr, &why)) {
        *error = sqliteHotJournalAdvice(path) + QStringLiteral(" (%1)").arg(why);
        return nullptr;
    }
    logLine(QStringLiteral("catalogue %1: rolled back an unfinished write left by a crash or "
                           "power cut")
                .arg(path));
    hotJournal = false;
    c = openConnectionOnce(path, options, stopping, &hotJournal, error);
    if (!c && hotJournal)
        *error = sqliteHotJournalAdvice(path);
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
    : m_path(path),
      m_encodedPath(QFile::encodeName(path)),
      m_options(options),
      m_pool(
          [this](QString *error) { return openConnection(m_path, m_options, &m_stopping, error); },
          [this](Connection &c) {
              // A reading statement never leaves a transaction open; if one
              // did, or the file was replaced, the connection is closed.
              return sqlite3_get_autocommit(c.db) && c.inode == inodeOf(m_encodedPath);
          },
          // Coming back, only the transaction is looked at: the file is
          // looked at before the connection serves again.
          [](Connection &c) { return sqlite3_get_autocommit(c.db) != 0; })
{
    setQueryTimeoutMs(options.queryTimeoutMs);
    m_watchdog = std::thread([this] { watchdog(); });
}

SqliteCatalogue::~SqliteCatalogue()
{
    {
        std::lock_guard lock(m_watchMutex);
        m_watchStop = true;
    }
    m_watchWake.notify_all();
    m_watchdog.join();
}

void SqliteCatalogue::watchdog()
{
    // The progress handler stops a statement between virtual machine
    // instructions; this also stops one busy inside a single long step.
    std::unique_lock lock(m_watchMutex);
    while (!m_watchStop) {
        m_watchWake.wait_for(lock, std::chrono::milliseconds(100));
        const qint64 now = nowNs();
        m_pool.forEachBusy([now](Connection &c) {
            std::lock_guard watch(c.watch);
            if (now > c.deadline.load()) {
                c.timedOut = true;
                sqlite3_interrupt(c.db);
            }
        });
    }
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
    // The first connection is opened now, so that a bad file is reported at
    // start-up; it goes to the pool when the lease ends.
    if (!catalogue->m_pool.acquire(&reason)) {
        *error = QStringLiteral("cannot open catalogue %1: %2").arg(path, reason);
        return nullptr;
    }
    return catalogue;
}

QString SqliteCatalogue::describe() const
{
    return QStringLiteral("sqlite:") + m_path;
}

void SqliteCatalogue::interruptAll()
{
    m_stopping.store(true);
    m_pool.forEachBusy([](Connection &c) { sqlite3_interrupt(c.db); });
}

SqliteCatalogue::Pool::Lease SqliteCatalogue::begin(Deadline deadline,
                                                    QueryOutcome *refusal,
                                                    bool idleOnly)
{
    if (m_stopping.load()) {
        *refusal =
            QueryOutcome::failure(errc::kInternal, QStringLiteral("the server is shutting down"));
        return {};
    }
    if (Clock::now() >= deadline) {
        *refusal = QueryOutcome::failure(
            errc::kTimeout,
            QStringLiteral("the statement waited for a worker longer than its time limit of %1 ms")
                .arg(queryTimeoutMs()));
        return {};
    }
    QString error;
    Pool::Lease c = m_pool.acquire(&error, idleOnly);
    if (!c && idleOnly && error.isEmpty())
        return c;
    if (!c) {
        *refusal = QueryOutcome::failure(
            errc::kInternal, QStringLiteral("cannot open catalogue %1: %2").arg(m_path, error));
        return c;
    }
    if (c->timedOut) {
        // The last statement on this connection was interrupted at its time
        // limit; a trivial statement clears an interrupt that arrived as it
        // ended, so that it cannot stop the next one.
        sqlite3_exec(c->db, "SELECT 1", nullptr, nullptr, nullptr);
    }
    c->timedOut = false;
    c->denied.clear();
    c->deadline =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    return c;
}

namespace {

// Ends a statement's watch: no interrupt can reach the connection after this.
struct EndWatch
{
    SqliteCatalogue::Connection &c;
    ~EndWatch()
    {
        std::lock_guard lock(c.watch);
        c.deadline = kNoDeadline;
    }
};

// Hands a rewriter's statement back (reset, bindings cleared) at scope end.
struct Borrowed
{
    sqlite3_stmt *stmt = nullptr;
    ~Borrowed()
    {
        if (stmt)
            LookupRewriter::done(stmt);
    }
};

using StatementPtr = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

}  // namespace

QueryOutcome SqliteCatalogue::lookup(const LookupCommand &command, int rowCount, Deadline deadline)
{
    QueryOutcome refusal;
    Pool::Lease c = begin(deadline, &refusal);
    if (!c)
        return refusal;
    const EndWatch watch{*c};
    const auto failure = [&](int rc) { return failureOf(*c, rc); };

    QList<QList<Cell>> cells;
    // Served from the indexes when the catalogue allows it (see
    // SqliteRewrite.h). Should that statement fail for any reason but a stop
    // (the search index dropped under a running server, say), the plain
    // statement answers, as it would without the index.
    {
        Borrowed indexed{c->rewriter->prepare(command)};
        if (indexed.stmt) {
            const int rc = collectRows(indexed.stmt, rowCount, m_options.maxResultBytes, &cells);
            if (rc == SQLITE_DONE)
                return finishOutcome(indexed.stmt, cells);
            if (rc == SQLITE_TOOBIG || rc == SQLITE_INTERRUPT)
                return failure(rc);
            c->rewriter->forget();
            cells.clear();
        }
    }
    Borrowed plain{c->rewriter->preparePlain(command)};
    if (!plain.stmt)
        return failure(sqlite3_errcode(c->db));
    const int rc = collectRows(plain.stmt, rowCount, m_options.maxResultBytes, &cells);
    return rc == SQLITE_DONE ? finishOutcome(plain.stmt, cells) : failure(rc);
}

std::optional<QueryOutcome> SqliteCatalogue::lookupAtOnce(const LookupCommand &command,
                                                          int rowCount,
                                                          Deadline deadline,
                                                          std::chrono::nanoseconds budget)
{
    if (!isIndexServable(command))
        return std::nullopt;
    // Work that may take milliseconds is left to a worker: opening a
    // connection, and checking the search index again after the file
    // changed.
    QueryOutcome refusal;
    Pool::Lease c = begin(deadline, &refusal, true);
    if (!c)
        return refusal.errorCode.isEmpty() ? std::nullopt : std::optional(refusal);
    const EndWatch watch{*c};
    if (c->rewriter->needsCheck())
        return std::nullopt;
    Borrowed indexed{c->rewriter->prepare(command)};
    if (!indexed.stmt)
        return std::nullopt;
    // The budget's end stops the statement as its time limit would (the
    // progress handler and the watchdog read the same deadline).
    const qint64 budgetEnd = nowNs() + qint64(budget.count());
    const bool budgeted = budgetEnd < c->deadline.load();
    if (budgeted)
        c->deadline = budgetEnd;
    QList<QList<Cell>> cells;
    const int rc = collectRows(indexed.stmt, rowCount, m_options.maxResultBytes, &cells);
    if (rc == SQLITE_DONE)
        return finishOutcome(indexed.stmt, cells);
    if (rc == SQLITE_INTERRUPT && budgeted && c->timedOut && !m_stopping.load() &&
        Clock::now() < deadline)
        return std::nullopt;  // over the budget, not over the time limit
    if (rc == SQLITE_TOOBIG || rc == SQLITE_INTERRUPT)
        return failureOf(*c, rc);
    // Anything else is for lookup() to handle (it falls back to the plain
    // statement).
    return std::nullopt;
}

QueryOutcome SqliteCatalogue::failureOf(Connection &c, int rc) const
{
    if (rc == SQLITE_INTERRUPT && m_stopping.load())
        return QueryOutcome::failure(errc::kInternal,
                                     QStringLiteral("the server is shutting down"));
    if (rc == SQLITE_INTERRUPT && c.timedOut)
        return QueryOutcome::failure(
            errc::kTimeout, QStringLiteral("the statement ran longer than %1 ms and was stopped")
                                .arg(queryTimeoutMs()));
    // A denial surfaces as SQLITE_AUTH or, for a function, SQLITE_ERROR.
    if (rc == SQLITE_AUTH || !c.denied.isEmpty())
        return QueryOutcome::failure(
            errc::kStatementRefused,
            c.denied.isEmpty() ? QString::fromUtf8(sqlite3_errmsg(c.db)) : c.denied);
    if (rc == SQLITE_TOOBIG)
        return QueryOutcome::failure(
            errc::kResultTooLarge,
            QStringLiteral("the result is larger than %1 bytes, or holds a value longer than %2 "
                           "bytes; ask for fewer rows")
                .arg(m_options.maxResultBytes)
                .arg(kMaxValueBytes));
    return QueryOutcome::failure(errc::kSqlError, QString::fromUtf8(sqlite3_errmsg(c.db)));
}

QueryOutcome SqliteCatalogue::query(const QString &commandText, int rowCount, Deadline deadline)
{
    QueryOutcome refusal;
    Pool::Lease c = begin(deadline, &refusal);
    if (!c)
        return refusal;
    const EndWatch watch{*c};
    // The strict authorizer and limits hold while the client's text is
    // compiled and run, and end with this scope.
    struct Strict
    {
        Connection &c;
        explicit Strict(Connection &connection) : c(connection)
        {
            c.untrusted = true;
            useLimits(&c, true);
        }
        ~Strict()
        {
            c.untrusted = false;
            useLimits(&c, false);
        }
    } strict(*c);
    const auto refused = [](const QString &why) {
        return QueryOutcome::failure(errc::kStatementRefused, why);
    };

    const QByteArray sql = commandText.toUtf8();
    const char *end = sql.constData() + sql.size();
    const char *tail = nullptr;
    sqlite3_stmt *raw = nullptr;
    int rc = sqlite3_prepare_v2(c->db, sql.constData(), int(sql.size()), &raw, &tail);
    StatementPtr stmt(raw, &sqlite3_finalize);
    if (rc != SQLITE_OK)
        return failureOf(*c, rc);
    if (!stmt)
        return refused(QStringLiteral("the command text holds no statement"));
    if (tail && !onlyBlanksAndComments(tail, end)) {
        // Compiling the rest is the one reliable way to tell comments from a
        // second statement; anything it yields, or any error, means refusal.
        sqlite3_stmt *second = nullptr;
        const int rc2 = sqlite3_prepare_v2(c->db, tail, int(end - tail), &second, nullptr);
        const bool extra = rc2 != SQLITE_OK || second != nullptr;
        sqlite3_finalize(second);
        if (extra)
            return refused(QStringLiteral("the command text must hold exactly one statement"));
    }
    if (!sqlite3_stmt_readonly(stmt.get()))
        return refused(QStringLiteral(
            "only statements that read are served; this one would change the catalogue"));

    QList<QList<Cell>> cells;
    rc = collectRows(stmt.get(), rowCount, m_options.maxResultBytes, &cells);
    return rc == SQLITE_DONE ? finishOutcome(stmt.get(), cells) : failureOf(*c, rc);
}

}  // namespace etikon::server
