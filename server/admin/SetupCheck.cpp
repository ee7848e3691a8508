/*
 * Runs the probes behind the setup check and turns their findings into report lines and an exit
 * code. runSetupCheck() parses the options, then passes one CheckReport through the catalogue,
 * users file, listen address, statistics and status page checks; a failure in one does not stop
 * the next. The checks written here settle their questions in order and return at the first one
 * that decides, so each leaves a single line. Ports are tested by binding them for a moment; when
 * that fails, a short network exchange tells a running price server from a foreign program.
 */
#include "admin/SetupCheck.h"

#include "Frame.h"
#include "catalogue/Registry.h"
#include "common/CheckReport.h"
#include "common/SqliteUtil.h"
#include "monitoring/LookupStats.h"
#include "service/ServerOptions.h"
#include "service/UsersFile.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace etikon::server {

namespace {

// Bounds of the probes: the check must answer in seconds even when a host
// is silent.
constexpr int kProbeMs = 3000;

QString describeListen(const QHostAddress &address, quint16 port)
{
    return address.protocol() == QAbstractSocket::IPv6Protocol
               ? QStringLiteral("[%1]:%2").arg(address.toString()).arg(port)
               : QStringLiteral("%1:%2").arg(address.toString()).arg(port);
}

// ---- users file ---------------------------------------------------------------

void checkUsers(const QString &path, CheckReport *report)
{
    int users = 0;
    QString error;
    if (!checkUsersFile(path, &users, &error)) {
        report->fail(error);
        return;
    }
    if (users == 0) {
        report->fail(QStringLiteral("users file %1 holds no user; add one with adduser").arg(path));
        return;
    }
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        report->fail(QStringLiteral("users file %1 cannot be examined").arg(path));
        return;
    }
    // Keeps the permission bits and drops the file type: st_mode 0100640 gives 640 in octal,
    // padded to "0640".
    const QString mode = QString::number(info.st_mode & 07777, 8).rightJustified(4, u'0');
    // Only the read and write bits of others are tested. 0640 passes, so a group may read the
    // file; 0644 fails on S_IROTH.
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
    // The outcome hangs on how far the exchange gets: no connection is Nobody, while a peer that
    // accepts and then stays silent, closes or answers in another way is SomethingElse.
    // Connecting, writing and reading have a limit of 3 seconds each, so the probe takes about 9
    // seconds at worst.
    QTcpSocket socket;
    socket.connectToHost(address, port);
    if (!socket.waitForConnected(kProbeMs))
        return Answer::Nobody;
    socket.write(
        protocol::encodeFrame(QJsonObject{{QStringLiteral("type"), QStringLiteral("check")}}));
    socket.waitForBytesWritten(kProbeMs);
    protocol::FrameReader reader(64 * 1024);
    const QDeadlineTimer deadline(kProbeMs);
    while (!deadline.hasExpired()) {
        // Time may run out between the loop test and this call, leaving 0; the floor of 1 ms keeps
        // the argument positive, as a negative one would mean waiting without limit.
        if (!socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
        reader.append(socket.readAll());
        QJsonObject message;
        QString error;
        const auto status = reader.next(&message, &error);
        if (status == protocol::FrameReader::Status::NeedMore)
            continue;
        // The first complete frame, or the first status that is neither Frame nor NeedMore,
        // decides. The code must be a string but is not compared with "login-required", so a
        // refusal with another code is recognised too.
        const bool ours =
            status == protocol::FrameReader::Status::Frame &&
            message.value(QStringLiteral("type")).toString() == QLatin1String("error") &&
            message.value(QStringLiteral("code")).isString();
        return ours ? Answer::PriceServer : Answer::SomethingElse;
    }
    return Answer::SomethingElse;
}

void checkListen(const QHostAddress &address, quint16 port, CheckReport *report)
{
    const QString where = describeListen(address, port);
    if (port == 0) {
        report->ok(QStringLiteral("listen address %1: a free port is chosen at start").arg(where));
        return;
    }
    // Binding asks the system itself whether this user can have the port. The socket is closed at
    // once, so the port is held for a moment only.
    QTcpServer server;
    if (server.listen(address, port)) {
        server.close();
        report->ok(QStringLiteral("listen address %1 is free").arg(where));
        return;
    }
    const auto error = server.serverError();
    const QString reason = server.errorString();
    // Two errors leave the question open and go on to the probe: the address is in use, perhaps by
    // the price server itself, or this user may not bind it, which does not tell whether the
    // service already has. Others, such as an address this host lacks, fail here.
    if (error != QAbstractSocket::AddressInUseError &&
        error != QAbstractSocket::SocketAccessError) {
        report->fail(QStringLiteral("listen address %1 cannot be used: %2").arg(where, reason));
        return;
    }
    // The wildcard addresses are reached through loopback.
    QHostAddress target = address;
    // Any covers IPv4 and IPv6 together, so the IPv4 loopback reaches it too. Only the probe's
    // target changes; the report goes on naming the configured address.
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
        // With no connection the bind error is the only evidence left, and the code below decides
        // by it.
        case Answer::Nobody:
            break;
    }
    if (error == QAbstractSocket::SocketAccessError)
        report->warn(QStringLiteral("listen address %1 is free, but this user may not bind a port "
                                    "below 1024 (the service may: CAP_NET_BIND_SERVICE)")
                         .arg(where));
    else
        report->fail(QStringLiteral("listen address %1 cannot be used: %2").arg(where, reason));
}

