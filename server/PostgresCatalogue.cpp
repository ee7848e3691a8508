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
// cancellation to arrive before we cancel it ourselves and give the
// connection up.
constexpr int kGraceMs = 1000;
// Our own short statements (BEGIN, ROLLBACK, the start-up check).
constexpr int kControlTimeoutMs = 10000;

// Ends the statement's transaction and resets the session, in one query
// string (one round trip). DISCARD ALL itself cannot run inside the implicit
// transaction of a query string; these are its parts that can. Session
// advisory locks are the ones a rollback leaves behind: a statement taking
// many of them would otherwise keep PostgreSQL's shared lock table full for
// every database of the cluster.
constexpr const char *kEndAndResetSql =
    "ROLLBACK; SELECT pg_advisory_unlock_all(); CLOSE ALL; DEALLOCATE ALL; UNLISTEN *; "
    "RESET ALL; DISCARD TEMP; DISCARD SEQUENCES";

// SQLSTATEs the catalogue tells apart (PostgreSQL's errcodes.txt).
constexpr QLatin1String kReadOnlyTransaction("25006");
constexpr QLatin1String kActiveTransaction("25001");
constexpr QLatin1String kSyntaxError("42601");
constexpr QLatin1String kQueryCanceled("57014");
constexpr QLatin1String kLockNotAvailable("55P03");
constexpr QLatin1String kUndefinedTable("42P01");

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
    std::unique_ptr<PGcancel, decltype(&PQfreeCancel)> cancel{nullptr, &PQfreeCancel};

    // Asks the server to cancel what runs on this connection.
    void sendCancel() const
    {
        char message[256];
        if (cancel)
            PQcancel(cancel.get(), message, int(sizeof message));
    }
};

PostgresCatalogue::PostgresCatalogue(const QString &conninfo, const CatalogueOptions &options)
    : m_conninfo(conninfo),
      m_options(options),
      m_pool(
          [this](QString *error) -> std::unique_ptr<Connection> {
              PGconn *conn = pgConnect(m_conninfo, error);
              if (!conn)
                  return nullptr;
              auto c = std::make_unique<Connection>();
              c->conn.reset(conn);
              c->cancel.reset(PQgetCancel(conn));
              return c;
          },
          [](Connection &c) {
              return PQstatus(c.conn.get()) == CONNECTION_OK &&
                     PQtransactionStatus(c.conn.get()) == PQTRANS_IDLE;
          })
{
}

PostgresCatalogue::~PostgresCatalogue() = default;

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
    return catalogue;
}

void PostgresCatalogue::interruptAll()
{
    m_stopping.store(true);
    m_pool.forEachBusy([](Connection &c) { c.sendCancel(); });
}

QueryOutcome PostgresCatalogue::lookup(const LookupCommand &command,
                                       int rowCount,
                                       Deadline deadline)
{
    // The command text's own words, with parameters for the two literals:
    // the same rows, order, column names and types.
    Statement statement;
    statement.sql = QByteArrayLiteral(
        "Select ubarkod,uad,usonsatfiy from urunler where ubarkod = $1 or obrk2 like $2");
    if (command.escape)
        statement.sql += QByteArrayLiteral(" escape '\\'");
    statement.params = {command.barcode, command.pattern};
    return runInTransaction(statement, rowCount, deadline);
}

QueryOutcome PostgresCatalogue::query(const QString &commandText, int rowCount, Deadline deadline)
{
    return runInTransaction(Statement{commandText.toUtf8(), {}}, rowCount, deadline);
}

