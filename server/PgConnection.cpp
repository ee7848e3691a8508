/*
 * Wraps libpq so that statements on a connection are sent and awaited under a deadline. pgConnect
 * opens the connection and makes it nonblocking; checkConninfo vets the connection string without
 * connecting. pgRunSimple and pgQueryRows share one pattern: send the SQL, push it out with
 * pgFlush, then alternate pgWaitForResult and PQgetResult until libpq returns null. Reading to
 * that null matters, because libpq accepts no new statement before it.
 */
#include "PgConnection.h"

#include <QStringList>

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <memory>

namespace etikon::server {

namespace {

// libpq prints notices to stderr unless a processor is installed; this one discards them.
void dropNotice(void *, const char *) {}

// True when the text is a URI rather than keyword=value pairs.
bool isUri(const QString &conninfo)
{
    return conninfo.startsWith(QLatin1String("postgresql://")) ||
           conninfo.startsWith(QLatin1String("postgres://"));
}

int remainingMs(PgClock::time_point deadline)
{
    // The cast cuts off fractions, so less than one millisecond left counts as expired. The cap of
    // 1,000,000 ms keeps the value within poll's int; waitSocket loops, so a longer deadline is
    // still honoured.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PgClock::now()).count();
    return left <= 0 ? 0 : int(qMin<qint64>(left, 1000 * 1000));
}

// Waits for the socket to be readable (and writable too when write).
// Returns 1 ready, 0 deadline passed, -1 failure.
int waitSocket(PGconn *conn, bool write, PgClock::time_point deadline)
{
    while (true) {
        // Worked out anew on each pass, so an interrupted or capped poll does not extend the
        // deadline.
        const int ms = remainingMs(deadline);
        if (ms <= 0)
            return 0;
        pollfd p = {};
        p.fd = PQsocket(conn);
        p.events = short(POLLIN | (write ? POLLOUT : 0));
        // poll ignores a negative descriptor and would sleep until the deadline, so a closed
        // connection is caught here.
        if (p.fd < 0)
            return -1;
        const int rc = ::poll(&p, 1, ms);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return -1;
        // An error or hang-up on the socket counts as ready too; the libpq call that follows
        // reports it.
        if (rc > 0)
            return 1;
    }
}

}  // namespace

QString pgOneLine(const char *message)
{
    const QStringList lines = QString::fromUtf8(message ? message : "").split(u'\n');
    QStringList parts;
    for (const QString &line : lines) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            parts.append(trimmed);
    }
    return parts.join(u' ');
}

bool checkConninfo(const QString &conninfo, QString *error)
{
    // A bare word is a database name; libpq reads it as dbname.
    if (!conninfo.contains(u'=') && !isUri(conninfo))
        return true;
    char *parseError = nullptr;
    // Only parses the text; no connection is made.
    PQconninfoOption *options = PQconninfoParse(conninfo.toUtf8().constData(), &parseError);
    if (!options) {
        // libpq's reason may quote a piece of the text; that piece could be a
        // password when the text is mangled, so it is shown only when the
        // text plainly holds none.
        const bool mayHoldSecret =
            conninfo.contains(QLatin1String("password"), Qt::CaseInsensitive) ||
            conninfo.contains(u'@');
        *error =
            mayHoldSecret || !parseError
                ? QStringLiteral("--catalogue: the PostgreSQL connection string cannot be read")
                : QStringLiteral(
                      "--catalogue: the PostgreSQL connection string cannot be "
                      "read: %1")
                      .arg(pgOneLine(parseError));
        PQfreemem(parseError);
        return false;
    }
    bool hasPassword = false;
    // The array ends at a null keyword. PQconninfoParse fills in no defaults, so a value here
    // comes from the text itself, including a password embedded in a URI; one set in the
    // environment does not count.
    for (PQconninfoOption *o = options; o->keyword; ++o)
        if (qstrcmp(o->keyword, "password") == 0 && o->val)
            hasPassword = true;
    PQconninfoFree(options);
    if (hasPassword) {
        *error = QStringLiteral(
            "--catalogue: the PostgreSQL connection string holds a password; put it in the "
            "password file instead (~/.pgpass, or the file PGPASSFILE names)");
        return false;
    }
    return true;
}

PGconn *pgConnect(const QString &conninfo, QString *error)
{
    // These byte arrays must stay alive until PQconnectdbParams returns, since the values array
    // only points into them.
    const QByteArray info = conninfo.toUtf8();
    const QByteArray timeout = QByteArray::number(kPgConnectTimeoutSeconds);
    // Keywords before dbname may be overridden by the CONNINFO, those after it
    // may not (libpq processes them in order and the last value wins).
    const char *const keywords[] = {"connect_timeout", "application_name", "dbname",
                                    "client_encoding", nullptr};
    const char *const values[] = {timeout.constData(), "etikon-server", info.constData(), "UTF8",
                                  nullptr};
    // The final 1 lets dbname hold a whole connection string or URI. This call blocks, bounded by
    // connect_timeout and not by a PgClock deadline.
    PGconn *conn = PQconnectdbParams(keywords, values, 1);
    if (!conn) {
        *error = QStringLiteral("out of memory");
        return nullptr;
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        *error = pgOneLine(PQerrorMessage(conn));
        // A failed connection is still an allocated object and must be finished. Its message
        // belongs to it, so it is copied out first.
        PQfinish(conn);
        return nullptr;
    }
    PQsetNoticeProcessor(conn, dropNotice, nullptr);
    if (PQsetnonblocking(conn, 1) != 0) {
        *error = pgOneLine(PQerrorMessage(conn));
        PQfinish(conn);
        return nullptr;
    }
    // The caller owns the connection and releases it with PQfinish.
    return conn;
}