// ---- statistics file ---------------------------------------------------------------

// The name of the user the check runs as, for "writable by etikon".
QString currentUser()
{
    // Falls back to the user number when the account has no passwd entry. The name is copied,
    // since getpwuid() returns storage that a later call may overwrite.
    const passwd *entry = ::getpwuid(::geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(::geteuid());
}

bool writable(const QString &path)
{
    // The kernel answers, instead of mode bits being read here, so group membership, access lists
    // and read-only file systems count as well. A path that does not exist gives false.
    return ::access(QFile::encodeName(path).constData(), W_OK) == 0;
}

// What serve does with --stats, without writing: the file is opened (or
// created) read-write with its journal beside it in its folder, and must be
// a statistics file or empty.
void checkStats(const MonitoringOptions &options, CheckReport *report)
{
    const QString path = options.statsPath;
    if (path.isEmpty()) {
        report->ok(QStringLiteral("statistics: off (no stats= setting)"));
        return;
    }
    const QString user = currentUser();
    const QFileInfo file(path);
    const QString folder = file.absolutePath();
    if (!QFileInfo(folder).isDir()) {
        report->fail(QStringLiteral("statistics file %1 cannot be created: there is no folder %2")
                         .arg(path, folder));
        return;
    }
    // The write-ahead log and its index are made beside the file.
    if (!writable(folder) || !QFileInfo(folder).isExecutable()) {
        report->fail(QStringLiteral("statistics file %1 cannot be written: the folder %2 is not "
                                    "writable by %3 (the service may write /var/lib/etikon only)")
                         .arg(path, folder, user));
        return;
    }
    // A missing file may be reported as fine only because the folder has been tested above; the
    // order of the two steps matters.
    if (!file.exists()) {
        report->ok(QStringLiteral("statistics file %1 is made at start (the folder is writable "
                                  "by %2)")
                       .arg(path, user));
        return;
    }
    if (!file.isFile() || !writable(path)) {
        report->fail(
            QStringLiteral("statistics file %1 is not a file %2 may write").arg(path, user));
        return;
    }
    sqlite3 *raw = nullptr;
    // SQLite reads the file when it is first queried, so a file that is no database usually passes
    // here and shows up at the application_id query below.
    const int rc =
        sqlite3_open_v2(QFile::encodeName(path).constData(), &raw, SQLITE_OPEN_READONLY, nullptr);
    SqliteDb db(raw);
    const auto number = [&](const char *sql, qint64 *out) {
        sqlite3_stmt *stmt = nullptr;
        bool ok = sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr) == SQLITE_OK &&
                  sqlite3_step(stmt) == SQLITE_ROW;
        if (ok)
            *out = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return ok;
    };
    qint64 applicationId = 0;
    qint64 otherTables = 0;
    // The tests run left to right, so number() is not called on the null handle that SQLite leaves
    // when memory runs out.
    if (rc != SQLITE_OK || !number("PRAGMA application_id", &applicationId) ||
        !number("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name <> 'lookups'",
                &otherTables)) {
        report->fail(QStringLiteral("statistics file %1 cannot be read: %2")
                         .arg(path, raw ? QString::fromUtf8(sqlite3_errmsg(raw))
                                        : QStringLiteral("out of memory")));
        return;
    }
    // A matching id settles it, whatever tables there are. An id of 0 is what a new database has,
    // and it passes when no table but lookups exists: an empty file gives 0 and 0 and passes, one
    // with id 0 and a table named products gives 0 and 1 and fails.
    if (applicationId != kStatsApplicationId && (applicationId != 0 || otherTables > 0)) {
        report->fail(QStringLiteral("statistics file %1 is not a statistics file (it holds other "
                                    "tables); give stats= a file of its own")
                         .arg(path));
        return;
    }
    // Counted only in a file that carries the id, since an empty one has no lookups table. A count
    // that fails costs the line its number, not its ok.
    qint64 rows = 0;
    const bool counted =
        applicationId == kStatsApplicationId && number("SELECT count(*) FROM lookups", &rows);
    report->ok(
        QStringLiteral("statistics file %1 is writable by %2%3")
            .arg(path, user, counted ? QStringLiteral(" (%1 lookups)").arg(rows) : QString()));
}

