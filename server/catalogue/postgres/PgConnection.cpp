/*
 * Runs libpq in non-blocking mode so that waits after connecting end at a deadline the caller
 * gives. A connection string is checked for a password first, then pgConnect opens the connection,
 * leaving out hosts the caller wants avoided. Commands are sent, flushed with pgFlush and read to
 * the end by pgDrainResults, which waits through pgWaitForResult; pgRunSimple and pgCollectRows
 * differ in what they do with each result. A deadline is a fixed point in time, so the steps of
 * one command share a single time budget. libpq's messages are folded into one line before they
 * are handed on.
 */
#include "catalogue/postgres/PgConnection.h"

#include <QStringList>

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace etikon::server {

namespace {

// Without a processor of our own, libpq prints the server's notices to stderr.
void dropNotice(void *, const char *) {}

// True when the text is a URI rather than keyword=value pairs.
bool isUri(const QString &conninfo)
{
    return conninfo.startsWith(QLatin1String("postgresql://")) ||
           conninfo.startsWith(QLatin1String("postgres://"));
}

// Milliseconds left for poll, 0 once the deadline has passed. Fractions are cut off, so 0.9 ms
// left counts as passed. The cap of 1,000,000 ms keeps the value within int; a longer wait goes
// round the loop in waitSocket again.
int remainingMs(PgClock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PgClock::now()).count();
    return left <= 0 ? 0 : int(qMin<qint64>(left, 1000 * 1000));
}

// Waits for the socket to be readable (and writable too when write).
// Returns 1 ready, 0 deadline passed, -1 failure.
int waitSocket(PGconn *conn, bool write, PgClock::time_point deadline)
{
    while (true) {
        const int ms = remainingMs(deadline);
        if (ms <= 0)
            return 0;
        pollfd p = {};
        p.fd = PQsocket(conn);
        p.events = short(POLLIN | (write ? POLLOUT : 0));
        if (p.fd < 0)
            return -1;
        // A return of 0 falls through to the loop's start, where the deadline is read again. That
        // makes a capped wait continue and a finished one return 0. A signal (EINTR) restarts the
        // wait with the time then left, not the full time.
        const int rc = ::poll(&p, 1, ms);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return -1;
        // Errors and hang-ups on the socket also count as ready; the libpq call that follows is
        // what reports them.
        if (rc > 0)
            return 1;
    }
}

}  // namespace

// Trims each line, drops the blank ones and joins the rest with spaces: "a\n  b\n" becomes "a b".
// Null gives an empty string.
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
        // libpq allocated the text, so libpq's own free has to release it, and only after the
        // message above has been built from it.
        PQfreemem(parseError);
        return false;
    }
    bool hasPassword = false;
    // The parsed array ends at a null keyword and lists the options libpq knows, with a null val
    // for those the text does not set. Looking here instead of in the text finds a password in
    // either form, keyword=value or URI.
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

// Copies the strings, because libpq's pointers belong to the connection and die with it. The
// result has the form withoutHosts compares with, so a caller can pass it back to pgConnect as a
// host to avoid.
PgHost pgHostOf(PGconn *conn)
{
    const char *host = PQhost(conn);
    const char *port = PQport(conn);
    return PgHost{QByteArray(host ? host : ""), QByteArray(port ? port : "")};
}

