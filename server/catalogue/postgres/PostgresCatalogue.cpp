#include "catalogue/postgres/PostgresCatalogue.h"

#include "Currency.h"
#include "catalogue/postgres/PgConnection.h"
#include "catalogue/postgres/PgReadCheck.h"
#include "catalogue/postgres/PgSchema.h"

#include <QLocale>
#include <QSocketNotifier>
#include <QTimer>

#include <libpq-fe.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <future>
#include <memory>
#include <thread>

namespace etikon::server {

using protocol::Column;
using protocol::ColumnType;
using protocol::Row;
using protocol::Value;
namespace errc = protocol::errc;

namespace {

// Built-in type OIDs (pg_type.dat); stable across PostgreSQL versions.
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kNumericOid = 1700;

// How long past the statement time limit we wait for the server's own
// cancellation to arrive before we cancel it ourselves and give the
// connection up.
constexpr int kGraceMs = 1000;
// Our own statements off the lookup's path (the start-up check, the
// rollback after a failed statement).
constexpr int kControlTimeoutMs = 10000;
// How long the answer to BEGIN and the time limits may take before the host
// counts as gone. A checker waits 15 s for a reply, and the fresh connection
// that takes over may spend the CONNINFO's connect_timeout first.
constexpr int kOpenTimeoutMs = 2500;
// How long a host found dead or silent is left out of new connections.
constexpr int kSuspectMs = 60000;
// How often the search index is checked again (it may be added, or dropped,
// while the server runs).
constexpr int kSearchIndexRecheckMs = 30000;
// How long a cancel request may wait for the database.
constexpr int kCancelWaitMs = 1000;
// The lookup runs under its session's statement_timeout (pgLookupSessionSql),
// which counts from the statement's start, not from the call's arrival: only
// while the call has waited no longer than this for a worker, so that the
// database stops the statement well within the grace past the call's
// deadline. A call that waited longer gets its own time limits.
constexpr int kSessionLimitSlackMs = kGraceMs / 4;

// How deep a client's statement may nest the views it reads (each level is
// one more round trip of its check).
constexpr int kMaxViewDepth = 8;
// The most rows a lookup started on the I/O thread takes in there; a larger
// result is read by a worker.
constexpr int kStartedMaxRows = 64;
// While the server stops, how often a running statement is cancelled again.
constexpr int kStopCancelSliceMs = 250;

// The session reset after a client's statement, each part one statement of
// the pipeline: the parts of DISCARD ALL that may run there (DISCARD ALL
// itself cannot run in a pipeline). Session advisory locks are the ones a
// rollback leaves behind: a statement taking many of them would otherwise
// keep PostgreSQL's shared lock table full for every database of the
// cluster.
constexpr const char *kResetSql[] = {"SELECT pg_advisory_unlock_all()",
                                     "CLOSE ALL",
                                     "DEALLOCATE ALL",
                                     "UNLISTEN *",
                                     "RESET ALL",
                                     "DISCARD TEMP",
                                     "DISCARD SEQUENCES"};

// The time limits of a statement, for its transaction only: $1 the time
// left, $2 the idle limit. The server's own lookup also gets a generic plan
// (prepared once; the plan does not depend on the barcode) and reads the
// heap from its start without parallel workers: its rows then come in heap
// order whichever way it is answered, through the index or not.
constexpr const char *kLimitsSql =
    "SELECT set_config('statement_timeout', $1, true), set_config('lock_timeout', $1, true), "
    "set_config('idle_in_transaction_session_timeout', $2, true)";
constexpr const char *kLookupLimitsSql =
    "SELECT set_config('statement_timeout', $1, true), set_config('lock_timeout', $1, true), "
    "set_config('idle_in_transaction_session_timeout', $2, true), "
    "set_config('plan_cache_mode', 'force_generic_plan', true), "
    "set_config('max_parallel_workers_per_gather', '0', true), "
    "set_config('synchronize_seqscans', 'off', true)";

// The lookup's BEGIN, time limits and ROLLBACK, prepared once per session
// like the lookup itself: parsing and planning them for every lookup cost a
// third of PostgreSQL's time for the lookup.
struct ControlStatement
{
    const char *name;
    const char *sql;
    int params;
};
constexpr ControlStatement kBegin = {"etikon_begin", "BEGIN READ ONLY", 0};
constexpr ControlStatement kLookupLimits = {"etikon_limits", kLookupLimitsSql, 2};
constexpr ControlStatement kRollback = {"etikon_rollback", "ROLLBACK", 0};

// The names of the prepared indexed lookups, without and with the escape
// clause, through a gram table and through the lexeme index: a catalogue
// given the other layout while the server runs gets statements of its own.
constexpr const char *kLookupNames[] = {"etikon_lookup", "etikon_lookup_escape",
                                        "etikon_lookup_gin", "etikon_lookup_gin_escape"};

// SQLSTATEs the catalogue tells apart (PostgreSQL's errcodes.txt).
constexpr QLatin1String kReadOnlyTransaction("25006");
constexpr QLatin1String kActiveTransaction("25001");
constexpr QLatin1String kSyntaxError("42601");
constexpr QLatin1String kQueryCanceled("57014");
constexpr QLatin1String kLockNotAvailable("55P03");
constexpr QLatin1String kUndefinedTable("42P01");
constexpr QLatin1String kInsufficientPrivilege("42501");
constexpr QLatin1String kInvalidTableDefinition("42P16");

// The session was ended under the statement (pg_terminate_backend, a fast
// shutdown, a crash of another backend), or the connection failed: the
// statement did not finish, and a fresh connection may answer it.
bool connectionGone(const PgReply &e)
{
    return e.connectionLost || e.sqlState == QLatin1String("57P01") ||
           e.sqlState == QLatin1String("57P02") || e.sqlState == QLatin1String("57P03") ||
           e.sqlState.startsWith(QLatin1String("08"));
}

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

ColumnType typeOf(Oid oid)
{
    switch (oid) {
        case kNumericOid:
            return ColumnType::Currency;
        case kInt2Oid:
        case kInt4Oid:
        case kInt8Oid:
            return ColumnType::Integer;
        case kFloat4Oid:
        case kFloat8Oid:
            return ColumnType::Float;
        default:
            return ColumnType::Text;
    }
}

// PostgreSQL's float text ("0.1", "1e+20", "Infinity") as the shortest text
// that reads back as the same double, the form the SQLite backend sends.
bool floatText(const char *text, int length, QString *out)
{
    const QByteArray t = QByteArray::fromRawData(text, length);
    double d = 0;
    if (t == "Infinity") {
        d = HUGE_VAL;
    } else if (t == "-Infinity") {
        d = -HUGE_VAL;
    } else if (t == "NaN") {
        d = std::nan("");
    } else {
        bool ok = false;
        d = t.toDouble(&ok);
        if (!ok)
            return false;
    }
    *out = QString::number(d, 'g', QLocale::FloatingPointShortest);
    return true;
}

// The statement was transaction control: inside our read-only transaction it
// cannot have changed anything, but it is refused like on SQLite.
bool isTransactionControl(const char *tag)
{
    static const char *const kTags[] = {
        "BEGIN",           "START TRANSACTION", "COMMIT",
        "ROLLBACK",        "SAVEPOINT",         "RELEASE",
        "COMMIT PREPARED", "ROLLBACK PREPARED", "PREPARE TRANSACTION"};
    for (const char *t : kTags)
        if (qstrcmp(tag, t) == 0)
            return true;
    return false;
}

}  // namespace

struct PostgresCatalogue::Connection
{
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn{nullptr, &PQfinish};
    // Shared with a cancel request that may outlive the connection.
    std::shared_ptr<PGcancel> cancel;
    PgHost host;
    // The indexed lookups prepared on this session (kLookupNames), and the
    // lookup's own BEGIN, time limits and ROLLBACK (kControl).
    bool prepared[4] = {false, false, false, false};
    bool controlPrepared = false;
    // The lookup's session settings (pgLookupSessionSql) as set on this
    // session: their time limit; 0 when not set (a new session, or reset).
    qint64 sessionLimitMs = 0;
    // The lookup keeps its transaction statements on this session: a
    // client's statement has run on it (read-only policy), or the server
    // does not report the settings (pgLookupSessionReported).
    bool wrapped = false;
};

namespace {

// Asks the server to cancel what runs on the connection of this cancel
// object, waiting at most kCancelWaitMs: a host that hangs would keep
// PQcancel waiting for ever, and then only its own thread waits.
void cancelWithin(const std::shared_ptr<PGcancel> &cancel)
{
    if (!cancel)
        return;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([cancel, done] {
        char message[256];
        PQcancel(cancel.get(), message, int(sizeof message));
        done->set_value();
    }).detach();
    finished.wait_for(std::chrono::milliseconds(kCancelWaitMs));
}

qint64 clockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(PgClock::now().time_since_epoch())
        .count();
}

// The next result of the pipeline, waiting until deadline; null with
// *failed set when the connection failed or stayed silent (*timedOut).
ResultPtr nextResult(PGconn *conn, PgClock::time_point deadline, bool *failed, bool *timedOut)
{
    *failed = false;
    if (!pgWaitForResult(conn, deadline, timedOut)) {
        *failed = true;
        return ResultPtr(nullptr, &PQclear);
    }
    return ResultPtr(PQgetResult(conn), &PQclear);
}

bool isError(ExecStatusType status)
{
    return status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR ||
           status == PGRES_BAD_RESPONSE;
}

bool sendParams(PGconn *conn, const QByteArray &sql, const QList<QByteArray> &params)
{
    QList<const char *> values;
    for (const QByteArray &p : params)
        values.append(p.constData());
    return PQsendQueryParams(conn, sql.constData(), int(values.size()), nullptr, values.constData(),
                             nullptr, nullptr, 0) != 0;
}

bool sendPrepared(PGconn *conn, const char *name, const QList<QByteArray> &params)
{
    QList<const char *> values;
    for (const QByteArray &p : params)
        values.append(p.constData());
    return PQsendQueryPrepared(conn, name, int(values.size()), values.constData(), nullptr, nullptr,
                               0) != 0;
}

bool sendPrepared(PGconn *conn, const ControlStatement &statement, const QList<QByteArray> &params)
{
    return sendPrepared(conn, statement.name, params);
}

}  // namespace

