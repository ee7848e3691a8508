#pragma once

// The catalogue tool's connection to PostgreSQL (demo, import, check): one
// object owns the PGconn and closes it on every path out, so an early return
// cannot leak it; closing a connection with an open transaction rolls the
// transaction back on the server. Every statement is bounded by the limit
// given at construction.

#include "catalogue/postgres/PgConnection.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

namespace etikon::server {

// The tool's own statements may take long on a large catalogue (a large
// table's DELETE, index builds, ANALYZE) but not for ever.
inline constexpr std::chrono::minutes kToolStatementLimit{30};

class PgToolConnection
{
public:
    // Connects with pgConnect (the CONNINFO must have passed checkConninfo).
    // isOpen() tells whether it worked; error() says why not.
    explicit PgToolConnection(const QString &conninfo,
                              std::chrono::milliseconds statementLimit = kToolStatementLimit);

    // The catalogue tool's start on a PostgreSQL catalogue (demo, import):
    // checks the CONNINFO (checkConninfo: no password in it), connects with
    // a statement limit of kToolStatementLimit, and names the catalogue in
    // *where ("postgresql:CONNINFO") for the tool's messages. Null with one
    // sentence in *error ("cannot open catalogue postgresql:...: WHY").
    static std::unique_ptr<PgToolConnection> openCatalogue(const QString &conninfo,
                                                           QString *where,
                                                           QString *error);

    bool isOpen() const { return m_conn != nullptr; }
    PGconn *get() const { return m_conn.get(); }
    // The reason of the last failure: libpq's or PostgreSQL's message, one line.
    const QString &error() const { return m_error; }
    // When a statement started now must have finished.
    PgClock::time_point deadline() const { return PgClock::now() + m_limit; }

    // Runs SQL of our own through the simple protocol (several statements
    // allowed). False with the reason in error().
    bool run(const QByteArray &sql);
    // The rows of one statement as text (SQL NULL as an empty string).
    bool rows(const QByteArray &sql, QList<QStringList> *out);
    // The first column of the first row ("" when there is none).
    bool value(const QByteArray &sql, QString *out);
    // Grants on table `to` what others than its owner hold on table `from`
    // (the server's read-only role, say). Both names are the tool's own.
    bool copyGrants(QByteArrayView from, QByteArrayView to);

private:
    struct Closer
    {
        void operator()(PGconn *conn) const;
    };
    QString m_error;  // before m_conn: the constructor's connect fills it
    std::unique_ptr<PGconn, Closer> m_conn;
    std::chrono::milliseconds m_limit;
};

}  // namespace etikon::server
