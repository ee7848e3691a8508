#pragma once

// libpq helpers shared by the PostgreSQL catalogue and the catalogue tool:
// reading a CONNINFO safely, opening a connection with the server's fixed
// settings, waiting for results with a deadline, and turning libpq's
// multi-line messages into one sentence.

#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace etikon::server {

using PgClock = std::chrono::steady_clock;

// Seconds libpq may spend establishing a connection, unless the CONNINFO sets
// connect_timeout itself.
inline constexpr int kPgConnectTimeoutSeconds = 10;

// Checks a CONNINFO ("host=... dbname=..." or a postgresql:// URI) before it
// is used. A CONNINFO that carries a password in any form libpq accepts
// (password=, user:password@ in a URI, ?password= in a URI) is refused: the
// password belongs in libpq's password file (PGPASSFILE or ~/.pgpass), never
// on a command line. On refusal returns false with one sentence in *error,
// which never repeats the password.
bool checkConninfo(const QString &conninfo, QString *error);

// One host of a CONNINFO as a connection to it reports it (PQhost, PQport).
struct PgHost
{
    QByteArray host;
    QByteArray port;
    bool operator==(const PgHost &) const = default;
};
PgHost pgHostOf(PGconn *conn);

// Connects with the server's fixed settings: UTF-8 client encoding (always),
// application_name "etikon-server" and a connect timeout (unless the
// CONNINFO sets them), notices dropped instead of printed, non-blocking.
// Returns null with libpq's reason as one line in *error. The CONNINFO must
// have passed checkConninfo.
//
// A CONNINFO that lists several hosts (host=a,b ...) is tried without the
// hosts in avoid, as long as one other is left: libpq tries its hosts in
// order and spends connect_timeout on one that accepts connections but does
// not answer (twice with target_session_attrs=prefer-standby, which goes
// through the list a second time when it finds no standby).
PGconn *pgConnect(const QString &conninfo, QString *error, const QList<PgHost> &avoid = {});

// libpq's message ("connection to server ... failed: Connection refused\n\tIs
// the server running ...") as one line without the trailing line break.
QString pgOneLine(const char *message);

// The outcome of one round trip.
struct PgReply
{
    bool ok = false;
    // The connection is unusable now (lost, or no answer before the deadline).
    bool connectionLost = false;
    bool timedOut = false;
    QString sqlState;
    QString message;  // PostgreSQL's primary message, or libpq's
    // The error points at a position in the statement's text (a syntax
    // error does; the refusal of a second statement does not).
    bool hasPosition = false;
};

// Sends text through the simple protocol (so it may hold several statements
// of our own) and reads every result, all before deadline. ok when none of
// the results is an error.
PgReply pgRunSimple(PGconn *conn, const QByteArray &sql, PgClock::time_point deadline);

// Runs one statement of our own (simple protocol) and returns its rows as
// text, SQL NULL as nullText. On failure returns false with the message in
// *error.
bool pgQueryRows(PGconn *conn,
                 const QByteArray &sql,
                 PgClock::time_point deadline,
                 QList<QStringList> *rows,
                 QString *error,
                 const QString &nullText = QString());

// The rest of a statement already sent: takes every result until libpq has
// none left, collecting the rows as text (SQL NULL as nullText) when rows is
// not null. False with the first error's message, or why the wait failed, in
// *error.
bool pgCollectRows(PGconn *conn,
                   PgClock::time_point deadline,
                   QList<QStringList> *rows,
                   QString *error,
                   const QString &nullText = QString());

// Waits, without blocking past deadline, until PQgetResult will not block.
// Returns false when the deadline passed or the connection failed (then
// *timedOut says which).
bool pgWaitForResult(PGconn *conn, PgClock::time_point deadline, bool *timedOut);

// Why a wait for a result ended early: "the database server did not answer
// in time", or libpq's message about the connection.
QString pgWaitFailure(PGconn *conn, bool timedOut);

// Reads every result of what was sent, up to libpq's null, each wait bounded
// by deadline, and hands each to `each` (the result is cleared after the
// call); `each` returns false to stop reading at once. Done when the null
// came, Stopped when `each` stopped, Failed when the deadline passed or the
// connection failed (*timedOut says which; pgWaitFailure says why).
enum class PgDrain { Done, Stopped, Failed };
PgDrain pgDrainResults(PGconn *conn,
                       PgClock::time_point deadline,
                       const std::function<bool(const PGresult *)> &each,
                       bool *timedOut);

// Flushes what a PQsend* call queued, bounded by deadline (the connection is
// in non-blocking mode). Returns false on failure or timeout.
bool pgFlush(PGconn *conn, PgClock::time_point deadline);

// The session settings under which the server's own lookup runs as it
// stands, with no transaction statements around it: every transaction
// read-only, statement_timeout and lock_timeout limitMs,
// idle_in_transaction_session_timeout idleMs, and the lookup's generic plan
// read without parallel workers or synchronized scans (its rows in heap
// order). SET commands (session-wide), for pgRunSimple.
QByteArray pgLookupSessionSql(qint64 limitMs, qint64 idleMs);

// Whether the session still holds them as far as the database server tells
// the client without being asked: default_transaction_read_only, which
// PostgreSQL (14 and later) reports on every change, is on. A server that
// does not report it gives false.
bool pgLookupSessionReported(const PGconn *conn);

// Fills reply from a failed result: SQLSTATE and PostgreSQL's primary message.
void pgErrorFrom(const PGresult *result, PGconn *conn, PgReply *reply);

}  // namespace etikon::server
