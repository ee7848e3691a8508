// The real etikon-server under a stand-in for systemd: a NOTIFY_SOCKET
// listener (a unix datagram socket, as systemd's end of sd_notify(3)) sees
// READY=1 once the server listens, RELOADING=1 and READY=1 with the verdict
// in STATUS= around a SIGHUP reload, STOPPING=1 on SIGTERM, and WATCHDOG=1
// pings from the event loop as WATCHDOG_USEC asks, which stop while the
// process is stopped. And the log's two formats: "<N>" priorities without
// a time when standard error is the journal's stream (JOURNAL_STREAM names
// its device and inode) or --log-format journal says so, the time otherwise.

#include "Backends.h"
#include "RawClient.h"
#include "TestData.h"
#include "TestServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <csignal>
#include <optional>

using namespace etikon;
using namespace etikon::test;

namespace {

// systemd's end of the notification socket.
class NotifyListener
{
public:
    explicit NotifyListener(const QString &path) : m_path(path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        if (m_fd < 0 || size_t(name.size()) >= sizeof address.sun_path)
            return;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~NotifyListener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    NotifyListener(const NotifyListener &) = delete;
    NotifyListener &operator=(const NotifyListener &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    QString path() const { return m_path; }

    // The next message's lines, or nothing after timeoutMs.
    std::optional<QStringList> next(int timeoutMs = kWaitMs)
    {
        pollfd p = {m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n < 0)
            return std::nullopt;
        const QStringList lines = QString::fromUtf8(buffer, n).split(u'\n', Qt::SkipEmptyParts);
        m_seen.append(lines);
        return lines;
    }

    // Reads until a message holds the line wanted; that message, or nothing
    // after timeoutMs.
    std::optional<QStringList> waitFor(const QString &wanted, int timeoutMs = kWaitMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            const auto message = next(int(qMax<qint64>(1, deadline.remainingTime())));
            if (message && message->contains(wanted))
                return message;
        }
        return std::nullopt;
    }

    // Every message waiting now, read without waiting.
    QList<QStringList> drain()
    {
        QList<QStringList> out;
        while (const auto message = next(0))
            out.append(*message);
        return out;
    }

    // Every line of every message read so far.
    const QStringList &seen() const { return m_seen; }

private:
    QString m_path;
    int m_fd = -1;
    QStringList m_seen;
};

// Sets (or with nullopt removes) an environment variable for the servers
// started in the scope, which inherit this process's environment.
class ScopedEnv
{
public:
    ScopedEnv(const char *name, const std::optional<QByteArray> &value)
        : m_name(name), m_old(qgetenv(name)), m_had(qEnvironmentVariableIsSet(name))
    {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *m_name;
    QByteArray m_old;
    bool m_had;
};

void writeText(const QString &path, const QString &text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path;
    f.write(text.toUtf8());
}

// "DEV:INODE" of a file, as systemd writes JOURNAL_STREAM.
QByteArray deviceAndInode(const QString &path)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return QByteArray::number(qulonglong(info.st_dev)) + ':' +
           QByteArray::number(qulonglong(info.st_ino));
}

// A served catalogue with an INI file of the given [server] lines, under a
// notification socket in the server's folder.
struct NotifiedServer
{
    TestServer server;
    QString ini = QDir(server.dir()).filePath(QStringLiteral("server.ini"));
    NotifyListener listener{QDir(server.dir()).filePath(QStringLiteral("notify"))};

    bool start(const QString &serverLines = {})
    {
        EXPECT_TRUE(listener.isOpen());
        const QString catalogue = QDir(server.dir()).filePath(QStringLiteral("c.db"));
        writeSqliteCatalogue(catalogue, {{kBarcode, QStringLiteral("Sütaş Yağlı Süt 1 L"),
                                          QStringLiteral("12.50"), std::nullopt}});
        writeConfig(serverLines);
        ScopedEnv socket("NOTIFY_SOCKET", QFile::encodeName(listener.path()));
        QString error;
        const bool started = server.start(catalogue, {QStringLiteral("--config"), ini}, &error);
        EXPECT_TRUE(started) << error.toStdString();
        return started;
    }