// What the caller asks for: the plain statement, and for a lookup the
// indexed one too when the search index can answer it.
struct PostgresCatalogue::Request
{
    Statement plain;
    // The search index can answer: the gram range (pgGramRange). Which
    // statement asks it depends on the layout, known once a connection is
    // taken.
    bool ranged = false;
    QByteArray lower;
    QByteArray upper;
    bool escape = false;
    bool lookup = false;  // the server's own statement: sent at once, no reset
};

// One exchange: the statement, and how it is run.
struct PostgresCatalogue::Exchange
{
    const Statement *statement = nullptr;
    // Run as this prepared statement (prepared first when the session has
    // not got it yet); -1 for none.
    int prepared = -1;
    bool atOnce = false;  // the statement goes with BEGIN, not after its answer
    bool reset = false;   // the session reset follows
    // The server's lookup as it stands, without BEGIN, time limits and
    // ROLLBACK: the session's settings give the same guarantees. An empty
    // statement and a flush ahead of it stand in for the opening (answered
    // at once, no table touched).
    bool bare = false;
};

struct PostgresCatalogue::Attempt
{
    enum Kind {
        Done,         // outcome is the answer
        NotOpened,    // the transaction did not open: dead or silent
        IndexFailed,  // the indexed statement failed; the plain one may answer
        Lost,         // the lookup's connection was ended under it: it may run again
    };
    Kind kind = Done;
    QueryOutcome outcome;
};

PostgresCatalogue::PostgresCatalogue(const QString &conninfo, const CatalogueOptions &options)
    : m_conninfo(conninfo),
      m_options(options),
      m_pool(
          [this](QString *error) -> std::unique_ptr<Connection> {
              PGconn *conn = pgConnect(m_conninfo, error, suspectedHosts());
              if (!conn)
                  return nullptr;
              auto c = std::make_unique<Connection>();
              c->conn.reset(conn);
              c->cancel.reset(PQgetCancel(conn), &PQfreeCancel);
              c->host = pgHostOf(conn);
              return c;
          },
          [](Connection &c) {
              return PQstatus(c.conn.get()) == CONNECTION_OK &&
                     PQtransactionStatus(c.conn.get()) == PQTRANS_IDLE &&
                     PQpipelineStatus(c.conn.get()) == PQ_PIPELINE_OFF;
          })
{
    setQueryTimeoutMs(options.queryTimeoutMs);
}

QString PostgresCatalogue::describe() const
{
    return QStringLiteral("postgresql:") + m_conninfo;
}

std::unique_ptr<PostgresCatalogue> PostgresCatalogue::open(const QString &conninfo,
                                                           const CatalogueOptions &options,
                                                           QString *error)
{
    if (!checkConninfo(conninfo, error))
        return nullptr;
    std::unique_ptr<PostgresCatalogue> catalogue(new PostgresCatalogue(conninfo, options));
    const auto fail = [&](const QString &why) {
        *error = QStringLiteral("cannot open catalogue postgresql:%1: %2").arg(conninfo, why);
        return nullptr;
    };
    QString why;
    Pool::Lease first = catalogue->m_pool.acquire(&why);
    if (!first)
        return fail(why);
    // The product table must be there and readable by this role.
    const PgReply check = pgRunSimple(
        first->conn.get(), "SELECT ubarkod, uad, usonsatfiy, obrk2 FROM urunler LIMIT 0",
        PgClock::now() + std::chrono::milliseconds(kControlTimeoutMs));
    if (!check.ok) {
        first.discard();
        if (check.sqlState == kUndefinedTable)
            return fail(QStringLiteral("it has no table \"urunler\""));
        return fail(check.message);
    }
    catalogue->searchIndexLayout(first);
    return catalogue;
}

void PostgresCatalogue::interruptAll()
{
    m_stopping.store(true);
    m_pool.stopWaiting();
    std::vector<std::shared_ptr<PGcancel>> running;
    m_pool.forEachBusy([&](Connection &c) { running.push_back(c.cancel); });
    for (const auto &cancel : running)
        cancelWithin(cancel);
}

QList<PgHost> PostgresCatalogue::suspectedHosts()
{
    std::lock_guard lock(m_suspectsMutex);
    const auto now = PgClock::now();
    std::erase_if(m_suspects, [&](const auto &s) { return s.second <= now; });
    QList<PgHost> hosts;
    for (const auto &s : m_suspects)
        hosts.append(s.first);
    return hosts;
}

void PostgresCatalogue::suspect(const PgHost &host)
{
    {
        std::lock_guard lock(m_suspectsMutex);
        std::erase_if(m_suspects, [&](const auto &s) { return s.first == host; });
        m_suspects.emplace_back(host, PgClock::now() + std::chrono::milliseconds(kSuspectMs));
    }
    m_pool.dropIdle([&](Connection &c) { return c.host == host; });
}

int PostgresCatalogue::searchIndexLayout(Pool::Lease &c)
{
    const qint64 now = clockMs();
    qint64 checked = m_searchIndexCheckedMs.load();
    const bool known = m_searchIndex.load() >= 0;
    // One thread checks; the others go on with what is known.
    if ((known && now - checked < kSearchIndexRecheckMs) ||
        !m_searchIndexCheckedMs.compare_exchange_strong(checked, now))
        return std::max(m_searchIndex.load(), 0);
    QList<QStringList> rows;
    QString error;
    if (pgQueryRows(c->conn.get(), pgSearchIndexCheckSql(),
                    PgClock::now() + std::chrono::milliseconds(kOpenTimeoutMs), &rows, &error)) {
        // Both gram table layouts serve the lookup through one range (pgGramRange).
        const QString layout = rows.value(0).value(0);
        m_searchIndex.store(layout == QLatin1String("g") ? kLexemeIndex
                            : layout == QLatin1String("t") || layout == QLatin1String("p")
                                ? kGramTable
                                : kNoIndex);
    } else if (PQstatus(c->conn.get()) != CONNECTION_OK ||
               PQtransactionStatus(c->conn.get()) != PQTRANS_IDLE)
        c.discard();
    return std::max(m_searchIndex.load(), 0);
}

