/*
 * Gives a PostgreSQL test its own schema, fills a product table in it and can hold that table
 * locked. The helpers share no connection: each opens one from a conninfo string and closes it
 * when done, and the search path in that string decides which schema they work in. A PgScratch
 * must therefore outlive whatever uses its conninfo(), because its destructor drops the schema.
 */
#include "PgScratch.h"

#include "catalogue/postgres/PgConnection.h"
#include "catalogue/postgres/PgCopy.h"
#include "catalogue/postgres/PgSchema.h"

#include <QCoreApplication>

#include <libpq-fe.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace etikon::test {

using server::PgClock;

namespace {

constexpr int kStatementTimeoutMs = 60000;

// An absolute point in time, so it is taken afresh for each call; a stored one would make later
// statements share the first one's 60 seconds.
PgClock::time_point deadline()
{
    return PgClock::now() + std::chrono::milliseconds(kStatementTimeoutMs);
}

[[noreturn]] void fail(const QString &what)
{
    throw std::runtime_error(what.toStdString());
}

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

Connection connect(const QString &conninfo)
{
    QString error;
    PGconn *conn = server::pgConnect(conninfo, &error);
    if (!conn)
        fail(QStringLiteral("cannot connect to %1: %2").arg(conninfo, error));
    return Connection(conn, &PQfinish);
}

void run(PGconn *conn, const QString &sql)
{
    const server::PgReply reply = server::pgRunSimple(conn, sql.toUtf8(), deadline());
    if (!reply.ok)
        fail(QStringLiteral("%1: %2").arg(sql.left(200), reply.message));
}

}  // namespace

QString postgresTestConninfo()
{
    return qEnvironmentVariable("ETIKON_TEST_PG");
}

PgScratch::PgScratch(const QString &baseConninfo) : m_base(baseConninfo)
{
    // Atomic, so objects made on several threads still get different numbers: process 4242 makes
    // t_4242_1, then t_4242_2.
    static std::atomic<int> counter{0};
    m_schema = QStringLiteral("t_%1_%2").arg(QCoreApplication::applicationPid()).arg(++counter);
    Connection conn = connect(m_base);
    // Process ids come round again, so a killed run may have left a schema of this name; dropping
    // it first lets CREATE succeed.
    run(conn.get(),
        QStringLiteral("DROP SCHEMA IF EXISTS %1 CASCADE; CREATE SCHEMA %1").arg(m_schema));
}

PgScratch::~PgScratch()
{
    // A failed connection or drop is ignored here, since a destructor must not throw; the schema
    // then stays behind.
    QString error;
    if (PGconn *conn = server::pgConnect(m_base, &error)) {
        server::pgRunSimple(
            conn, QStringLiteral("DROP SCHEMA IF EXISTS %1 CASCADE").arg(m_schema).toUtf8(),
            deadline());
        PQfinish(conn);
    }
}

// Appends a keyword=value pair, so the base must be in that form too, not a URI.
QString PgScratch::conninfo() const
{
    // -c without a blank keeps the value one word for libpq's options.
    return m_base + QStringLiteral(" options='-csearch_path=%1,public'").arg(m_schema);
}

void PgScratch::exec(const QString &sql) const
{
    Connection conn = connect(conninfo());
    run(conn.get(), sql);
}

QList<QStringList> PgScratch::rows(const QString &sql) const
{
    Connection conn = connect(conninfo());
    QList<QStringList> out;
    QString error;
    if (!server::pgQueryRows(conn.get(), sql.toUtf8(), deadline(), &out, &error,
                             QStringLiteral("<null>")))
        fail(QStringLiteral("%1: %2").arg(sql, error));
    return out;
}

void writePostgresCatalogue(const QString &conninfo, const QList<Product> &rows)
{
    Connection conn = connect(conninfo);
    // The transaction stays open over the separate calls on this connection until the COMMIT
    // below. A throw in between closes the connection, which rolls back and keeps the earlier
    // table.
    run(conn.get(), QStringLiteral("BEGIN; DROP TABLE IF EXISTS urunler_obrk2, urunler; %1")
                        .arg(QString::fromUtf8(server::pgTableSql("urunler"))));
    server::PgCopy copy(conn.get(), server::pgCopySql("urunler"));
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const Product &p = rows[i];
        copy.addRow(i + 1, p.ubarkod, p.uad, p.usonsatfiy, p.obrk2);
    }
    if (!copy.finish())
        fail(QStringLiteral("cannot load the rows into %1: %2").arg(conninfo, copy.error()));
    run(conn.get(), QString::fromUtf8(server::pgIndexSql("urunler")) + QStringLiteral("; COMMIT"));
}

PgTableLock::PgTableLock(const QString &conninfo)
    : m_conn(PQconnectdb(conninfo.toUtf8().constData()))
{
    const auto run = [this](const char *sql) {
        std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(m_conn, sql), &PQclear);
        return PQresultStatus(r.get()) == PGRES_COMMAND_OK;
    };
    // LOCK TABLE works only inside a transaction block, hence BEGIN first.
    if (PQstatus(m_conn) != CONNECTION_OK || !run("BEGIN") ||
        !run("LOCK TABLE urunler IN ACCESS EXCLUSIVE MODE")) {
        // Copied before PQfinish frees the message. The connection is closed here because a
        // throwing constructor gets no destructor call.
        const std::string why = PQerrorMessage(m_conn);
        PQfinish(m_conn);
        m_conn = nullptr;
        throw std::runtime_error("cannot lock urunler: " + why);
    }
}

PgTableLock::~PgTableLock()
{
    // Closing the session ends its transaction, and the lock with it.
    if (m_conn)
        PQfinish(m_conn);
}

bool PgTableLock::release()
{
    if (!m_conn)
        return false;
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(m_conn, "COMMIT"), &PQclear);
    const bool ok = PQresultStatus(r.get()) == PGRES_COMMAND_OK;
    PQfinish(m_conn);
    // Keeps the destructor from closing twice, and makes a second release() return false.
    m_conn = nullptr;
    return ok;
}

}  // namespace etikon::test