    void writeConfig(const QString &serverLines)
    {
        writeText(ini, QStringLiteral("[server]\n") + serverLines);
    }

    bool signal(int number) { return ::kill(pid_t(server.pid()), number) == 0; }
};

QString lineStarting(const QStringList &lines, const QString &start)
{
    for (const QString &line : lines)
        if (line.startsWith(start))
            return line;
    return {};
}

// The logged-in lookup of the catalogue's one product: "found" or what came.
QString lookupOutcome(const TestServer &server)
{
    RawClient client;
    QString why;
    if (!client.logIn(server.port(), server.user(), server.password(), &why))
        return why;
    const auto reply = client.query(kLookup);
    return replyType(reply) == QLatin1String("result") ? QStringLiteral("found") : errorCode(reply);
}

// ---- READY, STOPPING ------------------------------------------------------------

TEST(SystemdNotify, ReadyOnceListeningThenStoppingOnSigterm)
{
    NotifiedServer s;
    ASSERT_TRUE(s.start());
    const auto ready = s.listener.waitFor(QStringLiteral("READY=1"));
    ASSERT_TRUE(ready) << s.server.log();
    // The first message: nothing is announced before the port is open, and
    // the status names the real port.
    EXPECT_EQ(s.listener.seen().first(), QStringLiteral("READY=1"));
    EXPECT_EQ(lineStarting(*ready, QStringLiteral("STATUS=")),
              QStringLiteral("STATUS=serving sqlite:%1 on 127.0.0.1:%2")
                  .arg(QDir(s.server.dir()).filePath(QStringLiteral("c.db")))
                  .arg(s.server.port()));
    EXPECT_EQ(lookupOutcome(s.server), QStringLiteral("found"));

    ASSERT_TRUE(s.signal(SIGTERM));
    const auto stopping = s.listener.waitFor(QStringLiteral("STOPPING=1"));
    ASSERT_TRUE(stopping) << s.server.log();
    EXPECT_EQ(lineStarting(*stopping, QStringLiteral("STATUS=")),
              QStringLiteral("STATUS=stopping on signal %1").arg(SIGTERM));
    s.server.stop();
    EXPECT_TRUE(s.server.exitedCleanly()) << s.server.log();
    // Without a watchdog asked for, no ping came.
    EXPECT_FALSE(s.listener.seen().contains(QStringLiteral("WATCHDOG=1")));
}

TEST(SystemdNotify, NoReadyWhenTheServerCannotStart)
{
    TestServer server;
    NotifyListener listener(QDir(server.dir()).filePath(QStringLiteral("notify")));
    ASSERT_TRUE(listener.isOpen());
    writeText(server.usersFile(), QString());  // no user: serve refuses to start
    ScopedEnv socket("NOTIFY_SOCKET", QFile::encodeName(listener.path()));
    QString error;
    ASSERT_FALSE(server.start(QDir(server.dir()).filePath(QStringLiteral("c.db")), {}, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("holds no user"))) << error;
    // The process has ended: whatever it sent is waiting.
    EXPECT_TRUE(listener.drain().isEmpty()) << listener.seen().join(u'|');
}

// ---- RELOADING, READY and the verdict ---------------------------------------------

struct ReloadCase
{
    const char *name;
    const char *newLines;  // the [server] lines read at the reload
    const char *status;    // the STATUS= line that ends it starts so
    const char *holds;     // ... and holds this
};

void PrintTo(const ReloadCase &c, std::ostream *os)
{
    *os << c.name;
}

class SystemdReload : public testing::TestWithParam<ReloadCase>
{
};

TEST_P(SystemdReload, VerdictInStatusAndServingGoesOn)
{
    const ReloadCase &c = GetParam();
    NotifiedServer s;
    ASSERT_TRUE(s.start(QStringLiteral("query_timeout_ms=5000\n")));
    ASSERT_TRUE(s.listener.waitFor(QStringLiteral("READY=1")));
    s.writeConfig(QString::fromUtf8(c.newLines));
    ASSERT_TRUE(s.signal(SIGHUP));

    const auto reloading = s.listener.waitFor(QStringLiteral("RELOADING=1"));
    ASSERT_TRUE(reloading) << s.server.log();
    // systemd 253 and later want the time the reload began (CLOCK_MONOTONIC).
    static const QRegularExpression monotonic(QStringLiteral("^MONOTONIC_USEC=[1-9][0-9]*$"));
    EXPECT_TRUE(
        monotonic.match(lineStarting(*reloading, QStringLiteral("MONOTONIC_USEC="))).hasMatch())
        << reloading->join(u'|');
    // The next message ends the reload.
    const auto done = s.listener.next();
    ASSERT_TRUE(done) << s.server.log();
    EXPECT_TRUE(done->contains(QStringLiteral("READY=1"))) << done->join(u'|');
    const QString status = lineStarting(*done, QStringLiteral("STATUS="));
    EXPECT_TRUE(status.startsWith(QString::fromUtf8(c.status))) << status;
    EXPECT_TRUE(status.contains(QString::fromUtf8(c.holds))) << status;
    EXPECT_EQ(lookupOutcome(s.server), QStringLiteral("found"));
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts,
    SystemdReload,
    testing::Values(ReloadCase{"LiveSetting", "query_timeout_ms=2000\n",
                               "STATUS=reloaded configuration from ",
                               ": query-timeout-ms 5000 -> 2000; users file "},
                    ReloadCase{"NothingChanged", "query_timeout_ms=5000\n",
                               "STATUS=reloaded configuration from ",
                               ": no setting changed; users file "},
                    ReloadCase{"SettingForTheNextStart", "query_timeout_ms=5000\nquery_threads=2\n",
                               "STATUS=reloaded configuration from ",
                               "(1 user); at the next start: query-threads"},
                    ReloadCase{"BadValue", "query_timeout_ms=soon\n",
                               "STATUS=reload refused: ", "\"soon\" is not a whole number"},
                    ReloadCase{"UnknownKey", "query_timeout=5000\n", "STATUS=reload refused: ",
                               "[server] query_timeout: unknown key; the settings in use stay"}),
    [](const testing::TestParamInfo<ReloadCase> &info) { return std::string(info.param.name); });

// ---- the watchdog --------------------------------------------------------------------

struct WatchdogCase
{
    const char *name;
    std::optional<QByteArray> usec;  // WATCHDOG_USEC
    std::optional<QByteArray> pid;   // WATCHDOG_PID
    bool pings;
};

void PrintTo(const WatchdogCase &c, std::ostream *os)
{
    *os << c.name;
}

class SystemdWatchdog : public testing::TestWithParam<WatchdogCase>
{
};

TEST_P(SystemdWatchdog, PingsAsAsked)
{
    const WatchdogCase &c = GetParam();
    ScopedEnv usec("WATCHDOG_USEC", c.usec);
    ScopedEnv pid("WATCHDOG_PID", c.pid);
    NotifiedServer s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.listener.waitFor(QStringLiteral("READY=1")));
    if (c.pings) {
        // Several: the pings go on from the event loop, not only at the start.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(s.listener.waitFor(QStringLiteral("WATCHDOG=1"))) << i;
        return;
    }
    // A reload and a stop later, not one ping among everything sent.
    ASSERT_TRUE(s.signal(SIGHUP));
    ASSERT_TRUE(s.listener.waitFor(QStringLiteral("RELOADING=1")));
    ASSERT_TRUE(s.listener.waitFor(QStringLiteral("READY=1")));
    ASSERT_TRUE(s.signal(SIGTERM));
    ASSERT_TRUE(s.listener.waitFor(QStringLiteral("STOPPING=1")));
    s.server.stop();
    s.listener.drain();
    EXPECT_FALSE(s.listener.seen().contains(QStringLiteral("WATCHDOG=1")))
        << s.listener.seen().join(u'|').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Environment,
    SystemdWatchdog,
    testing::Values(WatchdogCase{"AskedFor", QByteArray("100000"), std::nullopt, true},
                    // WATCHDOG_PID names the process systemd watches: another one
                    // (pid 1 here) must not ping.
                    WatchdogCase{"AskedOfAnotherProcess", QByteArray("100000"), QByteArray("1"),
                                 false},
                    WatchdogCase{"NotAskedFor", std::nullopt, std::nullopt, false},
                    WatchdogCase{"Zero", QByteArray("0"), std::nullopt, false}),
    [](const testing::TestParamInfo<WatchdogCase> &info) { return std::string(info.param.name); });

// The pings come from the running process: a stopped (hung) one sends none,
// so systemd would kill and restart it; once it runs again they come again.
TEST(SystemdWatchdogHang, PingsStopWhileTheProcessIsStopped)
{
    ScopedEnv usec("WATCHDOG_USEC", QByteArray("50000"));
    NotifiedServer s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.listener.waitFor(QStringLiteral("WATCHDOG=1")));
    ASSERT_TRUE(s.signal(SIGSTOP));
    // Stopped for sure: /proc says so.
    const QString statPath = QStringLiteral("/proc/%1/stat").arg(s.server.pid());
    QDeadlineTimer deadline(kWaitMs);
    while (!deadline.hasExpired()) {
        QFile stat(statPath);
        if (stat.open(QIODevice::ReadOnly) &&
            QString::fromLatin1(stat.readAll()).section(u')', -1).trimmed().startsWith(u'T'))
            break;
        QThread::msleep(5);
    }
    ASSERT_FALSE(deadline.hasExpired());
    s.listener.drain();
    // Twenty intervals: a running server would have pinged about as often.
    EXPECT_FALSE(s.listener.next(1000)) << "a stopped process pinged";
    ASSERT_TRUE(s.signal(SIGCONT));
    EXPECT_TRUE(s.listener.waitFor(QStringLiteral("WATCHDOG=1")));
    EXPECT_EQ(lookupOutcome(s.server), QStringLiteral("found"));
}

