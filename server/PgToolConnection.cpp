/*
 * Holds one PostgreSQL connection, opened by the constructor, and runs SQL on it, asking for a
 * fresh deadline at each call.
 */
#include "PgToolConnection.h"

#include <libpq-fe.h>

namespace etikon::server {

void PgToolConnection::Closer::operator()(PGconn *conn) const
{
    PQfinish(conn);
}

PgToolConnection::PgToolConnection(const QString &conninfo,
                                   std::chrono::milliseconds statementLimit)
    : m_conn(pgConnect(conninfo, &m_error)), m_limit(statementLimit)
{
}

bool PgToolConnection::run(const QByteArray &sql)
{
    // Nothing is sent without a connection, and m_error is left as it stands.
    if (!m_conn)
        return false;
    const PgReply reply = pgRunSimple(m_conn.get(), sql, deadline());
    if (!reply.ok)
        m_error = reply.message;
    return reply.ok;
}

bool PgToolConnection::rows(const QByteArray &sql, QList<QStringList> *out)
{
    return m_conn && pgQueryRows(m_conn.get(), sql, deadline(), out, &m_error);
}

bool PgToolConnection::value(const QByteArray &sql, QString *out)
{
    // An answer without rows still succeeds: both value(0) calls fall back to a default, so *out
    // becomes an empty string.
    QList<QStringList> result;
    if (!rows(sql, &result))
        return false;
    *out = result.value(0).value(0);
    return true;
}

}  // namespace etikon::server
