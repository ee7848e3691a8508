#include "PostgresCatalogue.h"

#include "Currency.h"
#include "PgConnection.h"

#include <QLocale>

#include <libpq-fe.h>

#include <algorithm>
#include <cmath>
#include <memory>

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
// cancellation to arrive before we give the connection up as unreachable.
constexpr int kGraceMs = 3000;
// Our own short statements (BEGIN, ROLLBACK, the start-up check).
constexpr int kControlTimeoutMs = 10000;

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
    PGconn *conn = nullptr;
    PGcancel *cancel = nullptr;

    ~Connection()
    {
        if (cancel)
            PQfreeCancel(cancel);
        PQfinish(conn);
    }
};

PostgresCatalogue::PostgresCatalogue(const QString &conninfo, const CatalogueOptions &options)
    : m_conninfo(conninfo), m_options(options)
{
}

PostgresCatalogue::~PostgresCatalogue()
{
    for (Connection *c : m_idle)
        delete c;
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
    Connection *first = catalogue->acquire(&why);
    if (!first)
        return fail(why);
    // The product table must be there and readable by this role.
    const PgReply check =
        pgRunSimple(first->conn, "SELECT ubarkod, uad, usonsatfiy, obrk2 FROM urunler LIMIT 0",
                    PgClock::now() + std::chrono::milliseconds(kControlTimeoutMs));
    if (!check.ok) {
        delete first;
        if (check.sqlState == QLatin1String("42P01"))
            return fail(QStringLiteral("it has no table \"urunler\""));
        return fail(check.message);
    }
    catalogue->release(first, true);
    return catalogue;
}

void PostgresCatalogue::interruptAll()
{
    m_stopping.store(true);
    std::lock_guard lock(m_mutex);
    for (Connection *c : m_busy) {
        char message[256];
        if (c->cancel)
            PQcancel(c->cancel, message, int(sizeof message));
    }
}

PostgresCatalogue::Connection *PostgresCatalogue::acquire(QString *error)
{
    Connection *c = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (!m_idle.empty()) {
            c = m_idle.back();
            m_idle.pop_back();
        }
    }
    if (!c) {
        PGconn *conn = pgConnect(m_conninfo, error);
        if (!conn)
            return nullptr;
        c = new Connection;
        c->conn = conn;
        c->cancel = PQgetCancel(conn);
    }
    std::lock_guard lock(m_mutex);
    m_busy.push_back(c);
    return c;
}

void PostgresCatalogue::release(Connection *connection, bool reusable)
{
    {
        std::lock_guard lock(m_mutex);
        m_busy.erase(std::remove(m_busy.begin(), m_busy.end(), connection), m_busy.end());
        if (reusable && PQstatus(connection->conn) == CONNECTION_OK &&
            PQtransactionStatus(connection->conn) == PQTRANS_IDLE) {
            m_idle.push_back(connection);
            return;
        }
    }
    delete connection;
}

QueryOutcome PostgresCatalogue::query(const QString &commandText, int rowCount)
{
    const auto shuttingDown = [] {
        return QueryOutcome::failure(errc::kInternal,
                                     QStringLiteral("the server is shutting down"));
    };
    if (m_stopping.load())
        return shuttingDown();
    const QByteArray begin = QByteArrayLiteral("BEGIN READ ONLY; SET LOCAL statement_timeout = ") +
                             QByteArray::number(m_options.queryTimeoutMs);
    // A pooled connection may have died while idle (the database restarted).
    // That shows when the transaction is opened, before the command text has
    // been sent, so a fresh connection can take over once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QString why;
        Connection *c = acquire(&why);
        if (!c)
            return QueryOutcome::failure(
                errc::kInternal, QStringLiteral("cannot connect to the catalogue: %1").arg(why));
        const PgReply opened = pgRunSimple(
            c->conn, begin, PgClock::now() + std::chrono::milliseconds(kControlTimeoutMs));
        if (!opened.ok) {
            release(c, false);
            if (opened.connectionLost && !opened.timedOut && attempt == 0 && !m_stopping.load())
                continue;
            return QueryOutcome::failure(
                errc::kInternal, QStringLiteral("cannot start a transaction in the catalogue: %1")
                                     .arg(opened.message));
        }
        if (m_stopping.load()) {
            release(c, false);
            return shuttingDown();
        }
        bool reusable = false;
        QueryOutcome outcome = run(c, commandText, rowCount, &reusable);
        if (reusable) {
            const PgReply closed =
                pgRunSimple(c->conn, QByteArrayLiteral("ROLLBACK"),
                            PgClock::now() + std::chrono::milliseconds(kControlTimeoutMs));
            reusable = closed.ok;
        }
        release(c, reusable);
        return outcome;
    }
    return QueryOutcome::failure(errc::kInternal, QStringLiteral("cannot reach the catalogue"));
}