// ---- the log's format ------------------------------------------------------------------

enum class Stream { TheLogFile, AnotherFile, Garbage, Unset };

struct FormatCase
{
    const char *name;
    Stream journalStream;   // what JOURNAL_STREAM names
    const char *logFormat;  // --log-format, or null
    bool journal;           // "<N>" lines expected, else the time
};

void PrintTo(const FormatCase &c, std::ostream *os)
{
    *os << c.name;
}

class LogFormat : public testing::TestWithParam<FormatCase>
{
};

TEST_P(LogFormat, PrioritiesUnderTheJournalTimeOtherwise)
{
    const FormatCase &c = GetParam();
    TestServer server;
    // The file the kit sends the server's standard error to, made first so
    // that JOURNAL_STREAM can name it.
    const QString log = QDir(server.dir()).filePath(QStringLiteral("server.log"));
    const QString other = QDir(server.dir()).filePath(QStringLiteral("other"));
    writeText(log, QString());
    writeText(other, QString());
    std::optional<QByteArray> stream;
    switch (c.journalStream) {
        case Stream::TheLogFile:
            stream = deviceAndInode(log);
            break;
        case Stream::AnotherFile:
            stream = deviceAndInode(other);
            break;
        case Stream::Garbage:
            stream = QByteArray("journal");
            break;
        case Stream::Unset:
            break;
    }
    ScopedEnv journal("JOURNAL_STREAM", stream);
    const QString catalogue = QDir(server.dir()).filePath(QStringLiteral("c.db"));
    writeSqliteCatalogue(
        catalogue, {{kBarcode, QStringLiteral("Ayran"), QStringLiteral("5.00"), std::nullopt}});
    QStringList args;
    if (c.logFormat)
        args << QStringLiteral("--log-format") << QString::fromUtf8(c.logFormat);
    QString error;
    ASSERT_TRUE(server.start(catalogue, args, &error)) << error;
    {
        RawClient client;
        QString why;
        EXPECT_FALSE(client.logIn(server.port(), server.user(), QStringLiteral("wrong"), &why));
    }
    ASSERT_TRUE(server.waitForLog(QRegularExpression(QStringLiteral("login-refused"))))
        << server.log();
    server.stop();

    const QString time = QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3} ");
    const QString start = c.journal ? QStringLiteral("<6>") : time;
    const QString warning = c.journal ? QStringLiteral("<4>") : time;
    const QString text = server.log();
    for (const auto &[prefix, line] :
         {std::pair{start, QStringLiteral("etikon-server \\S+ serving ")},
          std::pair{warning,
                    QStringLiteral(
                        "127\\.0\\.0\\.\\d+:\\d+ connect user=\"sysdba\" .* -> login-refused")},
          std::pair{start, QStringLiteral("stopping on signal 15$")},
          std::pair{start, QStringLiteral("stopped$")}}) {
        const QRegularExpression re(QStringLiteral("^") + prefix + line,
                                    QRegularExpression::MultilineOption);
        EXPECT_TRUE(re.match(text).hasMatch()) << re.pattern() << "\n" << text;
    }
    // One format throughout: no line of the other kind.
    const QRegularExpression otherKind(
        c.journal ? QStringLiteral("^") + time : QStringLiteral("^<\\d>"),
        QRegularExpression::MultilineOption);
    EXPECT_FALSE(otherKind.match(text).hasMatch()) << text;
    // What scripts wait for stays as it was.
    EXPECT_TRUE(
        text.contains(QRegularExpression(QStringLiteral("^listening on 127\\.0\\.0\\.1:\\d+$"),
                                         QRegularExpression::MultilineOption)))
        << text;
}

