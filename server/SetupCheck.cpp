/*
 * Checks, before the server is started, whether a given set of serve arguments would work, and
 * prints one verdict line per finding. runSetupCheck parses the arguments, then passes one Report
 * through the catalogue, users file and listen address checks, which run one after another
 * whatever the earlier ones found. Within a check the steps go from basic to specific, and most
 * failures end that check, because the later steps need what the earlier ones established. Only
 * failures are counted; they decide the exit status, while warnings are just printed.
 */
#include "SetupCheck.h"

#include "Catalogue.h"
#include "Frame.h"
#include "PgConnection.h"
#include "PgSchema.h"
#include "PgToolConnection.h"
#include "ServerOptions.h"
#include "SqliteSchema.h"
#include "SqliteUtil.h"
#include "UsersFile.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace etikon::server {

namespace {

// Bounds of the probes: the check must answer in seconds even when a host
// is silent.
constexpr int kProbeMs = 3000;
constexpr auto kPgStatementLimit = std::chrono::seconds(10);

// Prints each verdict as it is reached and counts the failures. A warning leaves the count alone,
// so a run with nothing worse than warnings still ends with status 0.
class Report
{
public:
    void ok(const QString &what) { line("ok  ", what); }
    void warn(const QString &what) { line("warn", what); }
    void fail(const QString &what)
    {
        line("FAIL", what);
        ++m_failures;
    }
    int failures() const { return m_failures; }

private:
    static void line(const char *verdict, const QString &what)
    {
        std::printf("%s  %s\n", verdict, what.toUtf8().constData());
        // Flushed per line so that finished verdicts are visible while a later probe is still
        // waiting, even when stdout is a pipe.
        std::fflush(stdout);
    }
    int m_failures = 0;
};

QString describeListen(const QHostAddress &address, quint16 port)
{
    return address.protocol() == QAbstractSocket::IPv6Protocol
               ? QStringLiteral("[%1]:%2").arg(address.toString()).arg(port)
               : QStringLiteral("%1:%2").arg(address.toString()).arg(port);
}

// ---- catalogue --------------------------------------------------------------

void checkSqliteCatalogue(const QString &path, Report *report)
{
    const QString name = QStringLiteral("catalogue sqlite:") + path;
    if (!QFileInfo::exists(path)) {
        report->fail(QStringLiteral("%1: no such file (make it with etikon-server import or "
                                    "demo)")
                         .arg(name));
        return;
    }
    sqlite3 *raw = nullptr;
    const int rc =
        sqlite3_open_v2(QFile::encodeName(path).constData(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // The handle is wrapped before rc is looked at, because SQLite usually hands one back even
    // when opening fails, and it must still be closed. The error text below is read from that same
    // handle.
    SqliteDb db(raw);
    if (rc != SQLITE_OK) {
        report->fail(QStringLiteral("%1 does not open read-only: %2")
                         .arg(name, QString::fromUtf8(sqlite3_errmsg(raw))));
        return;
    }
    // An import that holds a lock makes the reads below wait up to three seconds instead of
    // failing at once with a busy error.
    sqlite3_busy_timeout(db.get(), kProbeMs);
    // The first read is what finds a file that is not a database at all.
    sqlite3_stmt *stmt = nullptr;
    const bool schema = hasSqliteSchema(db.get());
    if (!schema) {
        // A false answer from hasSqliteSchema does not say why. Reading sqlite_master separates
        // the two cases: if this succeeds the file is a readable database without the table,
        // otherwise SQLite's message explains what is wrong with the file.
        const int probe =
            sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
        report->fail(probe == SQLITE_OK
                         ? QStringLiteral("%1 has no table urunler").arg(name)
                         : QStringLiteral("%1 cannot be read: %2")
                               .arg(name, QString::fromUtf8(sqlite3_errmsg(db.get()))));
        return;
    }
    // -1 means the count was not obtained. An empty table gives 0, which passes here and is
    // reported as 0 products.
    qint64 products = -1;
    if (sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM urunler", -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        products = sqlite3_column_int64(stmt, 0);
    // Copied before the statement is finalized, since the message belongs to the connection and
    // later calls on it may replace it.
    const QString why = QString::fromUtf8(sqlite3_errmsg(db.get()));
    // stmt is still null if the prepare failed; sqlite3_finalize accepts that and does nothing.
    sqlite3_finalize(stmt);
    if (products < 0) {
        report->fail(QStringLiteral("%1 cannot be read: %2").arg(name, why));
        return;
    }
    // A missing index counts as a failure although the catalogue can be read without it.
    if (!hasSqliteSearchIndex(db.get())) {
        report->fail(QStringLiteral("%1 opens read-only, %2 products, but has no search index "
                                    "(every lookup reads every row); an import adds it")
                         .arg(name)
                         .arg(products));
        return;
    }
    report->ok(QStringLiteral("%1 opens read-only: %2 products, search index present")
                   .arg(name)
                   .arg(products));
}

void checkPostgresCatalogue(const QString &conninfo, Report *report)
{
    const QString name = QStringLiteral("catalogue postgresql:") + conninfo;
    QString error;
    if (!checkConninfo(conninfo, &error)) {
        report->fail(error);
        return;
    }
    PgToolConnection db(conninfo, kPgStatementLimit);
    if (!db.isOpen()) {
        report->fail(QStringLiteral("%1 is not reachable: %2").arg(name, db.error()));
        return;
    }
    QList<QStringList> facts;
    // to_regclass gives NULL for an unknown table where a plain cast to regclass would raise an
    // error, so a missing table arrives as an ordinary "f" in the fourth column. Booleans are
    // compared as PostgreSQL's text forms "t" and "f".
    if (!db.rows("SELECT current_user, pg_is_in_recovery(), "
                 "current_setting('server_version'), to_regclass('urunler') IS NOT NULL",
                 &facts) ||
        facts.isEmpty()) {
        report->fail(QStringLiteral("%1: %2").arg(name, db.error()));
        return;
    }
    const QString role = facts[0].value(0);
    const bool standby = facts[0].value(1) == QLatin1String("t");
    const QString where = QStringLiteral("PostgreSQL %1, %2")
                              .arg(facts[0].value(2), standby ? QStringLiteral("a standby")
                                                              : QStringLiteral("the primary"));
    // This has to come before the privilege query, because has_table_privilege raises an error
    // when the table name does not resolve.
    if (facts[0].value(3) != QLatin1String("t")) {
        report->fail(QStringLiteral("%1 (%2): role %3 sees no table urunler (not made yet, or "
                                    "not on its search_path)")
                         .arg(name, where, role));
        return;
    }
    QString canSelect;
    if (!db.value("SELECT has_table_privilege('urunler', 'SELECT')", &canSelect)) {
        report->fail(QStringLiteral("%1: %2").arg(name, db.error()));
        return;
    }
    if (canSelect != QLatin1String("t")) {
        report->fail(QStringLiteral("%1 (%2): role %3 may not read urunler; GRANT SELECT ON "
                                    "urunler TO %3")
                         .arg(name, where, role));
        return;
    }
    QString products;
    QString indexed;
    if (!db.value("SELECT count(*) FROM urunler", &products) ||
        !db.value(pgSearchIndexCheckSql(), &indexed)) {
        report->fail(QStringLiteral("%1: %2").arg(name, db.error()));
        return;
    }
    // Unlike the failures above, this one does not return: the table is readable, so the role's
    // rights are still examined and one run can report both problems.
    if (indexed != QLatin1String("t"))
        report->fail(QStringLiteral("%1 (%2): %3 products, but no search index on obrk2 that "
                                    "role %4 may read (every lookup reads every row); an import "
                                    "adds it, GRANT SELECT ON urunler_obrk2 TO %4 opens it")
                         .arg(name, where, products, role));
    else
        report->ok(QStringLiteral("%1 (%2): %3 products, search index present")
                       .arg(name, where, products));

    // The rights beyond SELECT that the server's role should not have: a
    // read-only transaction stops writes to tables, not the rest.
    QList<QStringList> rights;
    // The columns must stay in the order of kNames below, which labels them by position. The WHERE
    // clause picks one role and one table, so one row is expected. A server that lacks one of the
    // three pg_ roles raises an error here, which is reported as a failure.
    if (!db.rows("SELECT r.rolsuper, "
                 "pg_get_userbyid(c.relowner) = current_user, "
                 "has_table_privilege('urunler', 'INSERT'), "
                 "has_table_privilege('urunler', 'UPDATE'), "
                 "has_table_privilege('urunler', 'DELETE'), "
                 "has_table_privilege('urunler', 'TRUNCATE'), "
                 "pg_has_role(current_user, 'pg_read_server_files', 'USAGE'), "
                 "pg_has_role(current_user, 'pg_write_server_files', 'USAGE'), "
                 "pg_has_role(current_user, 'pg_execute_server_program', 'USAGE') "
                 "FROM pg_roles r, pg_class c "
                 "WHERE r.rolname = current_user AND c.oid = 'urunler'::regclass",
                 &rights) ||
        rights.isEmpty()) {
        report->fail(QStringLiteral("postgresql role %1: %2").arg(role, db.error()));
        return;
    }
    static const char *const kNames[] = {
        "superuser",
        "owner of urunler",
        "INSERT",
        "UPDATE",
        "DELETE",
        "TRUNCATE",
        "pg_read_server_files",
        "pg_write_server_files",
        "pg_execute_server_program",
    };
    QStringList more;
    // Column i belongs to kNames[i]. PostgreSQL grants a superuser every privilege asked about, so
    // a superuser that does not own the table is listed with every name except "owner of urunler".
    for (int i = 0; i < int(std::size(kNames)); ++i)
        if (rights[0].value(i) == QLatin1String("t"))
            more.append(QString::fromLatin1(kNames[i]));
    if (more.isEmpty())
        report->ok(
            QStringLiteral("postgresql role %1 may read urunler and nothing more").arg(role));
    else
        report->warn(QStringLiteral("postgresql role %1 may read urunler but has more rights "
                                    "than it needs (%2); give the server a role with SELECT "
                                    "only")
                         .arg(role, more.join(QStringLiteral(", "))));
}

// ---- users file ---------------------------------------------------------------

void checkUsers(const QString &path, Report *report)
{
    int users = 0;
    QString error;
    if (!checkUsersFile(path, &users, &error)) {
        report->fail(error);
        return;
    }
    // A file that parses but holds nobody is a failure too, since no client could log in with it.
    if (users == 0) {
        report->fail(QStringLiteral("users file %1 holds no user; add one with adduser").arg(path));
        return;
    }
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        report->fail(QStringLiteral("users file %1 cannot be examined").arg(path));
        return;
    }
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type: a regular
    // file's 0100640 becomes 640 in octal and is padded to 0640.
    const QString mode = QString::number(info.st_mode & 07777, 8).rightJustified(4, u'0');
    // Only the read and write bits for others are tested. Mode 0640 passes, 0644 fails on its last
    // digit; group access shows only in the printed mode.
    if (info.st_mode & (S_IROTH | S_IWOTH)) {
        report->fail(QStringLiteral("users file %1 has mode %2: others may read or change it; "
                                    "chmod 600 %1")
                         .arg(path, mode));
        return;
    }
    report->ok(QStringLiteral("users file %1: %2 user%3, mode %4")
                   .arg(path)
                   .arg(users)
                   .arg(users == 1 ? QString() : QStringLiteral("s"))
                   .arg(mode));
}

// ---- listen address -------------------------------------------------------------

enum class Answer { PriceServer, SomethingElse, Nobody };

// Connects and sends one message that any price server answers without a
// log-in: a message before connect, answered "login-required". No password
// is sent or tried.
Answer probe(const QHostAddress &address, quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(address, port);
    // A refused connection and a host that stays silent both end as Nobody.
    if (!socket.waitForConnected(kProbeMs))
        return Answer::Nobody;
    socket.write(
        protocol::encodeFrame(QJsonObject{{QStringLiteral("type"), QStringLiteral("check")}}));
    socket.waitForBytesWritten(kProbeMs);
    protocol::FrameReader reader(64 * 1024);
    // One deadline covers the whole reply, so a peer that sends a few bytes at a time cannot
    // prolong the wait. Connecting and writing have their own limits, which makes about nine
    // seconds the longest probe.
    const QDeadlineTimer deadline(kProbeMs);
    while (!deadline.hasExpired()) {
        // The remaining time may have dropped to 0 since the loop condition was tested; the wait
        // is then 1 ms.
        if (!socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
        reader.append(socket.readAll());
        QJsonObject message;
        QString error;
        const auto status = reader.next(&message, &error);
        // A reply may arrive in several pieces; the reader keeps what it has until a frame is
        // complete.
        if (status == protocol::FrameReader::Status::NeedMore)
            continue;
        // The first complete frame settles the matter. It must be an error message with a text
        // code, but which code is not compared.
        const bool ours =
            status == protocol::FrameReader::Status::Frame &&
            message.value(QStringLiteral("type")).toString() == QLatin1String("error") &&
            message.value(QStringLiteral("code")).isString();
        return ours ? Answer::PriceServer : Answer::SomethingElse;
    }
    // Something accepted the connection but closed it or sent no complete frame in time, so the
    // port is taken, though not by a price server.
    return Answer::SomethingElse;
}

void checkListen(const QHostAddress &address, quint16 port, Report *report)
{
    const QString where = describeListen(address, port);
    // With port 0 there is no fixed port to test, so no bind is tried.
    if (port == 0) {
        report->ok(QStringLiteral("listen address %1: a free port is chosen at start").arg(where));
        return;
    }
    // Binding for a moment is the test itself; the port is given back at once so that the server
    // can take it.
    QTcpServer server;
    if (server.listen(address, port)) {
        server.close();
        report->ok(QStringLiteral("listen address %1 is free").arg(where));
        return;
    }
    const auto error = server.serverError();
    const QString reason = server.errorString();
    // Other errors, such as an address this host does not have, are final. These two leave a
    // question open: the port may be held by a running price server, and a user without the right
    // to bind it gets the access error whether or not one is listening.
    if (error != QAbstractSocket::AddressInUseError &&
        error != QAbstractSocket::SocketAccessError) {
        report->fail(QStringLiteral("listen address %1 cannot be used: %2").arg(where, reason));
        return;
    }
    // The wildcard addresses are reached through loopback.
    QHostAddress target = address;
    if (address == QHostAddress(QHostAddress::AnyIPv4) || address == QHostAddress::Any)
        target = QHostAddress(QHostAddress::LocalHost);
    else if (address == QHostAddress(QHostAddress::AnyIPv6))
        target = QHostAddress(QHostAddress::LocalHostIPv6);
    switch (probe(target, port)) {
        case Answer::PriceServer:
            report->ok(
                QStringLiteral("listen address %1 is served by a running price server").arg(where));
            return;
        case Answer::SomethingElse:
            report->fail(
                QStringLiteral("listen address %1 is in use by a program that is not a price "
                               "server")
                    .arg(where));
            return;
        case Answer::Nobody:
            break;
    }
    // Nobody answered. After an access error that only shows this user lacks the right to bind,
    // hence a warning; after an address in use it remains a failure with the reason from the bind.
    if (error == QAbstractSocket::SocketAccessError)
        report->warn(QStringLiteral("listen address %1 is free, but this user may not bind a port "
                                    "below 1024 (the service may: CAP_NET_BIND_SERVICE)")
                         .arg(where));
    else
        report->fail(QStringLiteral("listen address %1 cannot be used: %2").arg(where, reason));
}

}  // namespace

// Returns 0 when no check failed, 1 when at least one did, and 2 when the arguments do not parse,
// in which case there are no options to check and nothing else runs.
int runSetupCheck(const QStringList &serveArguments)
{
    Report report;
    ServerOptions options;
    QString error;
    if (!parseServeArguments(serveArguments, &options, &error)) {
        report.fail(QStringLiteral("configuration: %1").arg(error));
        return 2;
    }
    // The statement policy decides what a logged-in client can read.
    const QString policy =
        QStringLiteral(" (statements: %1)").arg(statementPolicyName(options.statements));
    report.ok((options.configFiles.isEmpty()
                   ? QStringLiteral("configuration: from the command line")
                   : QStringLiteral("configuration %1 read").arg(options.configFiles.first())) +
              policy);

    QString scheme;
    QString location;
    if (!parseCatalogueSpec(options.catalogue, &scheme, &location))
        report.fail(QStringLiteral("--catalogue: \"%1\" is not sqlite:PATH or postgresql:CONNINFO")
                        .arg(options.catalogue));
    else if (scheme == QLatin1String("sqlite"))
        checkSqliteCatalogue(location, &report);
    else
        checkPostgresCatalogue(location, &report);

    checkUsers(options.usersFile, &report);
    checkListen(options.address, options.port, &report);

    if (report.failures() == 0) {
        std::printf("all is well\n");
        return 0;
    }
    std::printf("%d problem%s found\n", report.failures(), report.failures() == 1 ? "" : "s");
    return 1;
}

}  // namespace etikon::server
