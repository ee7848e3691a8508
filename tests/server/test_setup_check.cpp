// `etikon-server check`, run as the real executable against set-ups made
// here: one table of set-ups, each with the exit code and the line that must
// appear; a catalogue, users file and listen address that are right unless
// the row spoils one of them. The PostgreSQL rows use the test cluster.

#include "Backends.h"
#include "PgScratch.h"
#include "RawClient.h"
#include "TestCertificates.h"
#include "TestData.h"
#include "TestServer.h"
#include "catalogue/sqlite/SqliteSchema.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>
#include <algorithm>
#include <functional>
#include <vector>

using namespace etikon::test;

// A database on another machine without sslmode=verify-full is warned about
// before it is reached (192.0.2.1 is a documentation address: nothing
// answers there).
TEST(SetupCheck, ARemoteCatalogueDatabaseWithoutVerifyFullIsWarnedAbout)
{
    // This server is never started here. It supplies a users file that every run can name, so the
    // catalogue is the part that varies between runs.
    TestServer fixture;
    // The name is printed when a row fails, conninfo goes behind the prefix postgresql:, and line
    // is text that must occur somewhere in the output.
    struct Case
    {
        const char *name;
        QString conninfo;
        QString line;
    };
    // The rows cover sslmode left out, set to a weaker mode, and set to verify-full.
    // connect_timeout=1 keeps each run short, since the connection attempt can only fail.
    const Case cases[] = {
        {"no sslmode", QStringLiteral("host=192.0.2.1 dbname=etikon connect_timeout=1"),
         QStringLiteral("warn  catalogue database on another machine (192.0.2.1) without "
                        "sslmode=verify-full (sslmode not set: prefer)")},
        {"require is not enough",
         QStringLiteral("host=192.0.2.1 dbname=etikon sslmode=require connect_timeout=1"),
         QStringLiteral("(sslmode=require): prices and the role's password cross the network")},
        {"verify-full",
         QStringLiteral("host=192.0.2.1 dbname=etikon sslmode=verify-full connect_timeout=1"),
         QStringLiteral("ok    catalogue database on 192.0.2.1: TLS with its certificate and "
                        "name verified")},
    };
    for (const Case &c : cases) {
        // The exit code is not looked at. The database cannot be reached, so only the line about
        // how the connection is protected matters here.
        const ToolRun run = runTool({QStringLiteral("check"), QStringLiteral("--catalogue"),
                                     QStringLiteral("postgresql:") + c.conninfo,
                                     QStringLiteral("--users"), fixture.usersFile(),
                                     QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
        // The text is searched for anywhere in the output, because the expected text of the second
        // row begins in the middle of a line, at "(sslmode=require)".
        EXPECT_TRUE(run.output.contains(c.line)) << c.name << ":\n" << run.output.toStdString();
    }
    // A database on this machine needs no such line.
    const ToolRun local = runTool({QStringLiteral("check"), QStringLiteral("--catalogue"),
                                   QStringLiteral("postgresql:host=127.0.0.1 port=1 dbname=etikon "
                                                  "connect_timeout=1"),
                                   QStringLiteral("--users"), fixture.usersFile(),
                                   QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
    // The connection string passed above does not contain the word sslmode, so echoing it cannot
    // trip this test. Both the warning and the ok line about TLS would.
    EXPECT_FALSE(local.output.contains(QStringLiteral("sslmode"))) << local.output.toStdString();
}

namespace {

// What one row of the table may change before check runs.
struct Settings
{
    QString dir;
    // Left empty, this option and the two after it are not passed at all, which is how a row hands
    // the choice to a configuration file.
    QString catalogue;  // --catalogue
    QString users;
    // Port 0 leaves the choice of a port to the start of the server, so rows that are about
    // something else do not depend on a particular port being free.
    QString listen = QStringLiteral("127.0.0.1:0");
    // Whole arguments, option and value as separate entries, appended after the three settings
    // above.
    QStringList extra;
};

// All files, ports and servers are made once, ahead of the table, and the rows share them. A row
// may change only its own Settings; whatever it did to a shared file would reach the rows after
// it.
TEST(SetupCheck, OneLinePerItemAndTheExitCode)
{
    // It plays two parts: source of the good users file, and later the running price server whose
    // ports some rows name.
    TestServer fixture;  // its users file: one user, mode 0600
    const QString dir = fixture.dir();
    const QString good = QDir(dir).filePath(QStringLiteral("good.db"));
    // The 50 products come back in the expected text of the row "all is well", so the two numbers
    // must change together. The step is asserted because nearly every row uses this catalogue.
    ASSERT_EQ(runTool({QStringLiteral("demo"), QStringLiteral("--catalogue"),
                       QStringLiteral("sqlite:") + good, QStringLiteral("--products"),
                       QStringLiteral("50")})
                  .exitCode,
              0);
    // A catalogue made before the search index existed.
    const QString old = QDir(dir).filePath(QStringLiteral("old.db"));
    {
        // The table is written through SQLite directly, without any index, and with one row, hence
        // "1 products" in the row "no search index".
        sqlite3 *db = nullptr;
        // sqlite3_open creates the file when it is not there, so no separate step makes old.db.
        ASSERT_EQ(sqlite3_open(old.toUtf8().constData(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE urunler (uid INTEGER PRIMARY KEY, ubarkod TEXT NOT "
                               "NULL, uad TEXT NOT NULL DEFAULT '', usonsatfiy CURRENCY TEXT, "
                               "obrk2 TEXT); INSERT INTO urunler VALUES (1, '1', 'a', '1', NULL)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // Closed before any row runs, so check finds a finished file that no connection of this
        // process still holds.
        sqlite3_close(db);
    }
    // Catalogues whose search index an earlier version made.
    const auto earlier = [&](const char *name, const char *indexSql) {
        // Makes a catalogue of one product in the named file and returns its path. The two callers
        // differ only in the index statements they pass.
        const QString path = QDir(dir).filePath(QLatin1String(name));
        sqlite3 *db = nullptr;
        // EXPECT rather than ASSERT, because a failing ASSERT leaves with a plain return, which
        // does not compile in a lambda that returns a QString.
        EXPECT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
        // The three parts run as one list of statements: table, one product, then index. The
        // semicolon in front of INSERT ends the table text, and the index comes last because it
        // needs the table.
        const QByteArray sql =
            QByteArray(etikon::server::kSqliteTableSql) +
            ";\nINSERT INTO urunler VALUES (1, '1', 'a', '1', '8690000000024');\n" + indexSql;
        EXPECT_EQ(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
        return path;
    };
    const QString positional = earlier("positional.db", etikon::server::kSqlitePositionalIndexSql);
    const QString token = earlier("token.db", etikon::server::kSqliteTokenIndexSql);
    const QString notDb = QDir(dir).filePath(QStringLiteral("not.db"));
    // These bytes lack the header of an SQLite file. SQLite opens files lazily, so the error "file
    // is not a database" comes with the first read and not with the open.
    writeBytes(notDb, QByteArray(4096, 'x'));
    const QString openUsers = QDir(dir).filePath(QStringLiteral("open-users"));
    // A copy of the good users file, so its mode is the one thing wrong with it.
    QFile::copy(fixture.usersFile(), openUsers);
    // Owner read and write plus read for others is 0400 + 0200 + 0004 = 0604, the mode named in
    // the expected line.
    QFile::setPermissions(openUsers, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    const QString emptyUsers = QDir(dir).filePath(QStringLiteral("empty-users"));
    // The file can be read but holds only a comment. Mode 0600 is set below so that the row fails
    // for the missing user and not for the permissions.
    writeBytes(emptyUsers, "# nobody yet\n");
    QFile::setPermissions(emptyUsers, QFile::ReadOwner | QFile::WriteOwner);
    const QString ini = QDir(dir).filePath(QStringLiteral("server.ini"));
    // Both paths go into a single arg call, which fills %1 and %2 in one pass. With two chained
    // calls, a percent sign and digit inside the first path could be taken for a placeholder.
    writeBytes(ini, QStringLiteral("[server]\ncatalogue=sqlite:%1\nusers=%2\nlisten=127.0.0.1:0\n")
                        .arg(good, fixture.usersFile())
                        .toUtf8());

    // A port held by something that is not a price server: it accepts and
    // never answers.
    QTcpServer silent;
    // The system picks the port. The socket has to stay open until the last row has run, or the
    // rows that expect "in use" would find the port free.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    const QString silentAddress = QStringLiteral("127.0.0.1:%1").arg(silent.serverPort());
    // A port served by a running price server, with its statistics file and
    // status page.
    const QString stats = QDir(dir).filePath(QStringLiteral("stats.db"));
    QString error;
    // This server runs without TLS, as setTls is called on the fixture only further down. It stays
    // up through the whole table, and its statistics file serves the row "statistics file in use".
    ASSERT_TRUE(fixture.start(QStringLiteral("sqlite:") + good,
                              {QStringLiteral("--stats"), stats, QStringLiteral("--status"),
                               QStringLiteral("127.0.0.1:0")},
                              &error))
        << error;
    const QString servedAddress = QStringLiteral("127.0.0.1:%1").arg(fixture.port());
    // The status port is chosen at start and is learnt only from the log, so the line must have
    // been written before the log is searched below.
    ASSERT_TRUE(fixture.waitForLog(QRegularExpression(QStringLiteral("status page on http://"))));
    const QString servedStatus =
        QRegularExpression(QStringLiteral("status page on http://(127\\.0\\.0\\.1:\\d+)/"))
            .match(fixture.log())
            .captured(1);
    // An empty address would make the later row fail with a misleading message, so the test stops
    // here instead.
    ASSERT_FALSE(servedStatus.isEmpty()) << fixture.log();
    // A port that was free a moment ago.
    quint16 freePort = 0;
    {
        // The inner scope closes the probe again. Were it still listening when the rows run,
        // "status page on a free port" would find the port taken.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        freePort = probe.serverPort();
    }
    // The folder "none" is never made, so it is the parent folder that is missing and not just the
    // file.
    const QString noFolder = QDir(dir).filePath(QStringLiteral("none/stats.db"));
    const QString lockedFolder = QDir(dir).filePath(QStringLiteral("locked"));
    ASSERT_TRUE(QDir(dir).mkdir(QStringLiteral("locked")));
    // Mode 0500 lets the owner list and enter the folder but not create files in it. The folder
    // serves two rows: named itself as the statistics file, and as the place for s.db.
    QFile::setPermissions(lockedFolder, QFile::ReadOwner | QFile::ExeOwner);
    // root may write anywhere: that row needs another user.
    const bool root = ::geteuid() == 0;

    // TLS: the fixture's own certificate, an expired one, a key others may
    // read, the key of another certificate.
    ASSERT_TRUE(fixture.setTls(QStringLiteral("required"), &error)) << error.toStdString();
    // The paths are read after setTls, and the good pair is reused below: the rows for a readable
    // key and for a foreign key each replace only the key.
    const QString cert = fixture.certificateFile();
    const QString key = fixture.keyFile();
    const QStringList tls{QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"), key};
    const TestAuthority authority(dir);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const CertificateFiles expired =
        authority.issue(QStringLiteral("expired"), {QStringLiteral("127.0.0.1")}, now.addDays(-20),
                        now.addDays(-1));
    const QString openKey = QDir(dir).filePath(QStringLiteral("open.key"));
    // The copy still belongs to the good certificate, so with mode 0604 set below the permissions
    // are its only defect.
    QFile::copy(key, openKey);
    QFile::setPermissions(openKey, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    // A complete pair of its own, of which the table uses only the key, next to the fixture's
    // certificate.
    const CertificateFiles other =
        makeSelfSignedCertificate(dir, QStringLiteral("other"), {QStringLiteral("127.0.0.1")});
    // A second server is needed because the first one already runs in clear text. Here TLS is set
    // before the start, and the check must recognise this one as a price server too.
    TestServer tlsServer;
    ASSERT_TRUE(tlsServer.setTls(QStringLiteral("required"), &error)) << error.toStdString();
    ASSERT_TRUE(tlsServer.start(QStringLiteral("sqlite:") + good, {}, &error))
        << error.toStdString();
    const QString tlsServedAddress = QStringLiteral("127.0.0.1:%1").arg(tlsServer.port());

    // spoil receives settings that are right and changes what the row is about. The exit code is 0
    // when there are only ok and warn lines, 1 when an item fails, and 2 in the row whose
    // configuration cannot be read.
    struct Case
    {
        const char *name;
        std::function<void(Settings *)> spoil;
        int exitCode;
        QString line;
    };
    // Some rows repeat the same set-up, since each row looks for a single line of the output. The
    // lambdas capture by reference, so the paths and addresses above must live until the loop has
    // ended.
    const Case cases[] = {
        {"TLS off is worth a warning", [](Settings *) {}, 0,
         QStringLiteral("warn  TLS off: prices and log-ins cross the network in clear text")},
        {"TLS with a good certificate", [&](Settings *s) { s->extra = tls; }, 0,
         QStringLiteral("ok    TLS required: certificate %1: %2, names localhost, 127.0.0.1, "
                        "expires ")
             .arg(cert, fixture.certificateFingerprint())},
        {"TLS key line", [&](Settings *s) { s->extra = tls; }, 0,
         QStringLiteral("ok    TLS key %1: mode 0600, owner ").arg(key)},
        {"an expired certificate",
         [&](Settings *s) {
             // Certificate and key come from the same issue call, so they match and the row cannot
             // fail for a foreign key.
             s->extra = {QStringLiteral("--tls-cert"), expired.certificate,
                         QStringLiteral("--tls-key"), expired.key};
         },
         1,
         QStringLiteral("FAIL  TLS required: certificate %1: %2")
             .arg(expired.certificate, expired.fingerprint)},
        {"a key others may read",
         [&](Settings *s) {
             s->extra = {QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"), openKey};
         },
         1, QStringLiteral("FAIL  TLS key %1 has mode 0604: others may read it").arg(openKey)},
        {"the key of another certificate",
         [&](Settings *s) {
             s->extra = {QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"),
                         other.key};
         },
         1,
         QStringLiteral("FAIL  the TLS key %1 does not belong to the certificate %2")
             .arg(other.key, cert)},
        {"listen address served by a TLS price server",
         [&](Settings *s) { s->listen = tlsServedAddress; }, 0,
         QStringLiteral("ok    listen address %1 is served by a running price server")
             .arg(tlsServedAddress)},
        {"all is well", [](Settings *) {}, 0,
         QStringLiteral("ok    catalogue sqlite:%1 opens read-only: 50 products, search index "
                        "present")
             .arg(good)},
        {"users file line", [](Settings *) {}, 0, QStringLiteral("ok    users file ")},
        {"the verdict", [](Settings *) {}, 0, QStringLiteral("all is well")},
        {"from a configuration file",
         [&](Settings *s) {
             // With the three settings emptied, the command is just check --config and the file,
             // so catalogue, users file and listen address can come only from there.
             s->catalogue.clear();
             s->users.clear();
             s->listen.clear();
             s->extra = {QStringLiteral("--config"), ini};
         },
         0, QStringLiteral("ok    configuration %1 read").arg(ini)},
        {"the statement policy by default", [](Settings *) {}, 0,
         QStringLiteral("ok    configuration: from the command line (statements: lookup)")},
        {"the statement policy given",
         [](Settings *s) {
             // The rest of the command line is as in the row before, which passes no --statements
             // and expects "lookup".
             s->extra = {QStringLiteral("--statements"), QStringLiteral("read-only")};
         },
         0, QStringLiteral("ok    configuration: from the command line (statements: read-only)")},
        {"unreadable configuration",
         [&](Settings *s) {
             s->extra = {QStringLiteral("--config"), dir + QStringLiteral("/none.ini")};
         },
         2, QStringLiteral("FAIL  configuration: --config: cannot read")},
        {"no catalogue file",
         [&](Settings *s) {
             // x.db is never made. The expected "no such file" also shows that a missing catalogue
             // is reported, where a plain sqlite3_open would create an empty one.
             s->catalogue = QStringLiteral("sqlite:") + dir + QStringLiteral("/x.db");
         },
         1, QStringLiteral("FAIL  catalogue sqlite:%1/x.db: no such file").arg(dir)},
        {"not a database", [&](Settings *s) { s->catalogue = QStringLiteral("sqlite:") + notDb; },
         1,
         QStringLiteral("FAIL  catalogue sqlite:%1 cannot be read: file is not a database")
             .arg(notDb)},
        {"the first layout of the search index",
         [&](Settings *s) { s->catalogue = QStringLiteral("sqlite:") + positional; }, 0,
         QStringLiteral("ok    catalogue sqlite:%1 opens read-only: 1 products, search index "
                        "present (the earlier, larger layout; an import with --replace writes "
                        "the smaller one)")
             .arg(positional)},
        {"the token layout of the search index",
         [&](Settings *s) { s->catalogue = QStringLiteral("sqlite:") + token; }, 0,
         QStringLiteral("ok    catalogue sqlite:%1 opens read-only: 1 products, search index "
                        "present (the earlier, larger layout; an import with --replace writes "
                        "the smaller one)")
             .arg(token)},
        {"no search index", [&](Settings *s) { s->catalogue = QStringLiteral("sqlite:") + old; }, 1,
         QStringLiteral("FAIL  catalogue sqlite:%1 opens read-only, 1 products, but has no "
                        "search index")
             .arg(old)},
        {"users file readable by others", [&](Settings *s) { s->users = openUsers; }, 1,
         QStringLiteral("FAIL  users file %1 has mode 0604: others may read or change it")
             .arg(openUsers)},
        {"users file without users", [&](Settings *s) { s->users = emptyUsers; }, 1,
         QStringLiteral("FAIL  users file %1 holds no user").arg(emptyUsers)},
        {"no users file", [&](Settings *s) { s->users = dir + QStringLiteral("/none"); }, 1,
         QStringLiteral("FAIL  cannot read users file %1/none").arg(dir)},
        {"listen address free", [](Settings *s) { s->listen = QStringLiteral("127.0.0.1:0"); }, 0,
         QStringLiteral("ok    listen address 127.0.0.1:0: a free port is chosen at start")},
        {"listen address held by another program", [&](Settings *s) { s->listen = silentAddress; },
         1,
         QStringLiteral("FAIL  listen address %1 is in use by a program that is not a price "
                        "server")
             .arg(silentAddress)},
        {"listen address served by a price server", [&](Settings *s) { s->listen = servedAddress; },
         0,
         QStringLiteral("ok    listen address %1 is served by a running price server")
             .arg(servedAddress)},
    };
    const auto stats_ = [](const QString &path) {
        // The path is captured by value, because the parameter is gone by the time the row runs.
        // The returned lambda fits the spoil field of a row.
        return [path](Settings *s) { s->extra = {QStringLiteral("--stats"), path}; };
    };
    const auto status = [](const QString &where) {
        return [where](Settings *s) { s->extra = {QStringLiteral("--status"), where}; };
    };
    // The same row type, for statistics and status page. The rows that start out "off" change
    // nothing, because no default setting names either one.
    const Case monitoringCases[] = {
        {"statistics off", [](Settings *) {}, 0,
         QStringLiteral("ok    statistics: off (no stats= setting)")},
        {"statistics file to be made", stats_(QDir(dir).filePath(QStringLiteral("new.db"))), 0,
         QStringLiteral("ok    statistics file %1 is made at start (the folder is writable by ")
             .arg(QDir(dir).filePath(QStringLiteral("new.db")))},
        {"statistics file in use", stats_(stats), 0,
         QStringLiteral("ok    statistics file %1 is writable by ").arg(stats)},
        {"statistics in the catalogue", stats_(good), 1,
         QStringLiteral("FAIL  statistics file %1 is not a statistics file (it holds other "
                        "tables)")
             .arg(good)},
        {"statistics in a folder that is not there", stats_(noFolder), 1,
         QStringLiteral("FAIL  statistics file %1 cannot be created: there is no folder")
             .arg(noFolder)},
        {"statistics file that is a folder", stats_(lockedFolder), 1,
         QStringLiteral("FAIL  statistics file %1 is not a file").arg(lockedFolder)},
        {"statistics in a folder not writable", stats_(lockedFolder + QStringLiteral("/s.db")),
         root ? 0 : 1,
         root ? QStringLiteral("ok    statistics file %1/s.db is made at start").arg(lockedFolder)
              : QStringLiteral("FAIL  statistics file %1/s.db cannot be written: the folder %1 "
                               "is not writable by ")
                    .arg(lockedFolder)},
        {"status page off", [](Settings *) {}, 0,
         QStringLiteral("ok    status page: off (no status= setting)")},
        {"status page on a free port", status(QStringLiteral("127.0.0.1:%1").arg(freePort)), 0,
         QStringLiteral("ok    status page 127.0.0.1:%1: the port is free").arg(freePort)},
        {"status page on any port", status(QStringLiteral("0")), 0,
         QStringLiteral("ok    status page 127.0.0.1:0: a free port is chosen at start")},
        {"status page on a port held by another program", status(silentAddress), 1,
         QStringLiteral("FAIL  status page %1 is in use by a program that is not a price server")
             .arg(silentAddress)},
        {"status page served by a price server", status(servedStatus), 0,
         QStringLiteral("ok    status page %1 is served by a running price server")
             .arg(servedStatus)},
        // The price server's own port answers, but not with its metrics.
        {"status page on the price server's port", status(servedAddress), 1,
         QStringLiteral("FAIL  status page %1 is in use by a program that is not a price server")
             .arg(servedAddress)},
    };
    // Both tables are joined so that one loop applies the same checks to every row.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), std::begin(monitoringCases), std::end(monitoringCases));
    for (const Case &c : all) {
        // Settings are made anew for each row, so what one row spoils cannot reach the next.
        Settings s;
        s.dir = dir;
        // The good values must be in place before spoil runs, since a row may clear or replace
        // them.
        s.catalogue = QStringLiteral("sqlite:") + good;
        s.users = fixture.usersFile();
        c.spoil(&s);
        QStringList args{QStringLiteral("check")};
        // An emptied setting drops the option together with its value. Passing the option with an
        // empty value would be a different case.
        if (!s.catalogue.isEmpty())
            args << QStringLiteral("--catalogue") << s.catalogue;
        if (!s.users.isEmpty())
            args << QStringLiteral("--users") << s.users;
        if (!s.listen.isEmpty())
            args << QStringLiteral("--listen") << s.listen;
        args += s.extra;
        const ToolRun run = runTool(args);
        // EXPECT lets the loop go on, so one run shows every row that fails, each with its full
        // output.
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ":\n" << run.output.toStdString();
        // Without trimmed, the newline at the end would give an empty last entry, which the check
        // of the line format below would reject.
        const QStringList lines = run.output.trimmed().split(u'\n');
        // Only the beginning of a line is compared, because many lines end in something that
        // varies, such as an expiry date, an owner or the name of the current user.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const QString &line) { return line.startsWith(c.line); }))
            << c.name << ": no line \"" << c.line.toStdString() << "\" in\n"
            << run.output.toStdString();
        // Every line is a verdict and an item, or the closing sentence.
        for (const QString &line : lines)
            EXPECT_TRUE(line.startsWith(QLatin1String("ok    ")) ||
                        line.startsWith(QLatin1String("warn  ")) ||
                        line.startsWith(QLatin1String("FAIL  ")) ||
                        line == QLatin1String("all is well") ||
                        line.endsWith(QLatin1String(" found")))
                << c.name << ": " << line.toStdString();
    }
    // The probe of the running server tried no log-in.
    EXPECT_FALSE(fixture.log().contains(QStringLiteral("login-refused")))
        << fixture.log().toStdString();
}

TEST(SetupCheck, PostgresReachabilityAndTheRolesRights)
{
    // Stands ahead of the lines that connect to the test cluster, so without one the test ends
    // before it touches a database.
    SKIP_WITHOUT_POSTGRES(Backend::Postgres);
    TestServer fixture;
    PgScratch scratch(postgresTestConninfo());
    // One product, which is the count expected in the row "counts and index".
    writePostgresCatalogue(scratch.conninfo(),
                           {{QStringLiteral("8690000000001"), QStringLiteral("Süt"),
                             QStringLiteral("12.50"), std::nullopt}});
    // Unlike in the first test, catalogue here is the complete value of --catalogue, with the
    // prefix postgresql: included.
    struct Case
    {
        const char *name;
        QString catalogue;
        int exitCode;
        QString line;
    };
    // The first three rows run the same command and look for different parts of its output. The
    // third shows that surplus rights bring a warning but leave the exit code at 0.
    const Case cases[] = {
        {"reachable", scratch.spec(), 0,
         QStringLiteral("ok    catalogue %1 (PostgreSQL ").arg(scratch.spec())},
        {"counts and index", scratch.spec(), 0,
         QStringLiteral("the primary): 1 products, search index present")},
        // The test role owns the table: it works, with a warning.
        {"more rights than SELECT", scratch.spec(), 0,
         QStringLiteral("warn  postgresql role etikon may read urunler but has more rights than "
                        "it needs (owner of urunler, INSERT, UPDATE, DELETE, TRUNCATE)")},
        {"unreachable",
         QStringLiteral("postgresql:host=127.0.0.1 port=1 dbname=etikon connect_timeout=2"), 1,
         QStringLiteral("FAIL  catalogue postgresql:host=127.0.0.1 port=1 dbname=etikon "
                        "connect_timeout=2 is not reachable: ")},
        {"password in the CONNINFO",
         QStringLiteral("postgresql:host=127.0.0.1 dbname=etikon password=geheim"), 1,
         QStringLiteral("FAIL  --catalogue: the PostgreSQL connection string holds a password")},
    };
    for (const Case &c : cases) {
        const ToolRun run = runTool({QStringLiteral("check"), QStringLiteral("--catalogue"),
                                     c.catalogue, QStringLiteral("--users"), fixture.usersFile(),
                                     QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ":\n" << run.output.toStdString();
        // Searched for anywhere, as the text of the row "counts and index" starts in the middle of
        // the catalogue line, behind the server's version.
        EXPECT_TRUE(run.output.contains(c.line))
            << c.name << ": no \"" << c.line.toStdString() << "\" in\n"
            << run.output.toStdString();
        // Only the last row passes a password, and its refusal must not repeat it. The expected
        // line says that there is one without quoting it.
        EXPECT_FALSE(run.output.contains(QStringLiteral("geheim"))) << c.name;
    }
    // A table the role cannot read fails the check.
    scratch.exec(QStringLiteral("DROP TABLE urunler"));
    // Run after the loop, because the rows above need the table. The database still answers, so
    // this failure is about the missing table and not about the connection.
    const ToolRun none = runTool({QStringLiteral("check"), QStringLiteral("--catalogue"),
                                  scratch.spec(), QStringLiteral("--users"), fixture.usersFile(),
                                  QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
    EXPECT_EQ(none.exitCode, 1) << none.output.toStdString();
    EXPECT_TRUE(none.output.contains(QStringLiteral("sees no table urunler")))
        << none.output.toStdString();
}

}  // namespace