INSTANTIATE_TEST_SUITE_P(
    Streams,
    LogFormat,
    testing::Values(FormatCase{"JournalStream", Stream::TheLogFile, nullptr, true},
                    FormatCase{"JournalStreamButPlainAsked", Stream::TheLogFile, "plain", false},
                    // Inherited by a program whose output goes elsewhere: not the journal.
                    FormatCase{"AnotherStream", Stream::AnotherFile, nullptr, false},
                    FormatCase{"GarbageStream", Stream::Garbage, nullptr, false},
                    FormatCase{"NoStream", Stream::Unset, nullptr, false},
                    FormatCase{"NoStreamJournalAsked", Stream::Unset, "journal", true},
                    FormatCase{"AutoAsked", Stream::TheLogFile, "auto", true}),
    [](const testing::TestParamInfo<FormatCase> &info) { return std::string(info.param.name); });

// A command's last sentence on failure is an error in the journal.
TEST(LogFormatFailure, FailureIsAnErrorInTheJournal)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const bool journal : {true, false}) {
        const QString err = dir.filePath(journal ? QStringLiteral("j") : QStringLiteral("p"));
        writeText(err, QString());
        ScopedEnv stream("JOURNAL_STREAM",
                         journal ? std::optional(deviceAndInode(err)) : std::nullopt);
        QProcess p;
        p.setStandardErrorFile(err, QIODevice::Append);
        p.setStandardOutputFile(QProcess::nullDevice());
        p.start(TestServer::serverBinary(),
                {QStringLiteral("serve"), QStringLiteral("--catalogue"),
                 QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("c.db")),
                 QStringLiteral("--users"), dir.filePath(QStringLiteral("missing"))});
        ASSERT_TRUE(p.waitForFinished(kWaitMs));
        EXPECT_EQ(p.exitCode(), 1);
        QFile f(err);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        EXPECT_TRUE(text.startsWith(journal ? QStringLiteral("<3>etikon-server: ")
                                            : QStringLiteral("etikon-server: ")))
            << text;
    }
}

TEST(LogFormatFailure, UnknownFormatIsAUsageError)
{
    const ToolRun run =
        runTool({QStringLiteral("serve"), QStringLiteral("--catalogue"), QStringLiteral("sqlite:x"),
                 QStringLiteral("--users"), QStringLiteral("u"), QStringLiteral("--log-format"),
                 QStringLiteral("json")});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(
        run.output.contains(QStringLiteral("--log-format: \"json\" is not auto, plain or journal")))
        << run.output;
}

}  // namespace