PostgresCatalogue::Request PostgresCatalogue::lookupRequest(const LookupCommand &command)
{
    // The command text's own words, with parameters for the two literals:
    // the same rows, order, column names and types.
    Request request;
    request.lookup = true;
    request.escape = command.escape;
    request.plain.sql = pgLookupSql(false, command.escape);
    request.plain.params = {command.barcode, command.pattern};
    request.ranged = pgGramRange(command, &request.lower, &request.upper);
    return request;
}

int PostgresCatalogue::indexedStatement(const Request &request, int layout, Statement *indexed)
{
    if (layout == kNoIndex)
        return -1;
    const bool lexeme = layout == kLexemeIndex;
    const QList<QByteArray> &params = request.plain.params;
    *indexed = lexeme
                   ? Statement{pgLexemeLookupSql(request.escape),
                               {params[0], params[1], pgLexemeQuery(request.lower, request.upper)}}
                   : Statement{pgLookupSql(true, request.escape),
                               {params[0], params[1], request.lower, request.upper}};
    return (lexeme ? 2 : 0) + (request.escape ? 1 : 0);
}

QueryOutcome PostgresCatalogue::lookup(const LookupCommand &command,
                                       int rowCount,
                                       Deadline deadline)
{
    return run(lookupRequest(command), rowCount, deadline);
}

QueryOutcome PostgresCatalogue::query(const QString &commandText, int rowCount, Deadline deadline)
{
    Request request;
    request.plain.sql = commandText.toUtf8();
    return run(request, rowCount, deadline);
}

PostgresCatalogue::Session PostgresCatalogue::lookupSession(Pool::Lease &c,
                                                            Deadline deadline,
                                                            QString *failure)
{
    if (c->wrapped)
        return Session::Wrapped;
    PGconn *conn = c->conn.get();
    const qint64 limit = queryTimeoutMs();
    const auto now = PgClock::now();
    const qint64 leftMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (leftMs < limit - kSessionLimitSlackMs)
        return Session::Wrapped;
    // Checked each time the session is taken: set up with this limit, and
    // the server still reports it read-only by default.
    if (c->sessionLimitMs == limit && pgLookupSessionReported(conn))
        return Session::Bare;
    c->sessionLimitMs = 0;
    const PgReply r = pgRunSimple(
        conn, pgLookupSessionSql(limit, limit + kControlTimeoutMs),
        std::min<PgClock::time_point>(deadline, now + std::chrono::milliseconds(kOpenTimeoutMs)));
    if (!r.ok && (r.connectionLost || connectionGone(r) || PQstatus(conn) != CONNECTION_OK ||
                  PQtransactionStatus(conn) != PQTRANS_IDLE)) {
        if (r.timedOut && PgClock::now() < deadline)
            suspect(c->host);
        *failure = r.message;
        return Session::Lost;
    }
    if (r.ok && pgLookupSessionReported(conn)) {
        c->sessionLimitMs = limit;
        return Session::Bare;
    }
    // Refused, or not reported back: the transaction statements stay.
    c->wrapped = true;
    return Session::Wrapped;
}

QueryOutcome PostgresCatalogue::run(const Request &request, int rowCount, Deadline deadline)
{
    const auto shuttingDown = [] {
        return QueryOutcome::failure(errc::kInternal,
                                     QStringLiteral("the server is shutting down"));
    };
    bool reopened = false;
    bool rerun = false;
    bool checked = request.lookup;
    bool plainOnly = false;
    while (true) {
        if (m_stopping.load())
            return shuttingDown();
        QString why;
        Pool::Lease c = m_pool.acquire(&why, false, deadline);
        if (!c && deadline <= PgClock::now())
            return QueryOutcome::failure(
                errc::kTimeout,
                QStringLiteral("the statement waited for a connection to the catalogue longer "
                               "than its time limit of %1 ms (%2)")
                    .arg(queryTimeoutMs())
                    .arg(why));
        if (!c)
            return QueryOutcome::failure(
                errc::kInternal, QStringLiteral("cannot connect to the catalogue: %1").arg(why));
        // The time left of the limit, which counts from the call's arrival.
        if (deadline <= PgClock::now())
            return QueryOutcome::failure(
                errc::kTimeout,
                QStringLiteral(
                    "the statement waited for a worker longer than its time limit of %1 ms")
                    .arg(queryTimeoutMs()));
        if (!request.lookup && !c->wrapped) {
            // A client's statement on a session set up for bare lookups: the
            // check's transaction must be able to make its temporary view,
            // which default_transaction_read_only forbids. From now on this
            // session's lookups keep their transaction statements.
            c->wrapped = true;
            if (c->sessionLimitMs != 0) {
                c->sessionLimitMs = 0;
                const PgReply r = pgRunSimple(
                    c->conn.get(), "RESET ALL",
                    std::min<PgClock::time_point>(
                        deadline, PgClock::now() + std::chrono::milliseconds(kOpenTimeoutMs)));
                if (!r.ok) {
                    c.discard();
                    if (reopened || m_stopping.load() || deadline <= PgClock::now())
                        return QueryOutcome::failure(
                            errc::kInternal,
                            QStringLiteral("the connection to the catalogue failed: %1")
                                .arg(r.message));
                    reopened = true;
                    continue;
                }
            }
        }
        if (!checked) {
            // A client's statement: what it calls, before it runs.
            Check check = checkStatement(c, request.plain.sql, deadline);
            if (check.kind == Check::Lost && !reopened && !m_stopping.load() &&
                deadline > PgClock::now()) {
                // The text was parsed, never run: the check may run again.
                reopened = true;
                continue;
            }
            if (check.kind != Check::Allowed)
                return check.outcome;
            checked = true;
            if (m_stopping.load())
                return shuttingDown();
        }
        Exchange x;
        x.atOnce = request.lookup;
        x.reset = !request.lookup;
        if (request.lookup) {
            QString failure;
            const Session session = lookupSession(c, deadline, &failure);
            if (session == Session::Lost) {
                c.discard();
                if (reopened || m_stopping.load() || deadline <= PgClock::now())
                    return QueryOutcome::failure(
                        errc::kInternal,
                        QStringLiteral("cannot set up a session of the catalogue: %1")
                            .arg(failure));
                reopened = true;
                continue;
            }
            x.bare = session == Session::Bare;
        }
        x.statement = &request.plain;
        const int layout = request.ranged && !plainOnly ? searchIndexLayout(c) : kNoIndex;
        Statement indexed;
        x.prepared = indexedStatement(request, layout, &indexed);
        if (x.prepared >= 0)
            x.statement = &indexed;
        Attempt a = exchange(c, x, rowCount, deadline);
        switch (a.kind) {
            case Attempt::Done:
                return a.outcome;
            case Attempt::NotOpened:
                c.discard();
                if (reopened || m_stopping.load() || deadline <= PgClock::now())
                    return a.outcome;
                reopened = true;
                continue;
            case Attempt::Lost: {
                // The lookup's session was ended under it (57P01 and the
                // like): once more on a fresh connection. The other idle
                // connections to that database were likely ended too.
                c.discard();
                const PgHost host = c->host;
                m_pool.dropIdle([&](Connection &other) { return other.host == host; });
                if (rerun || m_stopping.load() || deadline <= PgClock::now())
                    return a.outcome;
                rerun = true;
                continue;
            }
            case Attempt::IndexFailed:
                // Plain statements until the next check; this session's
                // prepared statement may be stale.
                m_searchIndex.store(kNoIndex);
                m_searchIndexCheckedMs.store(clockMs());
                c.discard();
                plainOnly = true;
                continue;
        }
    }
}