namespace {

using Options = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

// The CONNINFO's own keywords and values with the hosts in avoid taken out
// of host, hostaddr and port; empty when it lists fewer than two hosts or
// every one of them is to be avoided.
QList<std::pair<QByteArray, QByteArray>> withoutHosts(const QString &conninfo,
                                                      const QList<PgHost> &avoid)
{
    // A bare database name lists no hosts, so there is nothing to take out.
    if (avoid.isEmpty() || (!conninfo.contains(u'=') && !isUri(conninfo)))
        return {};
    Options options(PQconninfoParse(conninfo.toUtf8().constData(), nullptr), &PQconninfoFree);
    if (!options)
        return {};
    QList<QByteArray> hosts;
    QList<QByteArray> addresses;
    QList<QByteArray> ports;
    QList<std::pair<QByteArray, QByteArray>> rest;
    for (PQconninfoOption *o = options.get(); o->keyword; ++o) {
        if (!o->val)
            continue;
        const QByteArray key(o->keyword);
        const QByteArray value(o->val);
        if (key == "host")
            hosts = value.split(',');
        else if (key == "hostaddr")
            addresses = value.split(',');
        else if (key == "port")
            ports = value.split(',');
        else
            rest.append({key, value});
    }
    // Entries at the same index in host and hostaddr describe one server, and either list may be
    // absent, so the longer one gives the number of servers.
    const qsizetype count = qMax(hosts.size(), addresses.size());
    if (count < 2)
        return {};
    QList<qsizetype> kept;
    for (qsizetype i = 0; i < count; ++i) {
        // PQhost names the host, or the address when no host name was given.
        const QByteArray name = !hosts.value(i).isEmpty() ? hosts.value(i) : addresses.value(i);
        // A single port applies to every host; otherwise ports pair with hosts by index. With
        // "host=a,b port=5432" and a:5432 to be avoided, index 0 is dropped and the result holds
        // host "b" and port "5432".
        const QByteArray port = ports.size() == 1 ? ports[0] : ports.value(i);
        const bool avoided = std::any_of(avoid.begin(), avoid.end(), [&](const PgHost &h) {
            // An entry with no port in the text matches on the host name alone, whatever port the
            // connection reported.
            return h.host == name && (port.isEmpty() || h.port == port);
        });
        if (!avoided)
            kept.append(i);
    }
    // With every host avoided the full list is tried again rather than none; with none avoided the
    // original text can be used as it is.
    if (kept.isEmpty() || kept.size() == count)
        return {};
    // Every list is reduced by the same indexes, which keeps names, addresses and ports paired. An
    // index past a list's end adds an empty entry so that later ones do not shift.
    const auto pick = [&](const QList<QByteArray> &list) {
        QList<QByteArray> out;
        for (const qsizetype i : kept)
            out.append(list.value(i));
        return out.join(',');
    };
    if (!hosts.isEmpty())
        rest.append({"host", pick(hosts)});
    if (!addresses.isEmpty())
        rest.append({"hostaddr", pick(addresses)});
    if (ports.size() == 1)
        rest.append({"port", ports[0]});
    else if (!ports.isEmpty())
        rest.append({"port", pick(ports)});
    return rest;
}

}  // namespace

// Blocks until connected or failed; the time limit is libpq's connect_timeout, which the CONNINFO
// may override. Returns a non-blocking connection that the caller must end with PQfinish, or null
// with *error set.
PGconn *pgConnect(const QString &conninfo, QString *error, const QList<PgHost> &avoid)
{
    // The arrays below hold bare pointers into info, timeout and reduced, so these three must
    // outlive the connect call.
    const QByteArray info = conninfo.toUtf8();
    const QByteArray timeout = QByteArray::number(kPgConnectTimeoutSeconds);
    // Keywords before the CONNINFO's may be overridden by it, those after it
    // may not (libpq processes them in order and the last value wins).
    QList<const char *> keywords = {"connect_timeout", "application_name"};
    QList<const char *> values = {timeout.constData(), "etikon-server"};
    const QList<std::pair<QByteArray, QByteArray>> reduced = withoutHosts(conninfo, avoid);
    int expand = 0;
    if (reduced.isEmpty()) {
        keywords.append("dbname");
        values.append(info.constData());
        // Makes libpq read the dbname value as a whole connection string. In the other branch the
        // text is already taken apart, and expand stays 0 so that a database name is not parsed a
        // second time.
        expand = 1;
    } else {
        for (const auto &[key, value] : reduced) {
            keywords.append(key.constData());
            values.append(value.constData());
        }
    }
    // Placed after the CONNINFO so that it cannot be overridden: text from the server is decoded
    // as UTF-8 throughout. The null entries end both arrays, which must stay the same length.
    keywords.append({"client_encoding", nullptr});
    values.append({"UTF8", nullptr});
    PGconn *conn = PQconnectdbParams(keywords.constData(), values.constData(), expand);
    // Null means libpq could not even allocate the connection. Any other failure still returns an
    // object, which holds the message and has to be finished after the message is read.
    if (!conn) {
        *error = QStringLiteral("out of memory");
        return nullptr;
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        *error = pgOneLine(PQerrorMessage(conn));
        PQfinish(conn);
        return nullptr;
    }
    PQsetNoticeProcessor(conn, dropNotice, nullptr);
    // From here on sending may leave bytes in libpq's buffer, which is why each PQsendQuery is
    // followed by pgFlush.
    if (PQsetnonblocking(conn, 1) != 0) {
        *error = pgOneLine(PQerrorMessage(conn));
        PQfinish(conn);
        return nullptr;
    }
    return conn;
}

