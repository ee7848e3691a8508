// A shop's price server reading a hot standby of the chain's central
// PostgreSQL: a primary and a streaming standby made by scripts/pg-cluster.sh
// (pg_basebackup -R), the real etikon-server with a two-host CONNINFO that
// prefers the standby, terminals looking barcodes up; then the standby goes
// away, shut down or frozen (SIGSTOP: a host that hangs, its connections
// open and silent), and every terminal may see at most one failed lookup
// before the server serves from the primary.

#include "Backends.h"
#include "PgScratch.h"
#include "RawClient.h"
#include "TestServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <cstdio>
#include <memory>

using namespace etikon::test;

namespace {

const QString kClusterScript = QStringLiteral(ETIKON_SOURCE_DIR "/scripts/pg-cluster.sh");

// Runs scripts/pg-cluster.sh; returns its standard output (the CONNINFO),
// empty on failure with the reason in *error.
QString clusterScript(const QStringList &args, QString *error)
{
    QProcess p;
    p.start(QStringLiteral("bash"), QStringList{kClusterScript} + args);
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished(5000);
        *error = QStringLiteral("pg-cluster.sh %1: no end within 120 s").arg(args.join(u' '));
        return QString();
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QStringLiteral("pg-cluster.sh %1: %2")
                     .arg(args.join(u' '), QString::fromLocal8Bit(p.readAllStandardError()));
        return QString();
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// One cluster made by the script, stopped and removed on destruction.
class Cluster
{
public:
    Cluster(const QString &dir, const QStringList &startArgs) : m_dir(dir)
    {
        m_conninfo = clusterScript(startArgs, &m_error);
    }
    ~Cluster() { stop(); }
    void stop()
    {
        QString ignored;
        if (!m_stopped)
            clusterScript({QStringLiteral("stop"), m_dir}, &ignored);
        m_stopped = true;
    }
    QString conninfo() const { return m_conninfo; }
    QString error() const { return m_error; }
    QString port() const
    {
        return m_conninfo.section(QStringLiteral("port="), 1).section(u' ', 0, 0);
    }

private:
    QString m_dir;
    QString m_conninfo;
    QString m_error;
    bool m_stopped = false;
};

// The first value of a statement of the test's own, or "" on failure.
QString scalar(const QString &conninfo, const char *sql)
{
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.toUtf8().constData()),
                                                      &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK)
        return QString();
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn.get(), sql), &PQclear);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) < 1)
        return QString();
    return QString::fromUtf8(PQgetvalue(r.get(), 0, 0));
}

// Polls until the statement gives the expected value; false after 20 s.
bool waitFor(const QString &conninfo, const char *sql, const QString &expected)
{
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        if (scalar(conninfo, sql) == expected)
            return true;
        QThread::msleep(50);
    }
    return false;
}

QString lookupSql(const QString &barcode)
{
    return QStringLiteral(
               "Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '%1' or "
               "obrk2 like '%%1%'")
        .arg(barcode);
}

// The terminal's lookup; true when it answered the product's row.
bool lookedUp(RawClient &client, const QString &barcode, QString *why)
{
    const auto reply = client.query(lookupSql(barcode));
    if (replyType(reply) == QLatin1String("result") &&
        reply->value(QStringLiteral("rows")).toArray().size() == 1)
        return true;
    *why = describe(reply);
    return false;
}

// The processes of a cluster: the postmaster (first line of postmaster.pid)
// and its children.
QList<qint64> clusterProcesses(const QString &dataDir)
{
    QFile pidFile(dataDir + QStringLiteral("/postmaster.pid"));
    if (!pidFile.open(QIODevice::ReadOnly))
        return {};
    const qint64 postmaster = pidFile.readLine().trimmed().toLongLong();
    QList<qint64> pids{postmaster};
    QProcess pgrep;
    pgrep.start(QStringLiteral("pgrep"), {QStringLiteral("-P"), QString::number(postmaster)});
    pgrep.waitForFinished(5000);
    for (const QByteArray &line : pgrep.readAllStandardOutput().split('\n'))
        if (line.trimmed().toLongLong() > 0)
            pids.append(line.trimmed().toLongLong());
    return pids;
}

void signalAll(const QList<qint64> &pids, int signal)
{
    for (const qint64 pid : pids)
        ::kill(pid_t(pid), signal);
}

// How the standby goes away.
enum class Loss {
    Shutdown,  // stopped: its sessions are ended, connections close
    Frozen,    // the host hangs (SIGSTOP): connections stay open, nothing answers
};

class Standby : public ::testing::TestWithParam<Loss>
{
};