namespace {

// One request of the check outside pipeline mode: flushes what sent queued
// and reads its results up to the null that ends them, all before by. The
// last result in *out; false with the first error in *error.
bool step(PGconn *conn, bool sent, PgClock::time_point by, ResultPtr *out, PgReply *error)
{
    *error = PgReply();
    if (!sent || !pgFlush(conn, by)) {
        error->connectionLost = true;
        error->timedOut = PgClock::now() >= by && PQstatus(conn) == CONNECTION_OK;
        error->message = pgOneLine(PQerrorMessage(conn));
        return false;
    }
    bool ok = true;
    while (true) {
        bool timedOut = false;
        if (!pgWaitForResult(conn, by, &timedOut)) {
            error->connectionLost = true;
            error->timedOut = timedOut;
            error->message = timedOut ? QStringLiteral("the database server did not answer in time")
                                      : pgOneLine(PQerrorMessage(conn));
            return false;
        }
        ResultPtr r(PQgetResult(conn), &PQclear);
        if (!r)
            break;
        const ExecStatusType status = PQresultStatus(r.get());
        if (isError(status)) {
            if (ok)
                pgErrorFrom(r.get(), conn, error);
            ok = false;
            continue;
        }
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
            error->connectionLost = true;
            error->message = QStringLiteral("unexpected COPY from the database server");
            return false;
        }
        *out = std::move(r);
    }
    if (PQstatus(conn) == CONNECTION_BAD) {
        error->connectionLost = true;
        if (error->message.isEmpty())
            error->message = pgOneLine(PQerrorMessage(conn));
        return false;
    }
    return ok;
}

}  // namespace

PostgresCatalogue::Check PostgresCatalogue::checkStatement(Pool::Lease &c,
                                                           const QByteArray &sql,
                                                           Deadline deadline)
{
    Check check;
    // Nothing to check: PostgreSQL's own answer to an empty text follows.
    if (pgTextIsBlank(sql))
        return check;
    PGconn *conn = c->conn.get();
    const qint64 leftMs = qMax<qint64>(
        1,
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PgClock::now()).count());
    const QByteArray limit = QByteArray::number(leftMs);
    const QByteArray idle = QByteArray::number(queryTimeoutMs() + kControlTimeoutMs);
    const PgClock::time_point answerBy = deadline + std::chrono::milliseconds(kGraceMs);
    const auto answer = [&](QueryOutcome outcome) {
        check.kind = Check::Answer;
        check.outcome = std::move(outcome);
        return check;
    };
    const auto refused = [&](const QString &why) {
        return answer(QueryOutcome::failure(errc::kStatementRefused, why));
    };
    // The transaction ends in a rollback, which takes the view with it.
    const auto rollback = [&] {
        ResultPtr r(nullptr, &PQclear);
        PgReply e;
        if (!step(conn, sendParams(conn, "ROLLBACK", {}),
                  PgClock::now() + std::chrono::milliseconds(kControlTimeoutMs), &r, &e))
            c.discard();
    };
    const auto failed = [&](const PgReply &e) {
        if (e.connectionLost && e.timedOut) {
            cancelWithin(c->cancel);
            c.discard();
            return answer(QueryOutcome::failure(
                errc::kTimeout,
                QStringLiteral("the statement ran longer than %1 ms and was stopped (the "
                               "database server did not answer)")
                    .arg(queryTimeoutMs())));
        }
        if (connectionGone(e)) {
            c.discard();
            check.kind = Check::Lost;
            check.outcome = QueryOutcome::failure(
                errc::kInternal,
                QStringLiteral("the connection to the catalogue failed: %1").arg(e.message));
            return check;
        }
        rollback();
        return answer(classifyError(e));
    };

    ResultPtr r(nullptr, &PQclear);
    PgReply e;
    // The transaction, its time limits and the savepoint before the view in
    // one round trip (the simple protocol: our own statements, the numbers
    // ours).
    const PgReply opened =
        pgRunSimple(conn,
                    "BEGIN; SELECT set_config('statement_timeout', '" + limit +
                        "', true), set_config('lock_timeout', '" + limit +
                        "', true), set_config('idle_in_transaction_session_timeout', '" + idle +
                        "', true); SAVEPOINT etikon_view",
                    answerBy);
    if (!opened.ok)
        return failed(opened);
    // The statement's own errors (syntax, unknown names, a second statement)
    // come from parsing it alone.
    if (!step(conn, PQsendPrepare(conn, "", sql.constData(), 0, nullptr), answerBy, &r, &e) ||
        !step(conn, PQsendDescribePrepared(conn, ""), answerBy, &r, &e))
        return failed(e);
    const int columns = r ? PQnfields(r.get()) : 0;
    bool made = step(conn, sendParams(conn, pgCheckViewSql(sql, columns), {}), answerBy, &r, &e);
    if (!made && e.sqlState == kInvalidTableDefinition) {
        // A column no view can have (void, from a function that returns
        // nothing): the statement as a subquery whose columns are dropped.
        PgReply again;
        if (!step(conn, sendParams(conn, "ROLLBACK TO SAVEPOINT etikon_view", {}), answerBy, &r,
                  &again))
            return failed(again);
        made = step(conn, sendParams(conn, pgCheckSubqueryViewSql(sql), {}), answerBy, &r, &again);
        if (!made && connectionGone(again))
            return failed(again);
    }
    if (!made) {
        if (connectionGone(e) || e.sqlState == kQueryCanceled || e.sqlState == kLockNotAvailable)
            return failed(e);
        rollback();
        if (e.sqlState == kReadOnlyTransaction)
            return refused(QStringLiteral(
                "statements other than the lookup are checked on a primary database server; "
                "this one is a standby (read-only)"));
        if (e.sqlState == kInsufficientPrivilege)
            return refused(
                QStringLiteral(
                    "statements other than the lookup cannot be checked: the database role needs "
                    "the TEMPORARY privilege on the database (%1)")
                    .arg(e.message));
        return refused(QStringLiteral("only queries that read (SELECT, VALUES, TABLE, WITH ... "
                                      "SELECT) are served: %1")
                           .arg(e.message));
    }

    // The stored query, and those of the views it reads, and theirs.
    PgTreeRefs refs;
    QSet<quint32> seen;
    const auto collect = [&](const PGresult *rows) {
        for (int i = 0; i < PQntuples(rows); ++i) {
            seen.insert(QByteArray(PQgetvalue(rows, i, 0)).toUInt());
            pgCollectTreeRefs(QByteArray(PQgetvalue(rows, i, 1), PQgetlength(rows, i, 1)), &refs);
        }
    };
    if (!step(conn, sendParams(conn, kPgCheckViewTreeSql, {}), answerBy, &r, &e))
        return failed(e);
    if (!r || PQntuples(r.get()) != 1) {
        rollback();
        return answer(QueryOutcome::failure(
            errc::kInternal, QStringLiteral("the statement's check found no query to check")));
    }
    collect(r.get());
    for (int depth = 0;; ++depth) {
        const QSet<quint32> next = refs.relations - seen;
        if (next.isEmpty())
            break;
        if (depth >= kMaxViewDepth) {
            rollback();
            return refused(
                QStringLiteral("the statement reads views nested more than %1 deep; they are "
                               "not checked")
                    .arg(kMaxViewDepth));
        }
        seen += next;
        if (!step(conn, sendParams(conn, kPgViewTreesSql, {pgOidArray(next)}), answerBy, &r, &e))
            return failed(e);
        collect(r.get());
    }
    if (!step(conn,
              sendParams(conn, kPgRefusedCalleesSql,
                         {pgOidArray(refs.functions), pgOidArray(refs.operators),
                          pgTextArray(pgReadFunctions())}),
              answerBy, &r, &e))
        return failed(e);
    QStringList denied;
    for (int i = 0; r && i < PQntuples(r.get()); ++i)
        denied.append(QString::fromUtf8(PQgetvalue(r.get(), i, 0)));
    rollback();
    if (!denied.isEmpty()) {
        denied.sort();
        return refused(QStringLiteral("the %1 %2 not allowed; statements may call only these "
                                      "functions: %3, and built-in operators and casts")
                           .arg(denied.join(QStringLiteral(", the ")),
                                denied.size() == 1 ? QStringLiteral("is") : QStringLiteral("are"),
                                pgReadFunctions().join(QLatin1Char(' '))));
    }
    return check;
}