QueryOutcome PostgresCatalogue::run(Connection *c,
                                    const QString &commandText,
                                    int rowCount,
                                    bool *reusable)
{
    *reusable = false;
    PGconn *conn = c->conn;
    const QByteArray sql = commandText.toUtf8();
    // The server stops the statement at statement_timeout; the grace covers
    // the way back. Past it the database is unreachable.
    const PgClock::time_point deadline =
        PgClock::now() + std::chrono::milliseconds(m_options.queryTimeoutMs + kGraceMs);
    const auto lost = [&](const QString &why) {
        return QueryOutcome::failure(
            errc::kInternal, QStringLiteral("the connection to the catalogue failed: %1").arg(why));
    };
    // The extended protocol (Parse/Bind/Execute) takes exactly one statement.
    if (!PQsendQueryParams(conn, sql.constData(), 0, nullptr, nullptr, nullptr, nullptr, 0))
        return lost(pgOneLine(PQerrorMessage(conn)));
    PQsetSingleRowMode(conn);
    if (!pgFlush(conn, deadline))
        return lost(pgOneLine(PQerrorMessage(conn)));

    QueryOutcome outcome;
    bool haveColumns = false;
    qint64 bytes = 0;
    std::optional<QueryOutcome> failure;
    const auto takeColumns = [&](const PGresult *r) {
        const int n = PQnfields(r);
        for (int i = 0; i < n; ++i)
            outcome.columns.append(Column{QString::fromUtf8(PQfname(r, i)), typeOf(PQftype(r, i))});
        haveColumns = true;
    };
    while (true) {
        bool timedOut = false;
        if (!pgWaitForResult(conn, deadline, &timedOut)) {
            if (timedOut)
                return QueryOutcome::failure(
                    errc::kTimeout,
                    QStringLiteral("the statement ran longer than %1 ms and was stopped (the "
                                   "database server did not answer)")
                        .arg(m_options.queryTimeoutMs));
            return lost(pgOneLine(PQerrorMessage(conn)));
        }
        ResultPtr result(PQgetResult(conn), &PQclear);
        if (!result)
            break;
        const PGresult *r = result.get();
        switch (PQresultStatus(r)) {
            case PGRES_SINGLE_TUPLE: {
                if (failure)
                    break;
                if (!haveColumns)
                    takeColumns(r);
                if (rowCount >= 0 && outcome.rows.size() >= rowCount) {
                    // Rows past the ones asked for: closing the connection
                    // stops the statement sooner than reading them would.
                    outcome.ok = true;
                    return outcome;
                }
                const int n = PQnfields(r);
                Row row(n);
                bytes += 4;
                for (int i = 0; i < n; ++i) {
                    if (PQgetisnull(r, 0, i)) {
                        bytes += 5;
                        continue;
                    }
                    const char *text = PQgetvalue(r, 0, i);
                    const int length = PQgetlength(r, 0, i);
                    bytes += length + 4;
                    QString why;
                    switch (outcome.columns[i].type) {
                        case ColumnType::Currency: {
                            const QString decimal = QString::fromUtf8(text, length);
                            const auto amount = protocol::Currency::parse(decimal);
                            if (amount)
                                row[i] = amount->toString();
                            else
                                why =
                                    QStringLiteral("\"%1\" is not a currency amount").arg(decimal);
                            break;
                        }
                        case ColumnType::Float: {
                            QString value;
                            if (floatText(text, length, &value))
                                row[i] = value;
                            else
                                why = QStringLiteral("\"%1\" is not a number")
                                          .arg(QString::fromUtf8(text, length));
                            break;
                        }
                        case ColumnType::Integer:
                        case ColumnType::Text:
                            row[i] = QString::fromUtf8(text, length);
                            break;
                    }
                    if (!why.isEmpty()) {
                        // The rest of the result is read and dropped so that
                        // the connection stays usable.
                        failure = QueryOutcome::failure(errc::kSqlError,
                                                        QStringLiteral("column \"%1\", row %2: %3")
                                                            .arg(outcome.columns[i].name)
                                                            .arg(outcome.rows.size() + 1)
                                                            .arg(why));
                        break;
                    }
                }
                if (failure)
                    break;
                outcome.rows.append(std::move(row));
                if (bytes > m_options.maxResultBytes)
                    return QueryOutcome::failure(
                        errc::kResultTooLarge,
                        QStringLiteral("the result is larger than %1 bytes; ask for fewer rows")
                            .arg(m_options.maxResultBytes));
                break;
            }
            case PGRES_TUPLES_OK:
                if (!haveColumns)
                    takeColumns(r);
                break;
            case PGRES_COMMAND_OK:
                if (isTransactionControl(PQcmdStatus(const_cast<PGresult *>(r))))
                    failure =
                        QueryOutcome::failure(errc::kStatementRefused,
                                              QStringLiteral("transaction control is not allowed"));
                break;
            case PGRES_EMPTY_QUERY:
                failure = QueryOutcome::failure(
                    errc::kStatementRefused, QStringLiteral("the command text holds no statement"));
                break;
            case PGRES_FATAL_ERROR:
            case PGRES_NONFATAL_ERROR:
            case PGRES_BAD_RESPONSE: {
                PgReply e;
                pgErrorFrom(r, conn, &e);
                if (e.connectionLost)
                    return lost(e.message);
                if (e.sqlState == QLatin1String("25006") || e.sqlState == QLatin1String("25001"))
                    failure = QueryOutcome::failure(
                        errc::kStatementRefused,
                        QStringLiteral("only statements that read are served; this one would "
                                       "change the catalogue (%1)")
                            .arg(e.message));
                else if (e.sqlState == QLatin1String("42601") &&
                         e.message ==
                             QLatin1String("cannot insert multiple commands into a prepared "
                                           "statement"))
                    failure = QueryOutcome::failure(
                        errc::kStatementRefused,
                        QStringLiteral("the command text must hold exactly one statement"));
                else if (e.sqlState == QLatin1String("57014") && m_stopping.load())
                    failure = QueryOutcome::failure(errc::kInternal,
                                                    QStringLiteral("the server is shutting down"));
                else if (e.sqlState == QLatin1String("57014"))
                    failure = QueryOutcome::failure(
                        errc::kTimeout,
                        QStringLiteral("the statement ran longer than %1 ms and was stopped")
                            .arg(m_options.queryTimeoutMs));
                else
                    failure = QueryOutcome::failure(errc::kSqlError, e.message);
                break;
            }
            case PGRES_COPY_OUT:
            case PGRES_COPY_IN:
            case PGRES_COPY_BOTH:
                // The connection is in a copy state that only closing it ends.
                return QueryOutcome::failure(errc::kStatementRefused,
                                             QStringLiteral("COPY is not served"));
            default:
                return lost(QStringLiteral("unexpected answer \"%1\"")
                                .arg(QString::fromUtf8(PQresStatus(PQresultStatus(r)))));
        }
    }
    *reusable = true;
    if (failure)
        return *failure;
    outcome.ok = true;
    return outcome;
}

}  // namespace etikon::server
