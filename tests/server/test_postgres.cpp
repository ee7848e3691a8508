// What only the PostgreSQL catalogue has, run as the real etikon-server
// executable against the test cluster (ETIKON_TEST_PG; without it these
// tests are skipped, except the two that need no database): CONNINFO
// checks, a dead database at start-up, the password file, the catalogue
// tool (import, demo), shutdown cancelling a running statement, a lost
// connection replaced, a catalogue replaced while serving, lookups answered
// without a worker, and the same replies from both backends for the same
// rows. Each test works in a schema of its own (PgScratch); bad inputs are
// tables walked in a loop.

#include "Backends.h"
#include "PgScratch.h"
#include "RawClient.h"
#include "ServedCatalogue.h"
#include "TestData.h"
#include "TestServer.h"
#include "catalogue/postgres/PgSchema.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace etikon;
using namespace etikon::test;

namespace {

#define SKIP_WITHOUT_CLUSTER() SKIP_WITHOUT_POSTGRES(Backend::Postgres)

// Runs body, turning a fixture exception into a test failure.
#define NO_THROW(body)                  \
    try {                               \
        body;                           \
    } catch (const std::exception &e) { \
        FAIL() << e.what();             \
    }

// Calls check until it returns true or timeoutMs passes.
bool waitUntil(const std::function<bool()> &check, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!check()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

QString firstValue(const std::optional<QJsonObject> &reply)
{
    return reply ? reply->value(QStringLiteral("rows")).toArray().at(0).toArray().at(0).toString()
                 : QString();
}

// A loopback port on which nothing listens.
quint16 closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 1;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// Sets an environment variable for one scope (child processes inherit it).
class ScopedEnv
{
public:
    ScopedEnv(const char *name, const QByteArray &value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

TEST(PostgresConninfo, APasswordInItIsRefusedAndNeverRepeated)
{
    struct Case
    {
        const char *name;
        QString conninfo;
        QString message;
    };
    const QString secret = QStringLiteral("geheim42");
    const Case cases[] = {
        {"keyword", QStringLiteral("host=127.0.0.1 dbname=etikon password=geheim42"),
         QStringLiteral("holds a password")},
        {"quoted keyword", QStringLiteral("host=127.0.0.1 password='geheim42 x' dbname=etikon"),
         QStringLiteral("holds a password")},
        {"empty keyword", QStringLiteral("host=127.0.0.1 password= dbname=etikon"),
         QStringLiteral("holds a password")},
        {"URI user:password@", QStringLiteral("postgresql://etikon:geheim42@127.0.0.1/etikon"),
         QStringLiteral("holds a password")},
        {"URI parameter", QStringLiteral("postgresql://127.0.0.1/etikon?password=geheim42"),
         QStringLiteral("holds a password")},
        // Not a keyword libpq knows; its reason would quote the text.
        {"mangled", QStringLiteral("host=127.0.0.1 passwort geheim42"),
         QStringLiteral("cannot be read")},
    };
    TestServer fixture;
    for (const Case &c : cases) {
        const QString spec = QStringLiteral("postgresql:") + c.conninfo;
        const QString csv = QDir(fixture.dir()).filePath(QStringLiteral("x.csv"));
        const QList<QStringList> commands = {
            {QStringLiteral("serve"), QStringLiteral("--users"), fixture.usersFile(),
             QStringLiteral("--catalogue"), spec},
            {QStringLiteral("demo"), QStringLiteral("--catalogue"), spec,
             QStringLiteral("--products"), QStringLiteral("5")},
            {QStringLiteral("import"), QStringLiteral("--catalogue"), spec, csv},
        };
        for (const QStringList &args : commands) {
            const ToolRun run = runTool(args);
            EXPECT_EQ(run.exitCode, 2) << c.name << " " << args[0] << ": " << run.output;
            EXPECT_TRUE(run.output.contains(c.message)) << c.name << ": " << run.output;
            EXPECT_FALSE(run.output.contains(secret)) << c.name << ": " << run.output;
            EXPECT_EQ(run.output.trimmed().count(u'\n'), 0) << c.name << ": " << run.output;
        }
    }
}

TEST(PostgresConninfo, ADeadDatabaseFailsWithOneClearSentence)
{
    TestServer fixture;
    const QString conninfo =
        QStringLiteral("host=127.0.0.1 port=%1 dbname=etikon user=etikon").arg(closedPort());
    const QString spec = QStringLiteral("postgresql:") + conninfo;
    const QString csv = QDir(fixture.dir()).filePath(QStringLiteral("x.csv"));
    writeBytes(csv, "ubarkod;uad;usonsatfiy;obrk2\n1;a;1;\n");
    const QList<QStringList> commands = {
        {QStringLiteral("serve"), QStringLiteral("--users"), fixture.usersFile(),
         QStringLiteral("--catalogue"), spec, QStringLiteral("--listen"),
         QStringLiteral("127.0.0.1:0")},
        {QStringLiteral("demo"), QStringLiteral("--catalogue"), spec, QStringLiteral("--products"),
         QStringLiteral("5")},
        {QStringLiteral("import"), QStringLiteral("--catalogue"), spec, csv},
    };
    for (const QStringList &args : commands) {
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.exitCode, 1) << args[0] << ": " << run.output;
        EXPECT_TRUE(run.output.contains(QStringLiteral("cannot open catalogue ") + spec + u':'))
            << args[0] << ": " << run.output;
        EXPECT_TRUE(run.output.contains(QStringLiteral("Connection refused")))
            << args[0] << ": " << run.output;
        EXPECT_EQ(run.output.trimmed().count(u'\n'), 0) << args[0] << ": " << run.output;
    }
}

TEST(PostgresConninfo, ADatabaseWithoutTheProductTableIsRefusedAtStart)
{
    SKIP_WITHOUT_CLUSTER();
    std::unique_ptr<PgScratch> scratch;
    NO_THROW(scratch = std::make_unique<PgScratch>(postgresTestConninfo()));
    TestServer server;
    QString error;
    EXPECT_FALSE(server.start(scratch->spec(), {}, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("it has no table \"urunler\""))) << error;
}

TEST(PostgresConninfo, ThePasswordComesFromThePasswordFile)
{
    SKIP_WITHOUT_CLUSTER();
    // The test cluster asks for a password on the database etikon_auth only.
    const QString base = postgresTestConninfo();
    const QString authInfo = base + QStringLiteral(" dbname=etikon_auth");
    const QString password = QUuid::createUuid().toString(QUuid::Id128);
    std::unique_ptr<PgScratch> admin;
    NO_THROW(admin = std::make_unique<PgScratch>(base));
    NO_THROW(admin->exec(QStringLiteral("ALTER ROLE CURRENT_USER PASSWORD '%1'").arg(password)));
    const auto forget = qScopeGuard([&] {
        try {
            admin->exec(QStringLiteral("ALTER ROLE CURRENT_USER PASSWORD NULL"));
        } catch (const std::exception &) {
        }
    });

    QTemporaryDir dir;
    const QString passfile = dir.filePath(QStringLiteral("pgpass"));
    writeBytes(passfile, QStringLiteral("127.0.0.1:*:etikon_auth:*:%1\n").arg(password).toUtf8());
    // libpq ignores a password file that others may read.
    ASSERT_TRUE(QFile::setPermissions(passfile, QFile::ReadOwner | QFile::WriteOwner));

    {
        // Without the file the database refuses, and says why.
        ScopedEnv env("PGPASSFILE", dir.filePath(QStringLiteral("absent")).toUtf8());
        const ToolRun run = runTool({QStringLiteral("demo"), QStringLiteral("--catalogue"),
                                     QStringLiteral("postgresql:") + authInfo,
                                     QStringLiteral("--products"), QStringLiteral("5")});
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_TRUE(run.output.contains(QStringLiteral("no password supplied"))) << run.output;
    }

    ScopedEnv env("PGPASSFILE", passfile.toUtf8());
    std::unique_ptr<PgScratch> scratch;
    NO_THROW(scratch = std::make_unique<PgScratch>(authInfo));
    const ToolRun demo =
        runTool({QStringLiteral("demo"), QStringLiteral("--catalogue"), scratch->spec(),
                 QStringLiteral("--products"), QStringLiteral("20")});
    ASSERT_EQ(demo.exitCode, 0) << demo.output;
    ServedCatalogue served;
    QString error;
    ASSERT_TRUE(served.serve(scratch->spec(), {}, &error)) << error;
    EXPECT_EQ(firstValue(served.client().query(QStringLiteral("select count(*) from urunler"))),
              QStringLiteral("20"));
    served.server().stop();
    EXPECT_FALSE(served.server().log().contains(password));
    EXPECT_FALSE(demo.output.contains(password));
    scratch.reset();  // dropped while the password file is still in force
}

TEST(PostgresTool, ImportAppendsReplacesAndRefusesABadFileWhole)
{
    SKIP_WITHOUT_CLUSTER();
    std::unique_ptr<PgScratch> scratch;
    NO_THROW(scratch = std::make_unique<PgScratch>(postgresTestConninfo()));
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("urunler.csv"));
    writeBytes(csv,
               "\xEF\xBB\xBF"
               "ubarkod;uad;usonsatfiy;obrk2\r\n"
               "8690504012345;Sütaş Yağlı Süt 1 L;12.50;\r\n"
               "8690000000017;\"Çaykur; Rize\tÇayı \\\"\"Tiryaki\"\" 500 g\";89.9;8690000000024 "
               "8690000000031\r\n"
               "\r\n"
               "8690000000048;\"İki\nsatır\";;\"8690000000055,8690000000062\"\n"
               "8690000000079;;922337203685477.5807;\n");
    const auto import = [&](const QString &file, bool replace) {
        QStringList args{QStringLiteral("import"), QStringLiteral("--catalogue"), scratch->spec(),
                         file};
        // The 5 -> 1 replace below is a shrink on purpose; the shrink rule has tests of its own.
        if (replace)
            args << QStringLiteral("--replace") << QStringLiteral("--allow-shrink");
        return runTool(args);
    };
    const auto dump = [&] {
        return scratch->rows(QStringLiteral(
            "select uid::text, ubarkod, uad, usonsatfiy::text, obrk2 from urunler order by uid"));
    };
    // The table does not exist yet: the import creates it.
    const ToolRun first = import(csv, false);
    ASSERT_EQ(first.exitCode, 0) << first.output;
    const QList<QStringList> expected = {
        {QStringLiteral("1"), QStringLiteral("8690504012345"),
         QStringLiteral("Sütaş Yağlı Süt 1 L"), QStringLiteral("12.5000"),
         QStringLiteral("<null>")},
        {QStringLiteral("2"), QStringLiteral("8690000000017"),
         QStringLiteral("Çaykur; Rize\tÇayı \\\"Tiryaki\" 500 g"), QStringLiteral("89.9000"),
         QStringLiteral("8690000000024 8690000000031")},
        {QStringLiteral("3"), QStringLiteral("8690000000048"), QStringLiteral("İki\nsatır"),
         QStringLiteral("<null>"), QStringLiteral("8690000000055,8690000000062")},
        {QStringLiteral("4"), QStringLiteral("8690000000079"), QString(),
         QStringLiteral("922337203685477.5807"), QStringLiteral("<null>")},
    };
    QList<QStringList> rows;
    NO_THROW(rows = dump());
    EXPECT_EQ(rows, expected);
    QList<QStringList> indexes;
    NO_THROW(indexes = scratch->rows(QStringLiteral(
                 "select indexname from pg_indexes where schemaname = current_schema() "
                 "order by 1")));
    EXPECT_EQ(indexes, (QList<QStringList>{{QStringLiteral("urunler_obrk2_gin")},
                                           {QStringLiteral("urunler_obrk2_long")},
                                           {QStringLiteral("urunler_pkey")},
                                           {QStringLiteral("urunler_ubarkod")}}));
    QList<QStringList> usable;
    NO_THROW(usable = scratch->rows(QString::fromUtf8(server::pgSearchIndexCheckSql())));
    EXPECT_EQ(usable, QList<QStringList>{{QStringLiteral("g")}}) << "the search index is not whole";

    // A second import appends after the largest uid; --replace swaps the rows.
    const QString small = dir.filePath(QStringLiteral("small.csv"));
    writeBytes(small, "ubarkod;uad;usonsatfiy;obrk2\n1111111111116;Yeni;1;\n");
    ASSERT_EQ(import(small, false).exitCode, 0);
    NO_THROW(rows = dump());
    ASSERT_EQ(rows.size(), 5);
    EXPECT_EQ(rows.last().mid(0, 2),
              (QStringList{QStringLiteral("5"), QStringLiteral("1111111111116")}));
    const ToolRun replaced = import(small, true);
    ASSERT_EQ(replaced.exitCode, 0) << replaced.output;
    EXPECT_TRUE(replaced.output.contains(QStringLiteral("(5 removed)"))) << replaced.output;
    NO_THROW(rows = dump());
    EXPECT_EQ(rows, (QList<QStringList>{{QStringLiteral("1"), QStringLiteral("1111111111116"),
                                         QStringLiteral("Yeni"), QStringLiteral("1.0000"),
                                         QStringLiteral("<null>")}}));

    struct Case
    {
        const char *name;
        QByteArray csv;
        QString message;  // after "FILE "
    };
    const QByteArray header = "ubarkod;uad;usonsatfiy;obrk2\n";
    const Case cases[] = {
        {"bad price", header + "1;a;1;\n2;b;1.234,50;\n",
         QStringLiteral("line 3: usonsatfiy \"1.234,50\"")},
        {"empty barcode", header + "1;a;1;\n2;b;2;\n;c;3;\n",
         QStringLiteral("line 4: ubarkod is empty")},
        {"field count after a multi-line field", header + "1;\"x\ny\";1;\n2;b\n",
         QStringLiteral("line 4: expected 4 fields")},
        {"invalid UTF-8", header + "1;S\xfct;1;\n",
         QStringLiteral("line 2: the text is not valid UTF-8")},
    };
    std::unique_ptr<PgScratch> empty;
    NO_THROW(empty = std::make_unique<PgScratch>(postgresTestConninfo()));
    for (const Case &c : cases) {
        const QString bad = dir.filePath(QStringLiteral("bad.csv"));
        writeBytes(bad, c.csv);
        for (const bool replace : {false, true}) {
            const ToolRun run = import(bad, replace);
            EXPECT_EQ(run.exitCode, 1) << c.name;
            EXPECT_TRUE(run.output.contains(bad + u' ' + c.message))
                << c.name << ": " << run.output;
            QList<QStringList> after;
            NO_THROW(after = dump());
            EXPECT_EQ(after, rows) << c.name << (replace ? " with --replace" : "");
        }
        // Nor is a new table left behind.
        EXPECT_EQ(
            runTool({QStringLiteral("import"), QStringLiteral("--catalogue"), empty->spec(), bad})
                .exitCode,
            1)
            << c.name;
        QList<QStringList> table;
        NO_THROW(table = empty->rows(QStringLiteral("select to_regclass('urunler') is null")));
        EXPECT_EQ(table, QList<QStringList>{{QStringLiteral("t")}}) << c.name;
    }
}

TEST(PostgresTool, DemoHasTheSameProductsAsOnSqliteAndIsSwappedInWhole)
{
    SKIP_WITHOUT_CLUSTER();
    std::unique_ptr<PgScratch> scratch;
    NO_THROW(scratch = std::make_unique<PgScratch>(postgresTestConninfo()));
    QTemporaryDir dir;
    const QString sqliteSpec = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("d.db"));
    const auto demo = [](const QString &spec, const QString &count, bool force = false) {
        QStringList args{QStringLiteral("demo"), QStringLiteral("--catalogue"), spec,
                         QStringLiteral("--products"), count};
        if (force)
            args.append(QStringLiteral("--force"));
        return runTool(args);
    };
    const ToolRun onPostgres = demo(scratch->spec(), QStringLiteral("400"));
    ASSERT_EQ(onPostgres.exitCode, 0) << onPostgres.output;
    const ToolRun onSqlite = demo(sqliteSpec, QStringLiteral("400"));
    ASSERT_EQ(onSqlite.exitCode, 0) << onSqlite.output;
    // The same sample lines (barcode, name, price) before the summary line.
    EXPECT_EQ(onPostgres.output.section(u'\n', 0, -3), onSqlite.output.section(u'\n', 0, -3));

    // Both servers send the same typed rows.
    const QString all = QStringLiteral("select * from urunler order by uid");
    ServedCatalogue onSqliteServed;
    ServedCatalogue onPostgresServed;
    QString error;
    ASSERT_TRUE(onSqliteServed.serve(sqliteSpec, {}, &error)) << error;
    ASSERT_TRUE(onPostgresServed.serve(scratch->spec(), {}, &error)) << error;
    RawClient &a = onSqliteServed.client();
    RawClient &b = onPostgresServed.client();
    auto fromSqlite = a.query(all);
    auto fromPostgres = b.query(all);
    ASSERT_EQ(replyType(fromPostgres), QStringLiteral("result")) << describe(fromPostgres);
    EXPECT_EQ(fromPostgres->value(QStringLiteral("recordCount")).toInt(), 400);
    EXPECT_EQ(fromPostgres->value(QStringLiteral("columns")),
              fromSqlite->value(QStringLiteral("columns")));
    EXPECT_EQ(fromPostgres->value(QStringLiteral("rows")),
              fromSqlite->value(QStringLiteral("rows")));

    // The terminal's lookup is answered from the indexes, with the plan the
    // server's prepared statement gets, and the search index is whole.
    const QString code =
        fromPostgres->value(QStringLiteral("rows")).toArray().at(7).toArray().at(1).toString();
    QList<QStringList> plan;
    NO_THROW(plan = scratch->rows(
                 QStringLiteral("set plan_cache_mode = force_generic_plan; set "
                                "max_parallel_workers_per_gather = 0; prepare l(text, text, "
                                "text) as %1; explain (costs off) execute l('%2', '%%2%', "
                                "'%3')")
                     .arg(QString::fromUtf8(server::pgLexemeLookupSql(false)), code,
                          QString::fromUtf8(
                              server::pgLexemeQuery(code.right(server::kPgGramLength).toUtf8(),
                                                    code.right(server::kPgGramLength).toUtf8()))
                              .replace(u'\'', QStringLiteral("''")))));
    QString planText;
    for (const QStringList &line : plan)
        planText += line.join(u' ') + u'\n';
    EXPECT_FALSE(planText.contains(QStringLiteral("Seq Scan"))) << planText;
    EXPECT_TRUE(planText.contains(QStringLiteral("urunler_ubarkod"))) << planText;
    EXPECT_TRUE(planText.contains(QStringLiteral("urunler_obrk2_gin"))) << planText;
    EXPECT_TRUE(planText.contains(QStringLiteral("urunler_pkey"))) << planText;
    QList<QStringList> usable;
    NO_THROW(usable = scratch->rows(QString::fromUtf8(server::pgSearchIndexCheckSql())));
    EXPECT_EQ(usable, QList<QStringList>{{QStringLiteral("g")}}) << "the search index is not whole";

    // An existing table is kept unless --force; with it the new one takes
    // the old one's place and its grants.
    const ToolRun again = demo(scratch->spec(), QStringLiteral("10"));
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_TRUE(again.output.contains(QStringLiteral("--force"))) << again.output;
    EXPECT_EQ(firstValue(b.query(QStringLiteral("select count(*) from urunler"))),
              QStringLiteral("400"));
    NO_THROW(scratch->exec(QStringLiteral("GRANT SELECT ON urunler TO PUBLIC")));
    const ToolRun forced = demo(scratch->spec(), QStringLiteral("10"), true);
    ASSERT_EQ(forced.exitCode, 0) << forced.output;
    const auto ten = b.query(all);
    QJsonArray firstTen;
    for (int i = 0; i < 10; ++i)
        firstTen.append(fromPostgres->value(QStringLiteral("rows")).toArray().at(i));
    EXPECT_EQ(ten->value(QStringLiteral("rows")).toArray(), firstTen)
        << "the first rows depend on nothing but their uid";
    // The read right of PUBLIC is on the new table.
    QList<QStringList> acl;
    NO_THROW(acl = scratch->rows(QStringLiteral(
                 "select relname, relacl::text from pg_class where oid = 'urunler'::regclass")));
    ASSERT_EQ(acl.size(), 1);
    for (const QStringList &table : acl)
        EXPECT_TRUE(table[1].contains(QStringLiteral(",=r/"))) << table.join(u' ');
    QList<QStringList> tables;
    NO_THROW(tables = scratch->rows(QStringLiteral(
                 "select count(*) from pg_tables where schemaname = current_schema()")));
    EXPECT_EQ(tables, QList<QStringList>{{QStringLiteral("1")}}) << "a partial table was left";
    NO_THROW(usable = scratch->rows(QString::fromUtf8(server::pgSearchIndexCheckSql())));
    EXPECT_EQ(usable, QList<QStringList>{{QStringLiteral("g")}}) << "after the swap";
}

TEST(PostgresServer, ShutdownCancelsARunningStatement)
{
    SKIP_WITHOUT_CLUSTER();
    ServedCatalogue served;
    QString error;
    // A time limit far beyond the fixture's stop bound: only a cancel ends it.
    ASSERT_TRUE(served.start(Backend::Postgres, kProducts,
                             {QStringLiteral("--query-timeout-ms"), QStringLiteral("120000")},
                             &error))
        << error;
    const PgScratch *scratch = served.catalogue().postgres();
    TestServer &server = served.server();
    RawClient &client = served.client();
    const QString sleeper =
        QStringLiteral(
            "select count(*) from generate_series(1, 10000) a, generate_series(1, 10000) b, "
            "generate_series(1, 10000) c -- %1")
            .arg(scratch->schema());
    ASSERT_TRUE(client.send(client.lookupCall(sleeper).toJson()));
    const QString running =
        QStringLiteral(
            "select count(*) from pg_stat_activity where query = '%1' and state = "
            "'active'")
            .arg(sleeper);
    const auto sleepers = [&] {
        try {
            return scratch->rows(running).value(0).value(0).toInt();
        } catch (const std::exception &) {
            return -1;
        }
    };
    ASSERT_TRUE(waitUntil([&] { return sleepers() == 1; })) << "the statement never ran";
    server.stop();
    EXPECT_TRUE(server.exitedCleanly()) << server.log();
    EXPECT_TRUE(server.log().contains(QStringLiteral("stopped"))) << server.log();
    EXPECT_TRUE(waitUntil([&] { return sleepers() == 0; })) << "the statement still runs";
}

TEST(PostgresServer, AConnectionLostWhileIdleIsReplacedAndASentStatementIsNotResent)
{
    SKIP_WITHOUT_CLUSTER();
    std::unique_ptr<PgScratch> scratch;
    NO_THROW(scratch = std::make_unique<PgScratch>(postgresTestConninfo()));
    NO_THROW(writePostgresCatalogue(scratch->conninfo(), kProducts));
    const QString app = QStringLiteral("etikon-%1").arg(scratch->schema());
    ServedCatalogue served;
    QString error;
    ASSERT_TRUE(served.serve(scratch->spec() + QStringLiteral(" application_name=") + app,
                             {QStringLiteral("--query-threads"), QStringLiteral("1"),
                              QStringLiteral("--query-timeout-ms"), QStringLiteral("60000")},
                             &error))
        << error;
    RawClient &client = served.client();
    const QString count = QStringLiteral("select count(*) from urunler");
    ASSERT_EQ(firstValue(client.query(count)), QStringLiteral("5"));
    const QString backends =
        QStringLiteral("select pid::text from pg_stat_activity where application_name = '%1'")
            .arg(app);
    // Ends the server's connections and waits until they are gone.
    const QString terminate =
        QStringLiteral(
            "select pg_terminate_backend(pid, 5000) from pg_stat_activity where "
            "application_name = '%1'")
            .arg(app);
    QList<QStringList> before;
    NO_THROW(before = scratch->rows(backends));
    ASSERT_EQ(before.size(), 1);
    NO_THROW(scratch->rows(terminate));

    // The pooled connection is dead; the next statement gets a new one.
    const auto reply = client.query(count);
    EXPECT_EQ(firstValue(reply), QStringLiteral("5")) << describe(reply);
    QList<QStringList> after;
    NO_THROW(after = scratch->rows(backends));
    ASSERT_EQ(after.size(), 1);
    EXPECT_NE(after, before);

    // A connection lost while its statement runs is an error: the statement
    // is not sent again (a resent one would still be sleeping).
    const QString sleeper =
        QStringLiteral(
            "select count(*) from generate_series(1, 10000) a, generate_series(1, 10000) b, "
            "generate_series(1, 10000) c -- %1")
            .arg(app);
    ASSERT_TRUE(client.send(client.lookupCall(sleeper).toJson()));
    const auto sleeping = [&] {
        try {
            return scratch
                ->rows(QStringLiteral("select count(*) from pg_stat_activity where query = '%1' "
                                      "and state = 'active'")
                           .arg(sleeper))
                .value(0)
                .value(0)
                .toInt();
        } catch (const std::exception &) {
            return -1;
        }
    };
    ASSERT_TRUE(waitUntil([&] { return sleeping() == 1; }));
    NO_THROW(scratch->rows(terminate));
    const auto lost = client.receive();
    EXPECT_EQ(errorCode(lost), protocol::errc::kInternal) << describe(lost);
    EXPECT_EQ(sleeping(), 0);
    EXPECT_EQ(firstValue(client.query(count)), QStringLiteral("5"));
}

// The server's lookups on PostgreSQL, answered without a worker where the
// network thread can take them in: every row in the table's order, the
// number of rows asked for (on both sides of the most that thread takes
// in), many terminals at once on no more connections than the server's
// threads, and connections ended under the server.
TEST(PostgresServer, LookupsKeepTheirRowsAndTheConnectionLimitWithoutAWorker)
{
    SKIP_WITHOUT_CLUSTER();
    // 100 products sharing a further barcode, each with one of its own.
    const QString shared = QStringLiteral("4006381333931");
    QList<Product> products;
    for (int i = 1; i <= 100; ++i)
        products.append({QStringLiteral("86900000%1").arg(i, 5, 10, QLatin1Char('0')),
                         QStringLiteral("Ürün %1").arg(i), QStringLiteral("%1.25").arg(i),
                         QStringLiteral("%1,%2").arg(shared).arg(2000000000000LL + i)});
    std::unique_ptr<PgScratch> scratch;
    NO_THROW(scratch = std::make_unique<PgScratch>(postgresTestConninfo()));
    NO_THROW(writePostgresCatalogue(scratch->conninfo(), products));
    const QString app = QStringLiteral("etikon-%1").arg(scratch->schema());
    ServedCatalogue served;
    served.server().setStatementPolicy(QStringLiteral("lookup"));
    QString error;
    ASSERT_TRUE(served.serve(scratch->spec() + QStringLiteral(" application_name=") + app,
                             {QStringLiteral("--query-threads"), QStringLiteral("2")}, &error))
        << error;
    RawClient &client = served.client();
    const auto lookup = [](const QString &code) {
        return QStringLiteral(
                   "Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '%1' or obrk2 "
                   "like '%%1%'")
            .arg(code);
    };
    const auto barcodes = [](const std::optional<QJsonObject> &reply) {
        QStringList codes;
        for (const QJsonValue &row : reply->value(QStringLiteral("rows")).toArray())
            codes.append(row.toArray().at(0).toString());
        return codes;
    };
    QStringList all;
    for (const Product &p : products)
        all.append(p.ubarkod);

    // rowCount, rows expected: all, one, none (the columns only), and
    // either side of 64, the most rows the network thread takes in.
    const QList<std::pair<int, int>> counts = {{-1, 100}, {1, 1}, {0, 0}, {64, 64}, {65, 65}};
    for (int round = 0; round < 2; ++round) {
        for (const auto &[rowCount, expected] : counts) {
            // A client of its own each time: a result with more rows than
            // the network thread takes in sends that client's lookups to
            // the workers for a second. A connection is closed when rows
            // past those asked for come: a lookup of one row first leaves
            // one idle and set up.
            QString why;
            const std::unique_ptr<RawClient> asking = served.logIn(&why);
            ASSERT_TRUE(asking) << why;
            ASSERT_EQ(barcodes(asking->query(lookup(all[0]))), all.mid(0, 1));
            const auto reply = asking->query(lookup(shared), rowCount);
            ASSERT_EQ(replyType(reply), QStringLiteral("result"))
                << rowCount << ": " << describe(reply);
            EXPECT_EQ(barcodes(reply), all.mid(0, expected)) << "rowCount " << rowCount;
            EXPECT_EQ(reply->value(QStringLiteral("columns")).toArray().size(), 3)
                << "rowCount " << rowCount;
        }
    }

    // Twelve terminals at once, each a product of its own, forty rounds.
    std::vector<std::unique_ptr<RawClient>> terminals;
    for (int t = 0; t < 12; ++t) {
        QString why;
        terminals.push_back(served.logIn(&why));
        ASSERT_TRUE(terminals.back()) << why;
    }
    for (int round = 0; round < 40; ++round) {
        for (int t = 0; t < 12; ++t)
            ASSERT_TRUE(terminals[t]->send(
                terminals[t]
                    ->lookupCall(lookup(products[(round * 12 + t) % 100].ubarkod))
                    .toJson()));
        for (int t = 0; t < 12; ++t) {
            const auto reply = terminals[t]->receive();
            ASSERT_EQ(replyType(reply), QStringLiteral("result")) << describe(reply);
            EXPECT_EQ(barcodes(reply), QStringList{products[(round * 12 + t) % 100].ubarkod});
        }
    }
    const QString backends =
        QStringLiteral("select count(*) from pg_stat_activity where application_name = '%1'")
            .arg(app);
    // Idle connections stay open, so the count is the most there were at
    // once; a connection closed a moment ago may still be leaving.
    const auto open = [&] {
        try {
            return scratch->rows(backends).value(0).value(0).toInt();
        } catch (const std::exception &) {
            return -1;
        }
    };
    EXPECT_TRUE(waitUntil(
        [&] {
            const int n = open();
            return n >= 0 && n <= 2;
        },
        5000))
        << open() << " connections for two lookup threads";

    // A lock held on the table longer than the database may stay silent
    // before its host counts as gone: the lookup waits for it, within its
    // time limit, and answers.
    {
        std::unique_ptr<PgTableLock> lock;
        NO_THROW(lock = std::make_unique<PgTableLock>(scratch->conninfo()));
        std::thread release([&] {
            QThread::msleep(3200);
            lock->release();
        });
        QElapsedTimer waited;
        waited.start();
        // A terminal of its own: the lookups with more rows than the
        // network thread takes in sent the first client's lookups to the
        // workers for a second.
        const auto reply = terminals[0]->query(lookup(products[7].ubarkod));
        const qint64 ms = waited.elapsed();
        release.join();
        ASSERT_EQ(replyType(reply), QStringLiteral("result")) << describe(reply);
        EXPECT_EQ(barcodes(reply), QStringList{products[7].ubarkod});
        EXPECT_GE(ms, 3000) << "answered before the lock was released";
    }

    // Every connection of the server ended while idle: the next lookups are
    // answered on fresh ones.
    NO_THROW(scratch->rows(
        QStringLiteral("select pg_terminate_backend(pid, 5000) from pg_stat_activity where "
                       "application_name = '%1'")
            .arg(app)));
    for (int i = 0; i < 3; ++i) {
        const auto reply = client.query(lookup(products[i].ubarkod));
        ASSERT_EQ(replyType(reply), QStringLiteral("result")) << describe(reply);
        EXPECT_EQ(barcodes(reply), QStringList{products[i].ubarkod});
    }
}

TEST(BothBackends, TheSameRowsGiveTheSameReplies)
{
    SKIP_WITHOUT_CLUSTER();
    ServedCatalogue sqlite;
    ServedCatalogue postgres;
    QString error;
    ASSERT_TRUE(sqlite.start(Backend::Sqlite, kProducts, {}, &error)) << error;
    ASSERT_TRUE(postgres.start(Backend::Postgres, kProducts, {}, &error)) << error;
    RawClient &a = sqlite.client();
    RawClient &b = postgres.client();
    QStringList statements = {
        QStringLiteral("select * from urunler order by uid"),
        QStringLiteral("select uad, usonsatfiy from urunler where usonsatfiy < 0"),
        QStringLiteral("select ubarkod, usonsatfiy from urunler where usonsatfiy is null order "
                       "by uid"),
        QStringLiteral("select count(*) as n from urunler"),
        QStringLiteral("select uid, uad from urunler order by uid"),
    };
    // The terminal's lookup for every barcode, further ones included, and a miss.
    for (const QString &code : {QStringLiteral("8690504012345"), QStringLiteral("8690000000017"),
                                QStringLiteral("8690000000024"), QStringLiteral("8690000000031"),
                                QStringLiteral("8690000000048"), QStringLiteral("8690000000055"),
                                QStringLiteral("8690000000062"), QStringLiteral("2000000000008")})
        statements.append(QStringLiteral("Select ubarkod,uad,usonsatfiy from urunler where "
                                         "ubarkod = '%1' or obrk2 like '%%1%'")
                              .arg(code));
    for (const QString &sql : statements) {
        auto x = a.query(sql);
        auto y = b.query(sql);
        ASSERT_TRUE(x && y) << sql;
        EXPECT_EQ(replyType(x), QStringLiteral("result")) << sql << ": " << describe(x);
        x->remove(QStringLiteral("id"));
        y->remove(QStringLiteral("id"));
        EXPECT_EQ(*x, *y) << sql << "\n  sqlite:     " << describe(x)
                          << "\n  postgresql: " << describe(y);
    }
}

}  // namespace