namespace {

// The results of a pipeline read one by one, each wait bounded by the same
// deadline. next() gives the next result (a null one ends a statement's
// results) or nullopt when the connection failed or stayed silent
// (timedOut() says which, why() what libpq said): the connection is lost.
class PipelineReader
{
public:
    PipelineReader(PGconn *conn, PgClock::time_point deadline) : m_conn(conn), m_deadline(deadline)
    {
    }

    std::optional<ResultPtr> next()
    {
        bool failed = false;
        ResultPtr r = nextResult(m_conn, m_deadline, &failed, &m_timedOut);
        if (failed)
            return std::nullopt;
        return r;
    }
    // Reads a result and the null that ends it; false when the connection
    // was lost on the way.
    bool skipOne()
    {
        const auto r = next();
        return r && (!*r || next());
    }
    bool timedOut() const { return m_timedOut; }
    QString why() const { return pgOneLine(PQerrorMessage(m_conn)); }

private:
    PGconn *m_conn;
    PgClock::time_point m_deadline;
    bool m_timedOut = false;
};

}  // namespace

bool PostgresCatalogue::sendStatement(PGconn *conn, const Exchange &x, bool prepare)
{
    // The statement, the end of the transaction (and the reset), the sync.
    const Statement &statement = *x.statement;
    if (prepare && !PQsendPrepare(conn, kLookupNames[x.prepared], statement.sql.constData(),
                                  int(statement.params.size()), nullptr))
        return false;
    if (!(x.prepared >= 0 ? sendPrepared(conn, kLookupNames[x.prepared], statement.params)
                          : sendParams(conn, statement.sql, statement.params)))
        return false;
    if (!x.bare &&
        !(x.atOnce ? sendPrepared(conn, kRollback, {}) : sendParams(conn, "ROLLBACK", {})))
        return false;
    if (x.reset)
        for (const char *sql : kResetSql)
            if (!sendParams(conn, sql, {}))
                return false;
    return PQpipelineSync(conn) != 0;
}

bool PostgresCatalogue::sendOpening(PGconn *conn,
                                    const Exchange &x,
                                    const QByteArray &limit,
                                    const QByteArray &idle,
                                    bool prepare,
                                    bool prepareControl)
{
    // The server's own lookup uses its prepared control statements
    // (prepared here, ahead of their first use, when the session lacks them)
    // and sends the statement at once.
    bool sent = PQenterPipelineMode(conn) != 0;
    // The bare lookup's opening: an empty statement, answered at once
    // without touching a table, and the flush that sends its answer.
    if (x.bare)
        return sent && sendParams(conn, "", {}) && PQsendFlushRequest(conn) &&
               sendStatement(conn, x, prepare);
    if (prepareControl)
        for (const ControlStatement &cs : {kBegin, kLookupLimits, kRollback})
            sent = sent && PQsendPrepare(conn, cs.name, cs.sql, cs.params, nullptr);
    return sent &&
           (x.atOnce
                ? sendPrepared(conn, kBegin, {}) && sendPrepared(conn, kLookupLimits, {limit, idle})
                : sendParams(conn, "BEGIN READ ONLY", {}) &&
                      sendParams(conn, kLimitsSql, {limit, idle})) &&
           PQsendFlushRequest(conn) && (!x.atOnce || sendStatement(conn, x, prepare));
}

bool PostgresCatalogue::awaitOpening(PGconn *conn,
                                     PgClock::time_point openBy,
                                     int statements,
                                     std::optional<PgReply> *openError,
                                     bool *timedOut,
                                     QString *why)
{
    // [The control statements' preparation,] BEGIN and the time limits: a
    // result and the null that ends it, each.
    PipelineReader answers(conn, openBy);
    for (int step = 0; step < statements; ++step) {
        const auto r = answers.next();
        if (!r) {
            *timedOut = answers.timedOut();
            *why = answers.why();
            return false;
        }
        if (!*r)
            continue;
        if (isError(PQresultStatus(r->get()))) {
            PgReply e;
            pgErrorFrom(r->get(), conn, &e);
            if (connectionGone(e)) {
                *why = e.message;
                return false;
            }
            if (!*openError)
                *openError = e;
        }
        // The null after the result.
        if (!answers.next()) {
            *timedOut = answers.timedOut();
            *why = answers.why();
            return false;
        }
    }
    return true;
}

std::optional<QString> PostgresCatalogue::readToSync(Pool::Lease &c, PgClock::time_point answerBy)
{
    PGconn *conn = c->conn.get();
    PipelineReader answers(conn, answerBy);
    while (true) {
        const auto r = answers.next();
        if (!r)
            return answers.why();
        if (!*r)
            continue;
        const ExecStatusType status = PQresultStatus(r->get());
        if (status == PGRES_PIPELINE_SYNC)
            return std::nullopt;
        if (isError(status)) {
            PgReply e;
            pgErrorFrom(r->get(), conn, &e);
            if (connectionGone(e))
                return e.message;
            // The rollback or the reset failed: the session's state is unknown.
            c.discard();
        }
    }
}

void PostgresCatalogue::endExchange(Pool::Lease &c, const Exchange &x)
{
    PGconn *conn = c->conn.get();
    if (x.reset) {
        std::fill(std::begin(c->prepared), std::end(c->prepared), false);
        c->controlPrepared = false;
        c->sessionLimitMs = 0;
    }
    // A failed statement left the transaction aborted and skipped the rest:
    // the rollback and the reset follow in a second exchange.
    if (PQtransactionStatus(conn) == PQTRANS_INERROR) {
        const auto controlBy = PgClock::now() + std::chrono::milliseconds(kControlTimeoutMs);
        bool ok = sendParams(conn, "ROLLBACK", {});
        if (x.reset)
            for (const char *sql : kResetSql)
                ok = ok && sendParams(conn, sql, {});
        ok = ok && PQpipelineSync(conn) && pgFlush(conn, controlBy);
        PipelineReader answers(conn, controlBy);
        while (ok) {
            const auto r = answers.next();
            if (!r || (*r && isError(PQresultStatus(r->get()))))
                ok = false;
            else if (*r && PQresultStatus(r->get()) == PGRES_PIPELINE_SYNC)
                break;
        }
        if (!ok)
            c.discard();
    }
    if (PQstatus(conn) == CONNECTION_OK && !PQexitPipelineMode(conn))
        c.discard();
}

QueryOutcome PostgresCatalogue::lostConnection(Pool::Lease &c, const QString &why)
{
    c.discard();
    return QueryOutcome::failure(
        errc::kInternal, QStringLiteral("the connection to the catalogue failed: %1").arg(why));
}

PostgresCatalogue::Attempt PostgresCatalogue::connectionLost(Pool::Lease &c, const QString &why)
{
    Attempt a;
    a.outcome = lostConnection(c, why);
    return a;
}

std::optional<PostgresCatalogue::Attempt> PostgresCatalogue::readAnswer(
    Pool::Lease &c,
    const Exchange &x,
    bool prepare,
    int rowCount,
    PgClock::time_point answerBy,
    QueryOutcome *outcome,
    std::optional<QueryOutcome> *failure,
    PgReply *error,
    bool *gone)
{
    PGconn *conn = c->conn.get();
    PipelineReader answers(conn, answerBy);
    const auto goneWith = [&](const QString &why) {
        *gone = true;
        return connectionLost(c, why);
    };
    if (prepare) {
        const auto r = answers.next();
        if (!r)
            return goneWith(answers.why());
        if (*r && isError(PQresultStatus(r->get()))) {
            pgErrorFrom(r->get(), conn, error);
            if (connectionGone(*error))
                return goneWith(error->message);
            *failure = classifyError(*error);
        } else if (*r) {
            c->prepared[x.prepared] = true;
        }
        if (*r && !answers.next())
            return goneWith(answers.why());
    }
    if (!*failure) {
        if (auto ended = readStatement(c, rowCount, answerBy, outcome, failure, error, gone))
            return Attempt{Attempt::Done, std::move(*ended)};
    } else if (!answers.skipOne()) {
        // The statement was skipped: its PIPELINE_ABORTED and null.
        return goneWith(answers.why());
    }
    return std::nullopt;
}

