/*
 * Runs the catalogue tool's SQL over one owned libpq connection and turns failures into a false
 * result with the reason kept in the object. A failed connect still leaves a usable object: its
 * calls return false and error() keeps the connect's reason.
 */
#include "catalogue/postgres/PgToolConnection.h"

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

std::unique_ptr<PgToolConnection> PgToolConnection::openCatalogue(const QString &conninfo,
                                                                  QString *where,
                                                                  QString *error)
{
    if (!checkConninfo(conninfo, error))
        return nullptr;
    *where = QStringLiteral("postgresql:") + conninfo;
    auto db = std::make_unique<PgToolConnection>(conninfo);
    if (!db->isOpen()) {
        *error = QStringLiteral("cannot open catalogue %1: %2").arg(*where, db->error());
        return nullptr;
    }
    return db;
}

bool PgToolConnection::run(const QByteArray &sql)
{
    if (!m_conn)
        return false;
    // The deadline is taken per call, so several statements in one string share a single limit.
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
    // QList::value() yields an empty default, so no row and SQL NULL both give "" with true. On
    // failure *out is untouched.
    QList<QStringList> result;
    if (!rows(sql, &result))
        return false;
    *out = result.value(0).value(0);
    return true;
}

bool PgToolConnection::copyGrants(QByteArrayView from, QByteArrayView to)
{
    // aclexplode makes one row per grantee and privilege, with grantee 0 for PUBLIC. An ACL of
    // app=rw becomes GRANT SELECT and GRANT UPDATE to app. A table with no stored ACL gives no
    // rows, which is success.
    QList<QStringList> grants;
    if (!rows("SELECT CASE WHEN a.grantee = 0 THEN 'PUBLIC' "
              "ELSE quote_ident(pg_get_userbyid(a.grantee)) END, a.privilege_type "
              "FROM pg_class c, aclexplode(c.relacl) a "
              "WHERE c.oid = '" +
                  from.toByteArray() + "'::regclass AND a.grantee <> c.relowner",
              &grants))
        return false;
    for (const QStringList &g : grants)
        if (g.size() == 2 && !run(QStringLiteral("GRANT %1 ON %2 TO %3")
                                      .arg(g[1], QString::fromUtf8(to.toByteArray()), g[0])
                                      .toUtf8()))
            return false;
    return true;
}

}  // namespace etikon::server