// Pushes out what libpq has buffered. PQflush gives 0 when all is sent, 1 when some is left and -1
// on failure. False covers both a failure and a passed deadline, without telling them apart.
bool pgFlush(PGconn *conn, PgClock::time_point deadline)
{
    while (true) {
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

// On true, PQgetResult can be called without blocking. On false, *timedOut separates a passed
// deadline from a broken connection. Input that is already buffered is used first, so a complete
// result is found even after the deadline.
bool pgWaitForResult(PGconn *conn, PgClock::time_point deadline, bool *timedOut)
{
    *timedOut = false;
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

// Fills the reply from a failed result, which may be null. The server's primary message is
// preferred, then the result's full text, then the connection's. connectionLost is only ever set
// here, never cleared.
void pgErrorFrom(const PGresult *result, PGconn *conn, PgReply *reply)
{
    reply->ok = false;
    const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const char *primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    reply->sqlState = QString::fromLatin1(state ? state : "");
    reply->hasPosition = result && PQresultErrorField(result, PG_DIAG_STATEMENT_POSITION);
    reply->message = primary ? QString::fromUtf8(primary)
                             : pgOneLine(result ? PQresultErrorMessage(result) : nullptr);
    if (reply->message.isEmpty())
        reply->message = pgOneLine(PQerrorMessage(conn));
    if (PQstatus(conn) == CONNECTION_BAD)
        reply->connectionLost = true;
}

QString pgWaitFailure(PGconn *conn, bool timedOut)
{
    return timedOut ? QStringLiteral("the database server did not answer in time")
                    : pgOneLine(PQerrorMessage(conn));
}

// Hands each result to the callback until libpq returns null, the sign that the command is over
// and another may be sent. After Stopped or Failed that point was not reached, so the connection
// cannot take a new command. A result is freed as soon as the callback returns; the callback must
// copy what it needs.
PgDrain pgDrainResults(PGconn *conn,
                       PgClock::time_point deadline,
                       const std::function<bool(const PGresult *)> &each,
                       bool *timedOut)
{
    while (true) {
        *timedOut = false;
        if (!pgWaitForResult(conn, deadline, timedOut))
            return PgDrain::Failed;
        std::unique_ptr<PGresult, decltype(&PQclear)> result(PQgetResult(conn), &PQclear);
        if (!result)
            return PgDrain::Done;
        if (!each(result.get()))
            return PgDrain::Stopped;
    }
}

// Runs one or more statements separated by semicolons and keeps no rows. connectionLost also
// covers a connection that is still open but stuck in the middle of a command, such as after a
// timeout: the caller has to drop it.
PgReply pgRunSimple(PGconn *conn, const QByteArray &sql, PgClock::time_point deadline)
{
    PgReply reply;
    if (!PQsendQuery(conn, sql.constData()) || !pgFlush(conn, deadline)) {
        reply.connectionLost = true;
        reply.message = pgOneLine(PQerrorMessage(conn));
        return reply;
    }
    bool failed = false;
    bool timedOut = false;
    const PgDrain drained = pgDrainResults(
        conn, deadline,
        [&](const PGresult *result) {
            const ExecStatusType status = PQresultStatus(result);
            if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE ||
                status == PGRES_NONFATAL_ERROR) {
                // Only the first error is kept, and reading goes on so that the connection is free
                // for the next command.
                if (!failed)
                    pgErrorFrom(result, conn, &reply);
                failed = true;
            } else if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT ||
                       status == PGRES_COPY_BOTH) {
                // Never asked for by our own statements; the connection is out of step.
                return false;
            }
            return true;
        },
        &timedOut);
    if (drained == PgDrain::Failed) {
        reply.ok = false;
        reply.connectionLost = true;
        reply.timedOut = timedOut;
        reply.message = pgWaitFailure(conn, timedOut);
        return reply;
    }
    if (drained == PgDrain::Stopped) {
        reply.connectionLost = true;
        reply.message = QStringLiteral("unexpected COPY from the database server");
        return reply;
    }
    // The server can report an error and then close the connection, so draining may end normally
    // on a dead one. The error already recorded is kept in preference to the connection's text.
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
    if (!PQsendQuery(conn, sql.constData()) || !pgFlush(conn, deadline)) {
        *error = pgOneLine(PQerrorMessage(conn));
        return false;
    }
    return pgCollectRows(conn, deadline, rows, error, nullText);
}

// Reads the results of a command that has been sent and flushed already. Rows are appended to
// *rows, which is not cleared first, and rows read before an error stay there, so the list is
// meaningful only when this returns true.
bool pgCollectRows(PGconn *conn,
                   PgClock::time_point deadline,
                   QList<QStringList> *rows,
                   QString *error,
                   const QString &nullText)
{
    bool failed = false;
    bool timedOut = false;
    const auto each = [&](const PGresult *r) {
        const ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_TUPLES_OK && rows) {
            for (int row = 0; row < PQntuples(r); ++row) {
                QStringList values;
                // PQgetvalue gives an empty string for NULL too, so PQgetisnull is asked first and
                // nullText stands for it.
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
            failed = true;
        }
        return true;
    };
    if (pgDrainResults(conn, deadline, each, &timedOut) == PgDrain::Failed) {
        *error = pgWaitFailure(conn, timedOut);
        return false;
    }
    return !failed;
}

// Settings for a session that only looks things up. Both limits are in milliseconds, the unit the
// server assumes for a bare number, and 0 would switch a limit off. The generic plan spares
// replanning a prepared statement for each set of values. With synchronize_seqscans off, a full
// scan starts at the table's beginning instead of joining another scan midway, which would change
// the order of unsorted rows.
QByteArray pgLookupSessionSql(qint64 limitMs, qint64 idleMs)
{
    const QByteArray limit = QByteArray::number(limitMs);
    return "SET default_transaction_read_only = on; SET statement_timeout = " + limit +
           "; SET lock_timeout = " + limit +
           "; SET idle_in_transaction_session_timeout = " + QByteArray::number(idleMs) +
           "; SET plan_cache_mode = force_generic_plan; SET max_parallel_workers_per_gather = 0; "
           "SET synchronize_seqscans = off";
}

// Reads the value libpq remembers from the server's own reports, so it costs no query. A server
// that does not report this setting gives null and so false, which therefore does not prove that
// the setting is off.
bool pgLookupSessionReported(const PGconn *conn)
{
    const char *readOnly = PQparameterStatus(conn, "default_transaction_read_only");
    return readOnly && qstrcmp(readOnly, "on") == 0;
}

}  // namespace etikon::server