PostgresCatalogue::Attempt PostgresCatalogue::exchange(Pool::Lease &c,
                                                       const Exchange &x,
                                                       int rowCount,
                                                       Deadline deadline)
{
    PGconn *conn = c->conn.get();
    const auto now = PgClock::now();
    const qint64 leftMs = qMax<qint64>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    // The answer to BEGIN is awaited until openBy; when that is the deadline
    // itself, silence is the time limit, not a lost host.
    const auto openLimit = now + std::chrono::milliseconds(kOpenTimeoutMs);
    const PgClock::time_point openBy = std::min<PgClock::time_point>(openLimit, deadline);
    // The server stops the statement at statement_timeout; the grace covers
    // the way back. Past it we cancel it ourselves.
    const PgClock::time_point answerBy = deadline + std::chrono::milliseconds(kGraceMs);

    Attempt a;
    const auto lost = [&](const QString &why) { return connectionLost(c, why); };
    // Before the transaction is known to be open.
    const auto notOpened = [&](bool timedOut, const QString &why) {
        c.discard();
        if (timedOut && openBy == deadline) {
            a.outcome = QueryOutcome::failure(
                errc::kTimeout, QStringLiteral("the database server did not answer within the "
                                               "statement's time limit of %1 ms")
                                    .arg(queryTimeoutMs()));
            return a;
        }
        suspect(c->host);
        a.kind = Attempt::NotOpened;
        a.outcome = QueryOutcome::failure(
            errc::kInternal,
            QStringLiteral("cannot start a transaction in the catalogue: %1")
                .arg(timedOut ? QStringLiteral("the database server did not answer in time")
                              : why));
        return a;
    };

    const QByteArray limit = QByteArray::number(leftMs);
    const QByteArray idle = QByteArray::number(queryTimeoutMs() + kControlTimeoutMs);
    const bool prepare = x.prepared >= 0 && !c->prepared[x.prepared];
    const bool prepareControl = x.atOnce && !x.bare && !c->controlPrepared;
    if (!sendOpening(conn, x, limit, idle, prepare, prepareControl))
        return notOpened(false, pgOneLine(PQerrorMessage(conn)));
    if (!pgFlush(conn, openBy))
        return notOpened(PgClock::now() >= openBy && PQstatus(conn) == CONNECTION_OK,
                         pgOneLine(PQerrorMessage(conn)));
    std::optional<PgReply> openError;
    bool openTimedOut = false;
    QString why;
    if (!awaitOpening(conn, openBy,
                      x.bare           ? 1
                      : prepareControl ? 5
                                       : 2,
                      &openError, &openTimedOut, &why))
        return notOpened(openTimedOut, why);
    if (m_stopping.load()) {
        c.discard();
        a.outcome =
            QueryOutcome::failure(errc::kInternal, QStringLiteral("the server is shutting down"));
        return a;
    }
    if (openError) {
        // Nothing of the statement has run (the pipeline skipped it). A
        // session the server is ending says so first (57P01).
        return notOpened(false, openError->message);
    }
    if (prepareControl)
        c->controlPrepared = true;
    if (!x.atOnce && (!sendStatement(conn, x, prepare) || !pgFlush(conn, answerBy)))
        return lost(pgOneLine(PQerrorMessage(conn)));

    QueryOutcome outcome;
    std::optional<QueryOutcome> failure;
    PgReply error;
    bool gone = false;
    if (auto ended =
            readAnswer(c, x, prepare, rowCount, answerBy, &outcome, &failure, &error, &gone)) {
        // The lookup only reads: running it again cannot do anything twice.
        // A client's text that was sent is never sent again.
        if (gone && x.atOnce)
            ended->kind = Attempt::Lost;
        return std::move(*ended);
    }

    // The rest, up to the sync. The statement's answer is complete: a
    // connection lost from here on (in the rollback, say) loses the
    // connection, not the answer.
    if (const auto lostWhy = readToSync(c, answerBy)) {
        c.discard();
        if (!failure) {
            outcome.ok = true;
            return Attempt{Attempt::Done, std::move(outcome)};
        }
        if (failure->errorCode != errc::kInternal)
            return Attempt{Attempt::Done, std::move(*failure)};
        Attempt l = lost(*lostWhy);
        if (x.atOnce)
            l.kind = Attempt::Lost;
        return l;
    }
    endExchange(c, x);

    if (failure) {
        // The indexed statement failed for a reason of its own: the plain
        // one may answer.
        if (x.prepared >= 0 && error.sqlState != kQueryCanceled &&
            error.sqlState != kLockNotAvailable && !m_stopping.load()) {
            a.kind = Attempt::IndexFailed;
            a.outcome = std::move(*failure);
            return a;
        }
        a.outcome = std::move(*failure);
        return a;
    }
    outcome.ok = true;
    a.outcome = std::move(outcome);
    return a;
}

namespace {

// The columns of the first result row (or of an empty result).
void takeColumns(const PGresult *r, QList<Column> *columns)
{
    const int n = PQnfields(r);
    for (int i = 0; i < n; ++i)
        columns->append(Column{QString::fromUtf8(PQfname(r, i)), typeOf(PQftype(r, i))});
}

// Converts one single-row result into *row; on a value that does not fit its
// column's type returns the reason. Adds the values' size to *bytes.
std::optional<QString> convertRow(const PGresult *r,
                                  const QList<Column> &columns,
                                  qsizetype rowNumber,
                                  Row *row,
                                  qint64 *bytes)
{
    const int n = PQnfields(r);
    *row = Row(n);
    *bytes += 4;
    for (int i = 0; i < n; ++i) {
        if (PQgetisnull(r, 0, i)) {
            *bytes += 5;
            continue;
        }
        const char *text = PQgetvalue(r, 0, i);
        const int length = PQgetlength(r, 0, i);
        *bytes += length + 4;
        QString why;
        switch (columns[i].type) {
            case ColumnType::Currency: {
                const QString decimal = QString::fromUtf8(text, length);
                if (const auto amount = protocol::Currency::parse(decimal))
                    (*row)[i] = amount->toString();
                else
                    why = QStringLiteral("\"%1\" is not a currency amount").arg(decimal);
                break;
            }
            case ColumnType::Float: {
                QString value;
                if (floatText(text, length, &value))
                    (*row)[i] = value;
                else
                    why = QStringLiteral("\"%1\" is not a number")
                              .arg(QString::fromUtf8(text, length));
                break;
            }
            case ColumnType::Integer:
            case ColumnType::Text:
                (*row)[i] = QString::fromUtf8(text, length);
                break;
        }
        if (!why.isEmpty())
            return QStringLiteral("column \"%1\", row %2: %3")
                .arg(columns[i].name)
                .arg(rowNumber)
                .arg(why);
    }
    return std::nullopt;
}

}  // namespace

QueryOutcome PostgresCatalogue::classifyError(const PgReply &e) const
{
    const auto refused = [](const QString &why) {
        return QueryOutcome::failure(errc::kStatementRefused, why);
    };
    if (e.sqlState == kReadOnlyTransaction || e.sqlState == kActiveTransaction)
        return refused(QStringLiteral("only statements that read are served; this one would "
                                      "change the catalogue (%1)")
                           .arg(e.message));
    // A syntax error points at a position in the text; the refusal of a
    // second statement by the extended protocol is the one that does not.
    if (e.sqlState == kSyntaxError && !e.hasPosition)
        return refused(QStringLiteral("the command text must hold exactly one statement"));
    if (e.sqlState == kQueryCanceled && m_stopping.load())
        return QueryOutcome::failure(errc::kInternal,
                                     QStringLiteral("the server is shutting down"));
    if (e.sqlState == kQueryCanceled)
        return QueryOutcome::failure(
            errc::kTimeout, QStringLiteral("the statement ran longer than %1 ms and was stopped")
                                .arg(queryTimeoutMs()));
    if (e.sqlState == kLockNotAvailable)
        return QueryOutcome::failure(
            errc::kTimeout,
            QStringLiteral("the statement waited longer than %1 ms for a lock and was stopped")
                .arg(queryTimeoutMs()));
    return QueryOutcome::failure(errc::kSqlError, e.message);
}