bool pgFlush(PGconn *conn, PgClock::time_point deadline)
{
    while (true) {
        // PQflush returns 0 when everything is sent, 1 when data is left and -1 on failure. The
        // false result of pgFlush does not tell an expired deadline from a broken connection.
        const int rc = PQflush(conn);
        if (rc == 0)
            return true;
        if (rc < 0)
            return false;
        if (waitSocket(conn, true, deadline) <= 0)
            return false;
        // The server may be sending while we write; reading keeps it from
        // blocking on a full socket.
        if (!PQconsumeInput(conn))
            return false;
    }
}

bool pgWaitForResult(PGconn *conn, PgClock::time_point deadline, bool *timedOut)
{
    *timedOut = false;
    // Once PQisBusy is false, PQgetResult returns without blocking. On a false return, *timedOut
    // separates an expired deadline from a connection failure.
    while (PQisBusy(conn)) {
        const int rc = waitSocket(conn, false, deadline);
        if (rc == 0) {
            *timedOut = true;
            return false;
        }
        if (rc < 0 || !PQconsumeInput(conn))
            return false;
    }
    return true;
}

void pgErrorFrom(const PGresult *result, PGconn *conn, PgReply *reply)
{
    reply->ok = false;
    const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const char *primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    reply->sqlState = QString::fromLatin1(state ? state : "");
    // Records only that the server gave a position, not the position itself.
    reply->hasPosition = result && PQresultErrorField(result, PG_DIAG_STATEMENT_POSITION);
    // The primary message comes without severity or detail lines; the full text, joined to one
    // line, is the fallback for results that libpq made itself.
    reply->message = primary ? QString::fromUtf8(primary)
                             : pgOneLine(result ? PQresultErrorMessage(result) : nullptr);
    if (reply->message.isEmpty())
        reply->message = pgOneLine(PQerrorMessage(conn));
    // Only ever set here, so a loss noted earlier in the reply is kept.
    if (PQstatus(conn) == CONNECTION_BAD)
        reply->connectionLost = true;
}

PgReply pgRunSimple(PGconn *conn, const QByteArray &sql, PgClock::time_point deadline)
{
    PgReply reply;
    if (!PQsendQuery(conn, sql.constData()) || !pgFlush(conn, deadline)) {
        reply.connectionLost = true;
        reply.message = pgOneLine(PQerrorMessage(conn));
        return reply;
    }
    bool failed = false;
    while (true) {
        bool timedOut = false;
        if (!pgWaitForResult(conn, deadline, &timedOut)) {
            reply.ok = false;
            // After a timeout the statement may still be running and its result may arrive later,
            // where the next statement would take it for its own. The connection is therefore
            // reported as lost.
            reply.connectionLost = true;
            reply.timedOut = timedOut;
            reply.message = timedOut ? QStringLiteral("the database server did not answer in time")
                                     : pgOneLine(PQerrorMessage(conn));
            return reply;
        }
        // A string with several statements yields one result for each; the smart pointer frees it
        // on every path out of the loop.
        std::unique_ptr<PGresult, decltype(&PQclear)> result(PQgetResult(conn), &PQclear);
        if (!result)
            break;
        const ExecStatusType status = PQresultStatus(result.get());
        if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE ||
            status == PGRES_NONFATAL_ERROR) {
            // The first error is the one reported; the loop still reads on to the closing null.
            if (!failed)
                pgErrorFrom(result.get(), conn, &reply);
            failed = true;
        } else if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT ||
                   status == PGRES_COPY_BOTH) {
            // Never asked for by our own statements; the connection is out of step.
            reply.connectionLost = true;
            reply.message = QStringLiteral("unexpected COPY from the database server");
            return reply;
        }
    }
    // The connection can break without an error result, so its state is checked before success is
    // reported.
    if (PQstatus(conn) == CONNECTION_BAD) {
        reply.ok = false;
        reply.connectionLost = true;
        if (reply.message.isEmpty())
            reply.message = pgOneLine(PQerrorMessage(conn));
        return reply;
    }
    reply.ok = !failed;
    return reply;
}

bool pgQueryRows(PGconn *conn,
                 const QByteArray &sql,
                 PgClock::time_point deadline,
                 QList<QStringList> *rows,
                 QString *error,
                 const QString &nullText)
{
    // Rows are appended to *rows without clearing it, so after a failure it may hold rows from
    // earlier results.
    if (!PQsendQuery(conn, sql.constData()) || !pgFlush(conn, deadline)) {
        *error = pgOneLine(PQerrorMessage(conn));
        return false;
    }
    bool failed = false;
    while (true) {
        bool timedOut = false;
        if (!pgWaitForResult(conn, deadline, &timedOut)) {
            *error = timedOut ? QStringLiteral("the database server did not answer in time")
                              : pgOneLine(PQerrorMessage(conn));
            return false;
        }
        PGresult *r = PQgetResult(conn);
        if (!r)
            break;
        const ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_TUPLES_OK) {
            for (int row = 0; row < PQntuples(r); ++row) {
                QStringList values;
                // SQL NULL becomes nullText, which the caller can choose so as to tell it from an
                // empty string. The explicit length spares a search for the terminating NUL.
                for (int column = 0; column < PQnfields(r); ++column)
                    values.append(PQgetisnull(r, row, column)
                                      ? nullText
                                      : QString::fromUtf8(PQgetvalue(r, row, column),
                                                          PQgetlength(r, row, column)));
                rows->append(values);
            }
        } else if (status != PGRES_COMMAND_OK && !failed) {
            PgReply reply;
            pgErrorFrom(r, conn, &reply);
            *error = reply.message;
            // Later errors do not overwrite the first message, and the remaining results are still
            // read and freed.
            failed = true;
        }
        PQclear(r);
    }
    return !failed;
}

}  // namespace etikon::server
