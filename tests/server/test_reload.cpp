// SIGHUP (`systemctl reload`) against the real etikon-server process started
// with --config: the users file read afresh, live settings taken at once,
// restart-only ones named and left alone, a broken configuration refused with
// the old settings kept, storms of signals. In every case the terminals
// connected before the signal stay connected and keep getting answers.

#include "Backends.h"
#include "RawClient.h"
#include "TestData.h"
#include "TestServer.h"
#include "monitoring/LookupStats.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <csignal>
#include <functional>
#include <memory>
#include <vector>

using namespace etikon;
using namespace etikon::test;

namespace {

// About a second of SQLite's work: long enough that a limit of 100 ms stops
// it, far within one of ten minutes.
// About a second on a fast machine: a million rows took under 100 ms there,
// and the 100 ms limit then stopped nothing.
const QString kSlowStatement = QStringLiteral(
    "with recursive c(x) as (select 1 union all select x + 1 from c limit 10000000) "
    "select count(*) from c");

void writeText(const QString &path, const QString &text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path;
    f.write(text.toUtf8());
}

QString readText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// A server with a catalogue and an INI file of the given [server] lines,
// started with --config and no --statements (so that the file decides it).
struct Fixture
{
    TestServer server;
    QString ini;

    bool start(const QString &serverLines, const QStringList &extraArgs = {})
    {
        const QString catalogue = QDir(server.dir()).filePath(QStringLiteral("c.db"));
        writeSqliteCatalogue(catalogue, {{kBarcode, QStringLiteral("Sütaş Yağlı Süt 1 L"),
                                          QStringLiteral("12.50"), std::nullopt}});
        ini = QDir(server.dir()).filePath(QStringLiteral("server.ini"));
        writeConfig(serverLines);
        server.setStatementPolicy(QString());
        QString error;
        const bool started = server.start(
            catalogue, QStringList{QStringLiteral("--config"), ini} + extraArgs, &error);
        EXPECT_TRUE(started) << error.toStdString();
        return started;
    }

    void writeConfig(const QString &serverLines)
    {
        writeText(ini, QStringLiteral("; written by the test\n[server]\n") + serverLines);
    }

    // Sends SIGHUP and waits for the reload's verdict; returns what the
    // server logged from the signal on, or "" when no verdict came.
    QString reload()
    {
        const qsizetype from = server.log().size();
        if (::kill(pid_t(server.pid()), SIGHUP) != 0)
            return {};
        static const QRegularExpression verdict(
            QStringLiteral("(reloaded configuration from |reload refused: )"));
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            const QString added = server.log().mid(from);
            if (verdict.match(added).hasMatch()) {
                // The lines that follow the verdict are written in the same turn.
                QThread::msleep(50);
                return server.log().mid(from);
            }
            QThread::msleep(10);
        }
        return {};
    }
};

// Connects and logs in: "connected", or the error code of the refusal, or
// "no answer".
QString logInOutcome(quint16 port, const QString &user, const QString &password)
{
    RawClient client;
    if (!client.connectTo(port))
        return QStringLiteral("cannot connect");
    const auto reply = client.connectWith(RawClient::terminalParams(user, password));
    if (!reply)
        return QStringLiteral("no answer");
    return replyType(reply) == QLatin1String("connected") ? QStringLiteral("connected")
                                                          : errorCode(reply);
}

// A terminal's lookup on an open connection: "found", or what came instead.
QString lookupOutcome(RawClient &client)
{
    const auto reply = client.query(kLookup);
    if (replyType(reply) == QLatin1String("result"))
        return reply->value(QStringLiteral("rows")).toArray().size() == 1
                   ? QStringLiteral("found")
                   : QStringLiteral("result without the product");
    return describe(reply);
}

// A statement on a new connection: "result", or the error code.
QString statementOutcome(const TestServer &server, const QString &sql)
{
    RawClient c;
    QString why;
    if (!c.logIn(server.port(), server.user(), server.password(), &why))
        return why;
    const auto reply = c.query(sql);
    if (replyType(reply) == QLatin1String("result"))
        return QStringLiteral("result");
    // A timeout names the limit in force.
    if (errorCode(reply) == QLatin1String("timeout") && reply)
        return QStringLiteral("timeout: ") + reply->value(QLatin1String("message")).toString();
    return errorCode(reply);
}

std::unique_ptr<RawClient> terminal(const TestServer &server)
{
    auto client = std::make_unique<RawClient>();
    QString why;
    EXPECT_TRUE(client->logIn(server.port(), server.user(), server.password(), &why)) << why;
    return client;
}