TEST_P(Standby, ServesFromTheStandbyAndMovesToThePrimaryWhenItGoes)
{
    SKIP_WITHOUT_POSTGRES(Backend::Postgres);
    QTemporaryDir dir;
    // The clusters run as the postgres user when the test runs as root: it
    // must be able to enter this folder.
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                          QFileDevice::ExeOther);
    const QString primaryDir = dir.filePath(QStringLiteral("primary"));
    const QString standbyDir = dir.filePath(QStringLiteral("standby"));
    Cluster primary(primaryDir, {QStringLiteral("start"), primaryDir});
    ASSERT_FALSE(primary.conninfo().isEmpty()) << primary.error();
    auto standby = std::make_unique<Cluster>(
        standbyDir, QStringList{QStringLiteral("standby"), standbyDir, primaryDir});
    ASSERT_FALSE(standby->conninfo().isEmpty()) << standby->error();
    ASSERT_EQ(scalar(standby->conninfo(), "SELECT pg_is_in_recovery()"), QStringLiteral("t"));

    // The chain's catalogue is written on the primary and streams to the standby.
    const QList<Product> products = {
        {QStringLiteral("8690000000019"), QStringLiteral("Süt 1 L"), QStringLiteral("34.90"),
         std::nullopt},
        {QStringLiteral("8690000000026"), QStringLiteral("Çay 1 kg"), QStringLiteral("289.50"),
         QStringLiteral("8690000000033")},
        {QStringLiteral("8690000000040"), QStringLiteral("Ekmek"), QStringLiteral("12.50"),
         std::nullopt},
    };
    writePostgresCatalogue(primary.conninfo(), products);
    ASSERT_TRUE(waitFor(standby->conninfo(), "SELECT count(*) FROM urunler", QStringLiteral("3")))
        << "the standby did not replay the catalogue";

    // Both hosts, the standby first and preferred.
    const QString catalogue =
        QStringLiteral(
            "postgresql:host=127.0.0.1,127.0.0.1 port=%1,%2 dbname=etikon user=etikon "
            "target_session_attrs=prefer-standby connect_timeout=3")
            .arg(standby->port(), primary.port());
    TestServer server;
    QString error;
    ASSERT_TRUE(
        server.start(catalogue, {QStringLiteral("--query-threads"), QStringLiteral("2")}, &error))
        << error;
    constexpr int kTerminals = 4;
    RawClient terminals[kTerminals];
    for (RawClient &t : terminals)
        ASSERT_TRUE(t.logIn(server.port(), server.user(), server.password()));
    const auto lookupRound = [&](int round, int *failures, QString *lastWhy) {
        for (int i = 0; i < kTerminals; ++i) {
            QString why;
            if (!lookedUp(terminals[i], products[(round + i) % products.size()].ubarkod, &why)) {
                ++failures[i];
                *lastWhy = why;
            }
        }
    };
    int before[kTerminals] = {};
    QString why;
    for (int round = 0; round < 3; ++round)
        lookupRound(round, before, &why);
    for (int i = 0; i < kTerminals; ++i)
        EXPECT_EQ(before[i], 0) << "terminal " << i << ": " << why;
    // The server's connections are on the standby, none on the primary.
    EXPECT_NE(scalar(standby->conninfo(),
                     "SELECT count(*) FROM pg_stat_activity WHERE "
                     "application_name = 'etikon-server'"),
              QStringLiteral("0"));
    EXPECT_EQ(scalar(primary.conninfo(),
                     "SELECT count(*) FROM pg_stat_activity WHERE "
                     "application_name = 'etikon-server'"),
              QStringLiteral("0"));

    // The standby goes away.
    QList<qint64> frozen;
    if (GetParam() == Loss::Shutdown) {
        standby->stop();
    } else {
        frozen = clusterProcesses(standbyDir + QStringLiteral("/data"));
        ASSERT_FALSE(frozen.isEmpty());
        signalAll(frozen, SIGSTOP);
    }
    // Thawed (and then stopped) whatever happens below.
    const auto thaw = qScopeGuard([&] { signalAll(frozen, SIGCONT); });
    int after[kTerminals] = {};
    constexpr int kRounds = 6;
    for (int round = 0; round < kRounds; ++round)
        lookupRound(round, after, &why);
    QString counts;
    for (int i = 0; i < kTerminals; ++i)
        counts += QStringLiteral(" %1").arg(after[i]);
    RecordProperty("failed_lookups_per_terminal", counts.trimmed().toStdString());
    std::printf("failed lookups per terminal after the standby went:%s\n", qPrintable(counts));
    for (int i = 0; i < kTerminals; ++i)
        EXPECT_LE(after[i], 1) << "terminal " << i << " saw " << after[i]
                               << " failed lookups; the last: " << why;
    // And the last round was whole: every terminal is served again.
    int last[kTerminals] = {};
    lookupRound(kRounds, last, &why);
    for (int i = 0; i < kTerminals; ++i)
        EXPECT_EQ(last[i], 0) << "terminal " << i << ": " << why;
    EXPECT_NE(scalar(primary.conninfo(),
                     "SELECT count(*) FROM pg_stat_activity WHERE "
                     "application_name = 'etikon-server'"),
              QStringLiteral("0"))
        << "the server does not read from the primary";
    EXPECT_TRUE(server.isRunning());
    server.stop();
    EXPECT_TRUE(server.exitedCleanly()) << server.log();
}

std::string lossName(const ::testing::TestParamInfo<Loss> &info)
{
    return info.param == Loss::Shutdown ? "shutdown" : "frozen";
}

INSTANTIATE_TEST_SUITE_P(Losses,
                         Standby,
                         ::testing::Values(Loss::Shutdown, Loss::Frozen),
                         lossName);

}  // namespace