std::optional<QueryOutcome> PostgresCatalogue::readStatement(Pool::Lease &c,
                                                             int rowCount,
                                                             PgClock::time_point answerBy,
                                                             QueryOutcome *outcome,
                                                             std::optional<QueryOutcome> *failure,
                                                             PgReply *error,
                                                             bool *gone)
{
    PGconn *conn = c->conn.get();
    const auto lost = [&](const QString &why) {
        *gone = true;
        return lostConnection(c, why);
    };
    // Before anything of the statement's result has been read.
    PQsetSingleRowMode(conn);
    bool haveColumns = false;
    qint64 bytes = 0;
    while (true) {
        bool timedOut = false;
        // Waited for in slices: a cancel that reached the database before
        // the statement began is dropped there, so while the server stops,
        // this thread cancels again after each slice.
        const auto slice = std::min<PgClock::time_point>(
            answerBy, PgClock::now() + std::chrono::milliseconds(kStopCancelSliceMs));
        if (!pgWaitForResult(conn, slice, &timedOut)) {
            if (timedOut && PgClock::now() < answerBy) {
                if (m_stopping.load())
                    cancelWithin(c->cancel);
                continue;
            }
            if (!timedOut)
                return lost(pgOneLine(PQerrorMessage(conn)));
            cancelWithin(c->cancel);
            c.discard();
            return QueryOutcome::failure(
                errc::kTimeout,
                QStringLiteral("the statement ran longer than %1 ms and was stopped (the "
                               "database server did not answer)")
                    .arg(queryTimeoutMs()));
        }
        ResultPtr result(PQgetResult(conn), &PQclear);
        if (!result)
            return std::nullopt;
        const PGresult *r = result.get();
        switch (PQresultStatus(r)) {
            case PGRES_SINGLE_TUPLE: {
                if (*failure)
                    break;  // the rest is read and dropped, to keep the connection
                if (!haveColumns) {
                    takeColumns(r, &outcome->columns);
                    haveColumns = true;
                }
                if (rowCount >= 0 && outcome->rows.size() >= rowCount) {
                    // Rows past the ones asked for: closing the connection
                    // stops the statement sooner than reading them would.
                    c.discard();
                    outcome->ok = true;
                    return std::move(*outcome);
                }
                Row row;
                if (auto why =
                        convertRow(r, outcome->columns, outcome->rows.size() + 1, &row, &bytes)) {
                    *failure = QueryOutcome::failure(errc::kSqlError, *why);
                    break;
                }
                outcome->rows.append(std::move(row));
                if (bytes > m_options.maxResultBytes) {
                    c.discard();
                    return QueryOutcome::failure(
                        errc::kResultTooLarge,
                        QStringLiteral("the result is larger than %1 bytes; ask for fewer rows")
                            .arg(m_options.maxResultBytes));
                }
                break;
            }
            case PGRES_TUPLES_OK:
                if (!haveColumns) {
                    takeColumns(r, &outcome->columns);
                    haveColumns = true;
                }
                break;
            case PGRES_COMMAND_OK:
                if (isTransactionControl(PQcmdStatus(const_cast<PGresult *>(r))))
                    *failure =
                        QueryOutcome::failure(errc::kStatementRefused,
                                              QStringLiteral("transaction control is not allowed"));
                break;
            case PGRES_EMPTY_QUERY:
                *failure = QueryOutcome::failure(
                    errc::kStatementRefused, QStringLiteral("the command text holds no statement"));
                break;
            case PGRES_FATAL_ERROR:
            case PGRES_NONFATAL_ERROR:
            case PGRES_BAD_RESPONSE: {
                PgReply e;
                pgErrorFrom(r, conn, &e);
                if (connectionGone(e))
                    return lost(e.message);
                if (!*failure) {
                    *error = e;
                    *failure = classifyError(e);
                }
                break;
            }
            case PGRES_COPY_OUT:
            case PGRES_COPY_IN:
            case PGRES_COPY_BOTH:
                // The connection is in a copy state that only closing it ends.
                c.discard();
                return QueryOutcome::failure(errc::kStatementRefused,
                                             QStringLiteral("COPY is not served"));
            default:
                return lost(QStringLiteral("unexpected answer \"%1\"")
                                .arg(QString::fromUtf8(PQresStatus(PQresultStatus(r)))));
        }
    }
}

// A lookup started on the I/O thread: the bare exchange sent on a session
// ready for it, and its results read whenever the socket has some. It ends
// in finish(), which gives the connection back (or up) and hands the
// outcome on.
//
// A lookup through the search index goes without the opening (the empty
// statement and its flush): it takes well under a millisecond, so the
// database's first answer stands in for the opening's, and silence until
// the opening's time limit counts the host as gone, as an unanswered
// opening does (a worker then runs the lookup with its opening, on another
// host when there is one). That saves the database a write and this thread
// a wake-up, about a seventh of a scan. What else can keep such a lookup
// silent that long is a lock held on the table for seconds; the worker
// then waits for it within the time limit, and the host is only left out
// of new connections for a while. The plain statement, a scan that may take
// seconds, keeps the opening.
class PostgresCatalogue::Started final : public QObject
{
public:
    Started(PostgresCatalogue *owner,
            Pool::Lease lease,
            int prepared,
            int rowCount,
            Deadline deadline,
            LookupDone done)
        : m_owner(owner),
          m_lease(std::move(lease)),
          m_prepared(prepared),
          m_prepare(prepared >= 0 && !m_lease->prepared[prepared]),
          m_opening(prepared < 0),
          m_rowCount(rowCount),
          m_done(std::move(done)),
          m_read(qintptr(PQsocket(m_lease->conn.get())), QSocketNotifier::Read),
          m_write(qintptr(PQsocket(m_lease->conn.get())), QSocketNotifier::Write)
    {
        const auto now = PgClock::now();
        m_openBy = std::min<PgClock::time_point>(now + std::chrono::milliseconds(kOpenTimeoutMs),
                                                 deadline);
        m_openByIsDeadline = m_openBy == deadline;
        m_answerBy = deadline + std::chrono::milliseconds(kGraceMs);
        m_write.setEnabled(false);
        QObject::connect(&m_read, &QSocketNotifier::activated, this, [this] { onReadable(); });
        QObject::connect(&m_write, &QSocketNotifier::activated, this, [this] { onWritable(); });
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { onTimer(); });
    }

    ~Started() override
    {
        // Unanswered (the catalogue is going away): the session's state is
        // unknown.
        m_read.setEnabled(false);
        m_write.setEnabled(false);
        if (m_lease)
            m_lease.discard();
    }

    // Sends the exchange. False when libpq could not queue or send it: the
    // connection is then given up and nothing is called.
    bool send(const Statement &statement)
    {
        PGconn *conn = m_lease->conn.get();
        Exchange x;
        x.statement = &statement;
        x.prepared = m_prepared;
        x.atOnce = true;
        x.bare = true;
        bool sent = false;
        if (m_opening) {
            sent = sendOpening(conn, x, {}, {}, m_prepare, false);
        } else {
            sent = PQenterPipelineMode(conn) && sendStatement(conn, x, m_prepare);
            m_step = m_prepare ? Step::Preparation : Step::Rows;
            // The lookup is the current statement, nothing of it read yet.
            sent = sent && (m_prepare || PQsetSingleRowMode(conn));
        }
        const int flushed = sent ? PQflush(conn) : -1;
        if (flushed < 0) {
            m_read.setEnabled(false);
            m_lease.discard();
            m_lease = Pool::Lease();
            return false;
        }
        m_write.setEnabled(flushed == 1);
        // Where the time limit comes first, the database's own answer to it
        // (the time limit's error) stands in for the opening's without one.
        arm(m_opening || !m_openByIsDeadline ? m_openBy : m_answerBy);
        return true;
    }