// ---- the users file ------------------------------------------------------------------

// One line of a users file for user and password, made by adduser (at the
// tests' iteration count) in a scratch file.
QString userLine(const TestServer &server, const QString &user, const QString &password)
{
    const QString scratch = QDir(server.dir()).filePath(QStringLiteral("scratch-users"));
    QFile::remove(scratch);
    const ToolRun run = runTool({QStringLiteral("adduser"), QStringLiteral("--users"), scratch,
                                 QStringLiteral("--iterations"), QStringLiteral("1000"), user},
                                (password + u'\n').toUtf8());
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return readText(scratch).trimmed();
}

// Rewrites the file in place with text of the same length and puts its
// modification time back: the inode, size and time the server compares at
// each log-in stay the same, so only a reload shows the change.
void rewriteUnseen(const QString &path, const QString &text)
{
    struct stat before = {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
    const QByteArray bytes = text.toUtf8();
    ASSERT_EQ(qint64(bytes.size()), qint64(before.st_size)) << "the new text must be as long";
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    struct stat after = {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(Reload, UsersFileIsReadAfreshAndTerminalsStayConnected)
{
    const QString newUser = QStringLiteral("kasa01");  // as long as "sysdba"
    const QString newPassword = QStringLiteral("yeni-parola");
    const QString otherPassword = QStringLiteral("baska-parola");
    struct Login
    {
        QString user;
        bool oldPassword;  // the fixture's password, else the row's new one
        QString outcome;   // after the reload
    };
    struct Case
    {
        const char *name;
        // Changes the users file (holding the fixture's sysdba line, then a
        // placeholder comment as long as a user line).
        std::function<void(const TestServer &, const QString &placeholder)> edit;
        QString newPasswordOfRow;
        QList<Login> after;
    };
    const Case cases[] = {
        {"a user added (unseen until the reload)",
         [&](const TestServer &s, const QString &) {
             const QString sysdba = readText(s.usersFile()).section(u'\n', 0, 0);
             rewriteUnseen(s.usersFile(),
                           sysdba + u'\n' + userLine(s, newUser, newPassword) + u'\n');
         },
         newPassword,
         {{newUser, false, QStringLiteral("connected")},
          {QStringLiteral("sysdba"), true, QStringLiteral("connected")}}},
        {"a user removed (unseen until the reload)",
         [&](const TestServer &s, const QString &placeholder) {
             // A reload needs a user in the file: the placeholder becomes one.
             rewriteUnseen(s.usersFile(),
                           placeholder + u'\n' + userLine(s, newUser, newPassword) + u'\n');
         },
         newPassword,
         {{QStringLiteral("sysdba"), true, QStringLiteral("login-refused")},
          {newUser, false, QStringLiteral("connected")}}},
        {"a password changed (unseen until the reload)",
         [&](const TestServer &s, const QString &placeholder) {
             rewriteUnseen(s.usersFile(), userLine(s, QStringLiteral("sysdba"), otherPassword) +
                                              u'\n' + placeholder + u'\n');
         },
         otherPassword,
         {{QStringLiteral("sysdba"), true, QStringLiteral("login-refused")},
          {QStringLiteral("sysdba"), false, QStringLiteral("connected")}}},
        {"a user added with adduser",
         [&](const TestServer &s, const QString &) {
             const ToolRun run =
                 runTool({QStringLiteral("adduser"), QStringLiteral("--users"), s.usersFile(),
                          QStringLiteral("--iterations"), QStringLiteral("1000"), newUser},
                         (newPassword + u'\n').toUtf8());
             ASSERT_EQ(run.exitCode, 0) << run.output;
         },
         newPassword,
         {{newUser, false, QStringLiteral("connected")},
          {QStringLiteral("sysdba"), true, QStringLiteral("connected")}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const QString sysdba = readText(f.server.usersFile()).trimmed();
        const QString placeholder = u'#' + QString(sysdba.size() - 1, u'-');
        writeText(f.server.usersFile(), sysdba + u'\n' + placeholder + u'\n');
        ASSERT_TRUE(f.start(QStringLiteral("max_connections=50\n")));
        // Logged in before the change: the server has read the file and
        // remembers sysdba's log-in.
        auto before = terminal(f.server);
        ASSERT_EQ(logInOutcome(f.server.port(), f.server.user(), f.server.password()),
                  QStringLiteral("connected"));
        c.edit(f.server, placeholder);
        const QString logged = f.reload();
        ASSERT_TRUE(logged.contains(QStringLiteral("reloaded configuration from ") + f.ini))
            << logged;
        EXPECT_TRUE(
            logged.contains(QStringLiteral("users file %1 read again").arg(f.server.usersFile())))
            << logged;
        for (const Login &l : c.after)
            EXPECT_EQ(logInOutcome(f.server.port(), l.user,
                                   l.oldPassword ? f.server.password() : c.newPasswordOfRow),
                      l.outcome)
                << l.user << (l.oldPassword ? " with the old password" : " with the new one");
        // The terminal logged in before stays connected and served, even
        // when its user is gone.
        EXPECT_EQ(lookupOutcome(*before), QStringLiteral("found"));
    }
}

// ---- live settings -------------------------------------------------------------------

TEST(Reload, LiveSettingsApplyAtOnce)
{
    struct Case
    {
        const char *name;
        QString key;
        QString before;
        QString after;
        // What the server does about the setting now; the two terminals of
        // the row are logged in.
        std::function<QString(TestServer &)> probe;
        QString outcomeBefore;
        QString outcomeAfter;
    };
    const Case cases[] = {
        {"max-connections", QStringLiteral("max_connections"), QStringLiteral("50"),
         QStringLiteral("2"),
         [](TestServer &s) { return logInOutcome(s.port(), s.user(), s.password()); },
         QStringLiteral("connected"), QStringLiteral("server-busy")},
        {"query-timeout-ms", QStringLiteral("query_timeout_ms"), QStringLiteral("600000"),
         QStringLiteral("100"), [](TestServer &s) { return statementOutcome(s, kSlowStatement); },
         QStringLiteral("result"),
         QStringLiteral("timeout: the statement ran longer than 100 ms and was stopped")},
        {"statements", QStringLiteral("statements"), QStringLiteral("read-only"),
         QStringLiteral("lookup"),
         [](TestServer &s) {
             return statementOutcome(s, QStringLiteral("select count(*) from urunler"));
         },
         QStringLiteral("result"), QStringLiteral("statement-refused")},
        {"login-timeout-ms", QStringLiteral("login_timeout_ms"), QStringLiteral("60000"),
         QStringLiteral("200"),
         [](TestServer &s) {
             RawClient c;
             if (!c.connectTo(s.port()))
                 return QStringLiteral("cannot connect");
             return c.waitForClosed(3000) ? QStringLiteral("closed") : QStringLiteral("still open");
         },
         QStringLiteral("still open"), QStringLiteral("closed")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const QString base = QStringLiteral("statements=read-only\nmax_connections=50\n");
        ASSERT_TRUE(f.start(base + c.key + u'=' + c.before + u'\n'));
        auto first = terminal(f.server);
        auto second = terminal(f.server);
        EXPECT_EQ(c.probe(f.server), c.outcomeBefore) << "before the reload";
        f.writeConfig(base + c.key + u'=' + c.after + u'\n');
        const QString logged = f.reload();
        EXPECT_TRUE(
            logged.contains(QStringLiteral("%1 %2 -> %3")
                                .arg(QString(c.key).replace(u'_', u'-'), c.before, c.after)))
            << logged;
        EXPECT_FALSE(logged.contains(QStringLiteral("takes effect at the next start"))) << logged;
        EXPECT_EQ(c.probe(f.server), c.outcomeAfter) << "after the reload";
        EXPECT_EQ(lookupOutcome(*first), QStringLiteral("found"));
        EXPECT_EQ(lookupOutcome(*second), QStringLiteral("found"));
    }
}

// A statistics file with rows of ten days ago, kept 90 days at start and 5
// after the reload: the writer deletes them at once.
TEST(Reload, FewerStatisticsDaysDeleteOlderRowsAtOnce)
{
    Fixture f;
    const QString stats = QDir(f.server.dir()).filePath(QStringLiteral("stats.db"));
    const auto countRows = [&] {
        sqlite3 *db = nullptr;
        qint64 n = -1;
        if (sqlite3_open_v2(stats.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt *stmt = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT count(*) FROM lookups", -1, &stmt, nullptr) ==
                    SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW)
                n = sqlite3_column_int64(stmt, 0);
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return n;
    };
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(stats.toUtf8().constData(), &db), SQLITE_OK);
        QString error;
        ASSERT_TRUE(server::LookupStats::createSchema(db, &error)) << error;
        const qint64 tenDaysAgo = QDateTime::currentMSecsSinceEpoch() - qint64(10) * 86400 * 1000;
        const QByteArray insert =
            QStringLiteral(
                "INSERT INTO lookups VALUES (%1, '10.0.0.21', '8690504012345', 1, "
                "NULL, 900), (%1, '10.0.0.22', '1', 0, NULL, 800)")
                .arg(tenDaysAgo)
                .toUtf8();
        ASSERT_EQ(sqlite3_exec(db, insert.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    ASSERT_TRUE(f.start(QStringLiteral("stats=%1\nstats_days=90\n").arg(stats)));
    auto held = terminal(f.server);
    EXPECT_EQ(countRows(), 2);
    f.writeConfig(QStringLiteral("stats=%1\nstats_days=5\n").arg(stats));
    const QString logged = f.reload();
    EXPECT_TRUE(logged.contains(QStringLiteral("stats-days 90 -> 5"))) << logged;
    EXPECT_TRUE(f.server.waitForLog(
        QRegularExpression(QStringLiteral("statistics: deleted 2 lookups older than 5 days"))))
        << f.server.log();
    EXPECT_EQ(countRows(), 0);
    EXPECT_EQ(lookupOutcome(*held), QStringLiteral("found"));
}

// ---- settings that need a restart ----------------------------------------------------

TEST(Reload, RestartOnlySettingsAreNamedAndNotApplied)
{
    Fixture f;
    const QString stats = QDir(f.server.dir()).filePath(QStringLiteral("stats.db"));
    ASSERT_TRUE(f.start(QStringLiteral("statements=read-only\nmax_connections=50\n")));
    auto held = terminal(f.server);
    // Four settings that need a restart, beside one that does not.
    f.writeConfig(QStringLiteral("statements=read-only\nmax_connections=40\nquery_threads=8\n"
                                 "max_frame_bytes=1048576\nstats=%1\nstatus=0\n")
                      .arg(stats));
    const QString logged = f.reload();
    ASSERT_TRUE(logged.contains(QStringLiteral("reloaded configuration from ") + f.ini)) << logged;
    EXPECT_TRUE(logged.contains(QStringLiteral("max-connections 50 -> 40"))) << logged;
    for (const char *name : {"query-threads", "max-frame-bytes", "stats", "status"})
        EXPECT_TRUE(logged.contains(QStringLiteral("%1: changed in the file; takes effect at the "
                                                   "next start")
                                        .arg(QLatin1String(name))))
            << name << " not named in:\n"
            << logged;
    // Nothing of them was applied: no statistics file, no status page, and
    // a reply of about 2 MB is still within the frame limit in force.
    EXPECT_FALSE(QFile::exists(stats));
    EXPECT_FALSE(logged.contains(QStringLiteral("status page on"))) << logged;
    const auto reply = held->query(
        QStringLiteral("with recursive c(x) as (select 1 union all select x + 1 from c limit "
                       "50000) select x, 'a value of some forty characters, or so' from c"));
    EXPECT_EQ(replyType(reply), QStringLiteral("result")) << describe(reply);
    // A setting changed on the command line's behalf is not a change: the
    // command line wins over the file.
    f.writeConfig(QStringLiteral("statements=read-only\nmax_connections=40\nlisten=127.0.0.1:1\n"));
    const QString second = f.reload();
    EXPECT_FALSE(second.contains(QStringLiteral("listen:"))) << second;
    EXPECT_EQ(lookupOutcome(*held), QStringLiteral("found"));
}

// ---- a configuration that cannot be used ---------------------------------------------

TEST(Reload, BrokenConfigurationKeepsTheSettingsInUse)
{
    struct Case
    {
        const char *name;
        // Spoils the set-up; max_connections=1 is in the file when it can be.
        std::function<void(Fixture &)> spoil;
        QString refusal;  // in the line "reload refused: ..."
    };
    const QString limitOne = QStringLiteral("max_connections=1\n");
    const Case cases[] = {
        {"a value out of range",
         [&](Fixture &f) { f.writeConfig(limitOne + QStringLiteral("query_timeout_ms=0\n")); },
         QStringLiteral(": --query-timeout-ms: \"0\" is not a whole number from 1 to 3600000")},
        {"an unknown key",
         [&](Fixture &f) { f.writeConfig(limitOne + QStringLiteral("query_timeout=5000\n")); },
         QStringLiteral("[server] query_timeout: unknown key")},
        {"a line that is not key=value",
         [&](Fixture &f) { f.writeConfig(limitOne + QStringLiteral("max_connections 2\n")); },
         QStringLiteral(" line 4: the line is not key=value")},
        {"a comment after a value (once taken as part of it)",
         [&](Fixture &f) {
             f.writeConfig(limitOne + QStringLiteral("query_timeout_ms=2000 ; two seconds\n"));
         },
         QStringLiteral(" line 4, [server] query_timeout_ms: a blank followed by ; inside a "
                        "value")},
        {"the file gone", [&](Fixture &f) { ASSERT_TRUE(QFile::remove(f.ini)); },
         QStringLiteral("--config: cannot read ")},
        {"a users file without users",
         [&](Fixture &f) {
             f.writeConfig(limitOne);
             writeText(f.server.usersFile(), QStringLiteral("# nobody\n"));
         },
         QStringLiteral("the users file %1 holds no user")},
        {"a damaged users file",
         [&](Fixture &f) {
             f.writeConfig(limitOne);
             writeText(f.server.usersFile(), QStringLiteral("sysdba:plain:secret\n"));
         },
         QStringLiteral("users file %1 line 1: expected NAME:pbkdf2-sha256")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_TRUE(f.start(QStringLiteral("max_connections=50\n")));
        const QString goodUsers = readText(f.server.usersFile());
        auto held = terminal(f.server);
        c.spoil(f);
        const QString logged = f.reload();
        const QString refusal = c.refusal.contains(QLatin1String("%1"))
                                    ? c.refusal.arg(f.server.usersFile())
                                    : c.refusal;
        const QRegularExpression line(QStringLiteral("reload refused: [^\\n]*") +
                                      QRegularExpression::escape(refusal) +
                                      QStringLiteral("[^\\n]*; the settings in use stay"));
        EXPECT_TRUE(line.match(logged).hasMatch()) << logged;
        EXPECT_FALSE(logged.contains(QStringLiteral("reloaded configuration"))) << logged;
        EXPECT_TRUE(f.server.isRunning());
        EXPECT_EQ(lookupOutcome(*held), QStringLiteral("found"));
        // max_connections=1 was not applied: a second terminal gets in.
        writeText(f.server.usersFile(), goodUsers);
        EXPECT_EQ(logInOutcome(f.server.port(), f.server.user(), f.server.password()),
                  QStringLiteral("connected"));
    }
}

// ---- storms --------------------------------------------------------------------------

int openFiles(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot).size());
}

qint64 residentKb(qint64 pid)
{
    const QString status = readText(QStringLiteral("/proc/%1/status").arg(pid));
    static const QRegularExpression rss(QStringLiteral("VmRSS:\\s+(\\d+) kB"));
    return rss.match(status).captured(1).toLongLong();
}

TEST(Reload, SignalStormsNeitherCrashNorLeakAndSigtermStillStops)
{
    Fixture f;
    // One catalogue connection, opened by the first lookup: the files open
    // then stay as they are.
    ASSERT_TRUE(f.start(QStringLiteral("max_connections=50\nquery_threads=1\n")));
    auto held = terminal(f.server);
    EXPECT_EQ(lookupOutcome(*held), QStringLiteral("found"));
    const qint64 pid = f.server.pid();
    // One reload first, so that whatever a reload allocates once is there.
    ASSERT_FALSE(f.reload().isEmpty());
    const int filesBefore = openFiles(pid);
    const qint64 memoryBefore = residentKb(pid);

    // 100 in a row, without waiting: they may be taken as fewer reloads.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(::kill(pid_t(pid), SIGHUP), 0);
    EXPECT_EQ(lookupOutcome(*held), QStringLiteral("found"));
    // Then 100 one after the other, each waited for: 100 real reloads.
    for (int i = 0; i < 100; ++i) {
        const QString logged = f.reload();
        ASSERT_TRUE(logged.contains(QStringLiteral("reloaded configuration"))) << i << logged;
        if (i % 25 == 0) {
            EXPECT_EQ(lookupOutcome(*held), QStringLiteral("found"));
        }
    }
    EXPECT_TRUE(f.server.isRunning());
    EXPECT_EQ(lookupOutcome(*held), QStringLiteral("found"));
    EXPECT_EQ(openFiles(pid), filesBefore) << "a reload left a file open";
    // Generous: a leak of a users file or a configuration per reload would
    // be megabytes here.
    EXPECT_LT(residentKb(pid) - memoryBefore, 4096) << "resident memory grew with reloads";

    // SIGTERM right behind another storm still ends the server in time.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(::kill(pid_t(pid), SIGHUP), 0);
    QElapsedTimer t;
    t.start();
    f.server.stop();
    EXPECT_LT(t.elapsed(), 3000);
    EXPECT_TRUE(f.server.exitedCleanly()) << f.server.log();
}

}  // namespace