// ---- status page ---------------------------------------------------------------------

// Asks for /metrics: true when the answer is the price server's.
bool servesOurMetrics(const QHostAddress &address, quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(address, port);
    if (!socket.waitForConnected(kProbeMs))
        return false;
    socket.write("GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n");
    QByteArray answer;
    const QDeadlineTimer deadline(kProbeMs);
    // Ends when the marker appears, the peer closes or falls silent, or 3 seconds pass; the limit
    // of 1 MiB stops a peer that streams without end.
    while (!deadline.hasExpired() && answer.size() < 1024 * 1024) {
        if (!socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
        answer += socket.readAll();
        // Searches all that has arrived so far, so a marker split over two reads is still found.
        if (answer.contains("etikon_"))
            break;
    }
    return answer.startsWith("HTTP/1.") && answer.contains("etikon_");
}

void checkStatus(const MonitoringOptions &options, CheckReport *report)
{
    if (!options.status) {
        report->ok(QStringLiteral("status page: off (no status= setting)"));
        return;
    }
    const QString where = describeListen(options.statusAddress, options.statusPort);
    if (options.statusPort == 0) {
        report->ok(QStringLiteral("status page %1: a free port is chosen at start").arg(where));
        return;
    }
    QTcpServer server;
    if (server.listen(options.statusAddress, options.statusPort)) {
        server.close();
        report->ok(QStringLiteral("status page %1: the port is free").arg(where));
        return;
    }
    const auto error = server.serverError();
    const QString reason = server.errorString();
    // Asked before the kind of error is looked at: a service of another user on a low port can
    // give SocketAccessError here, and would otherwise be reported as a free port.
    if (servesOurMetrics(options.statusAddress, options.statusPort)) {
        report->ok(QStringLiteral("status page %1 is served by a running price server").arg(where));
        return;
    }
    if (error == QAbstractSocket::AddressInUseError)
        report->fail(
            QStringLiteral("status page %1 is in use by a program that is not a price server; "
                           "choose another port in status=")
                .arg(where));
    else if (error == QAbstractSocket::SocketAccessError)
        report->warn(QStringLiteral("status page %1 is free, but this user may not bind a port "
                                    "below 1024 (the service may: CAP_NET_BIND_SERVICE)")
                         .arg(where));
    else
        report->fail(QStringLiteral("status page %1 cannot be used: %2").arg(where, reason));
}

}  // namespace

int runSetupCheck(const QStringList &serveArguments)
{
    CheckReport report;
    ServerOptions options;
    QString error;
    // Unreadable options end the run with 2 and no summary line, since the other checks would have
    // no settings to work from.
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

    // The backend is used only when the specification parsed; it adds its own lines to the same
    // report.
    CatalogueSpec catalogue;
    if (!parseCatalogueSpec(options.catalogue, &catalogue, &error))
        report.fail(error);
    else
        catalogue.backend->checkSetup(catalogue.location, &report);

    checkUsers(options.usersFile, &report);
    checkListen(options.address, options.port, &report);
    checkStats(options.monitoring, &report);
    checkStatus(options.monitoring, &report);

    if (report.failures() == 0) {
        std::printf("all is well\n");
        return 0;
    }
    std::printf("%d problem%s found\n", report.failures(), report.failures() == 1 ? "" : "s");
    return 1;
}

}  // namespace etikon::server