private:
    // Where the exchange stands: the results awaited next.
    enum class Step {
        Opening,      // the empty statement's
        Preparation,  // the lookup's preparation
        Rows,         // the lookup's rows
        Sync,         // the end of the pipeline
    };

    void arm(PgClock::time_point by)
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(by - PgClock::now());
        m_timer.start(int(std::clamp<qint64>(left.count(), 0, INT_MAX)));
    }

    void onWritable()
    {
        const int flushed = PQflush(m_lease->conn.get());
        if (flushed < 0)
            return lost();
        m_write.setEnabled(flushed == 1);
    }

    void onReadable()
    {
        PGconn *conn = m_lease->conn.get();
        if (!PQconsumeInput(conn))
            return lost();
        if (m_write.isEnabled())
            onWritable();
        if (!m_lease)
            return;
        while (!PQisBusy(conn)) {
            ResultPtr result(PQgetResult(conn), &PQclear);
            if (!take(result.get()) || !m_lease)
                return;
        }
    }

    void onTimer()
    {
        if (!m_heard && !m_openByIsDeadline) {
            // The database server is silent: a worker runs the lookup again
            // on a fresh connection, to another host when there is one.
            m_owner->suspect(m_lease->host);
            return toWorker();
        }
        m_lease.discard();
        if (!m_heard) {
            finish(QueryOutcome::failure(
                errc::kTimeout, QStringLiteral("the database server did not answer within the "
                                               "statement's time limit of %1 ms")
                                    .arg(m_owner->queryTimeoutMs())));
            return;
        }
        // The time limit and its grace are over. The cancel is asked for,
        // not waited for: the I/O thread never waits.
        std::thread([cancel = m_lease->cancel] {
            char message[256];
            PQcancel(cancel.get(), message, int(sizeof message));
        }).detach();
        finish(QueryOutcome::failure(
            errc::kTimeout,
            QStringLiteral("the statement ran longer than %1 ms and was stopped (the database "
                           "server did not answer)")
                .arg(m_owner->queryTimeoutMs())));
    }

    // Takes one result of the pipeline; false once the lookup has ended.
    bool take(const PGresult *r)
    {
        PGconn *conn = m_lease->conn.get();
        const ExecStatusType status = r ? PQresultStatus(r) : PGRES_COMMAND_OK;
        if (!m_heard) {
            // The host is alive: the statement now has its time limit and
            // the grace.
            m_heard = true;
            arm(m_answerBy);
        }
        if (r && isError(status)) {
            PgReply e;
            pgErrorFrom(r, conn, &e);
            // Its own time limit, or the server stopping: that is the
            // answer. Anything else is for a worker to handle.
            if (m_step == Step::Rows &&
                (e.sqlState == kQueryCanceled || e.sqlState == kLockNotAvailable)) {
                m_lease.discard();
                finish(m_owner->classifyError(e));
                return false;
            }
            if (connectionGone(e))
                return lost(), false;
            return toWorker(), false;
        }
        switch (m_step) {
            case Step::Opening:
                if (r)
                    return true;  // the empty statement's answer; its null follows
                m_step = m_prepare ? Step::Preparation : Step::Rows;
                if (m_step == Step::Rows && !PQsetSingleRowMode(conn))
                    return toWorker(), false;
                return true;
            case Step::Preparation:
                if (r) {
                    m_lease->prepared[m_prepared] = true;
                    return true;
                }
                m_step = Step::Rows;
                if (!PQsetSingleRowMode(conn))
                    return toWorker(), false;
                return true;
            case Step::Rows:
                if (!r) {
                    m_step = Step::Sync;
                    return true;
                }
                return takeRow(r, status);
            case Step::Sync:
                if (!r)
                    return true;
                if (status != PGRES_PIPELINE_SYNC || !PQexitPipelineMode(conn))
                    m_lease.discard();
                m_outcome.ok = true;
                finish(std::move(m_outcome));
                return false;
        }
        return true;
    }

    bool takeRow(const PGresult *r, ExecStatusType status)
    {
        if (status == PGRES_TUPLES_OK) {
            // Rows here would mean single-row mode was not on.
            if (PQntuples(r) > 0)
                return toWorker(), false;
            if (m_outcome.columns.isEmpty())
                takeColumns(r, &m_outcome.columns);
            return true;
        }
        if (status != PGRES_SINGLE_TUPLE)
            return toWorker(), false;
        if (m_outcome.columns.isEmpty())
            takeColumns(r, &m_outcome.columns);
        if (m_rowCount >= 0 && m_outcome.rows.size() >= m_rowCount) {
            // Rows past the ones asked for: closing the connection stops
            // the statement sooner than reading them would.
            m_lease.discard();
            m_outcome.ok = true;
            finish(std::move(m_outcome));
            return false;
        }
        // A large result is read by a worker (the I/O thread serves every
        // terminal), as is a value that does not convert (it says which).
        Row row;
        if (m_outcome.rows.size() >= kStartedMaxRows ||
            convertRow(r, m_outcome.columns, m_outcome.rows.size() + 1, &row, &m_bytes) ||
            m_bytes > m_owner->m_options.maxResultBytes)
            return toWorker(), false;
        m_outcome.rows.append(std::move(row));
        return true;
    }

    // The connection failed under the lookup: a worker runs it again on a
    // fresh one; the other idle connections to that host likely failed too.
    void lost()
    {
        const PgHost host = m_lease->host;
        m_lease.discard();
        m_owner->m_pool.dropIdle([&](Connection &other) { return other.host == host; });
        toWorker();
    }

    void toWorker()
    {
        if (m_lease)
            m_lease.discard();
        finish(std::nullopt);
    }

    void finish(std::optional<QueryOutcome> outcome)
    {
        m_read.setEnabled(false);
        m_write.setEnabled(false);
        m_timer.stop();
        m_lease = Pool::Lease();
        m_owner->m_started.erase(this);
        deleteLater();
        LookupDone done = std::move(m_done);
        done(std::move(outcome));
    }

    PostgresCatalogue *m_owner;
    Pool::Lease m_lease;
    const int m_prepared;
    const bool m_prepare;
    const bool m_opening;
    const int m_rowCount;
    LookupDone m_done;
    PgClock::time_point m_openBy;
    bool m_openByIsDeadline = false;
    PgClock::time_point m_answerBy;
    Step m_step = Step::Opening;
    // Something has come from the database since the exchange was sent.
    bool m_heard = false;
    QueryOutcome m_outcome;
    qint64 m_bytes = 0;
    // Declared after the lease: they go before its connection is closed.
    QSocketNotifier m_read;
    QSocketNotifier m_write;
    QTimer m_timer;
};

PostgresCatalogue::~PostgresCatalogue()
{
    // Unanswered lookups give their connections up to the pool first.
    for (Started *started : std::exchange(m_started, {}))
        delete started;
}

bool PostgresCatalogue::startLookup(const LookupCommand &command,
                                    int rowCount,
                                    Deadline deadline,
                                    LookupDone done)
{
    const qint64 limit = queryTimeoutMs();
    const int layout = m_searchIndex.load();
    if (m_stopping.load() || layout < 0 ||
        clockMs() - m_searchIndexCheckedMs.load() >= kSearchIndexRecheckMs ||
        deadline - PgClock::now() < std::chrono::milliseconds(limit - kSessionLimitSlackMs))
        return false;
    QString why;
    Pool::Lease c = m_pool.acquire(&why, true);
    if (!c)
        return false;
    if (c->wrapped || c->sessionLimitMs != limit || !pgLookupSessionReported(c->conn.get()) ||
        PQpipelineStatus(c->conn.get()) != PQ_PIPELINE_OFF)
        return false;  // a worker sets it up; the connection goes back as it is
    const Request request = lookupRequest(command);
    Statement indexed;
    const int prepared = indexedStatement(request, request.ranged ? layout : kNoIndex, &indexed);
    auto started = std::make_unique<Started>(this, std::move(c), prepared, rowCount, deadline,
                                             std::move(done));
    if (!started->send(prepared >= 0 ? indexed : request.plain))
        return false;
    m_started.insert(started.get());
    started.release();  // deletes itself once answered, or goes with the catalogue
    return true;
}

}  // namespace etikon::server