QueryOutcome PostgresCatalogue::runInTransaction(const Statement &statement,
                                                 int rowCount,
                                                 Deadline deadline)
{
    const auto shuttingDown = [] {
        return QueryOutcome::failure(errc::kInternal,
                                     QStringLiteral("the server is shutting down"));
    };
    if (m_stopping.load())
        return shuttingDown();
    // The time left of the limit, which counts from the call's arrival.
    const qint64 leftMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PgClock::now()).count();
    if (leftMs <= 0)
        return QueryOutcome::failure(
            errc::kTimeout,
            QStringLiteral("the statement waited for a worker longer than its time limit of %1 ms")
                .arg(m_options.queryTimeoutMs));
    const QByteArray limit = QByteArray::number(leftMs);
    const QByteArray begin =
        QByteArrayLiteral("BEGIN READ ONLY; SET LOCAL statement_timeout = ") + limit +
        QByteArrayLiteral("; SET LOCAL lock_timeout = ") + limit +
        QByteArrayLiteral("; SET LOCAL idle_in_transaction_session_timeout = ") +
        QByteArray::number(m_options.queryTimeoutMs + kControlTimeoutMs);
    const auto control = [] {
        return PgClock::now() + std::chrono::milliseconds(kControlTimeoutMs);
    };
    // A pooled connection may have died while idle (the database restarted).
    // That shows when the transaction is opened, before the statement has
    // been sent, so a fresh connection can take over once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QString why;
        Pool::Lease c = m_pool.acquire(&why);
        if (!c)
            return QueryOutcome::failure(
                errc::kInternal, QStringLiteral("cannot connect to the catalogue: %1").arg(why));
        const PgReply opened = pgRunSimple(c->conn.get(), begin, control());
        if (!opened.ok) {
            c.discard();
            if (opened.connectionLost && !opened.timedOut && attempt == 0 && !m_stopping.load())
                continue;
            return QueryOutcome::failure(
                errc::kInternal, QStringLiteral("cannot start a transaction in the catalogue: %1")
                                     .arg(opened.message));
        }
        if (m_stopping.load()) {
            c.discard();
            return shuttingDown();
        }
        QueryOutcome outcome = runStatement(c, statement, rowCount, deadline);
        if (PQstatus(c->conn.get()) == CONNECTION_OK &&
            PQtransactionStatus(c->conn.get()) != PQTRANS_ACTIVE &&
            !pgRunSimple(c->conn.get(), kEndAndResetSql, control()).ok)
            c.discard();
        return outcome;
    }
    return QueryOutcome::failure(errc::kInternal, QStringLiteral("cannot reach the catalogue"));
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
                                .arg(m_options.queryTimeoutMs));
    if (e.sqlState == kLockNotAvailable)
        return QueryOutcome::failure(
            errc::kTimeout,
            QStringLiteral("the statement waited longer than %1 ms for a lock and was stopped")
                .arg(m_options.queryTimeoutMs));
    return QueryOutcome::failure(errc::kSqlError, e.message);
}

QueryOutcome PostgresCatalogue::runStatement(Pool::Lease &c,
                                             const Statement &statement,
                                             int rowCount,
                                             Deadline deadline)
{
    PGconn *conn = c->conn.get();
    // The server stops the statement at statement_timeout; the grace covers
    // the way back. Past it we cancel it ourselves.
    const PgClock::time_point answerBy = deadline + std::chrono::milliseconds(kGraceMs);
    const auto lost = [&](const QString &why) {
        c.discard();
        return QueryOutcome::failure(
            errc::kInternal, QStringLiteral("the connection to the catalogue failed: %1").arg(why));
    };
    // The extended protocol (Parse/Bind/Execute) takes exactly one statement.
    QList<const char *> values;
    QList<int> lengths;
    QList<int> formats;
    for (const QByteArray &p : statement.params) {
        values.append(p.constData());
        lengths.append(int(p.size()));
        formats.append(0);
    }
    if (!PQsendQueryParams(conn, statement.sql.constData(), int(values.size()), nullptr,
                           values.constData(), lengths.constData(), formats.constData(), 0))
        return lost(pgOneLine(PQerrorMessage(conn)));
    PQsetSingleRowMode(conn);
    if (!pgFlush(conn, answerBy))
        return lost(pgOneLine(PQerrorMessage(conn)));

    QueryOutcome outcome;
    bool haveColumns = false;
    qint64 bytes = 0;
    std::optional<QueryOutcome> failure;
    while (true) {
        bool timedOut = false;
        if (!pgWaitForResult(conn, answerBy, &timedOut)) {
            if (!timedOut)
                return lost(pgOneLine(PQerrorMessage(conn)));
            c->sendCancel();
            c.discard();
            return QueryOutcome::failure(
                errc::kTimeout,
                QStringLiteral("the statement ran longer than %1 ms and was stopped (the "
                               "database server did not answer)")
                    .arg(m_options.queryTimeoutMs));
        }
        ResultPtr result(PQgetResult(conn), &PQclear);
        if (!result)
            break;
        const PGresult *r = result.get();
        switch (PQresultStatus(r)) {
            case PGRES_SINGLE_TUPLE: {
                if (failure)
                    break;  // the rest is read and dropped, to keep the connection
                if (!haveColumns) {
                    takeColumns(r, &outcome.columns);
                    haveColumns = true;
                }
                if (rowCount >= 0 && outcome.rows.size() >= rowCount) {
                    // Rows past the ones asked for: closing the connection
                    // stops the statement sooner than reading them would.
                    c.discard();
                    outcome.ok = true;
                    return outcome;
                }
                Row row;
                if (auto why =
                        convertRow(r, outcome.columns, outcome.rows.size() + 1, &row, &bytes)) {
                    failure = QueryOutcome::failure(errc::kSqlError, *why);
                    break;
                }
                outcome.rows.append(std::move(row));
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
                    takeColumns(r, &outcome.columns);
                    haveColumns = true;
                }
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
                if (!failure)
                    failure = classifyError(e);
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
    if (failure)
        return *failure;
    outcome.ok = true;
    return outcome;
}

}  // namespace etikon::server
