// The statistics file and the report command against a real etikon-server:
// bad options and files refused (a table of command lines with the exit code
// and sentence each must give), a stats file that another program locks or
// that is full (serving goes on, rows are dropped and counted), old rows
// pruned at start and today's rows counted into the page, a stats file
// deleted or replaced while serving (a table of what is done to it: the
// writer goes on in a fresh file and loses nothing), and the report's
// --since, --section and refusals.

#include "MonitoringHelpers.h"
#include "RawClient.h"
#include "TestServer.h"
#include "monitoring/LookupStats.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

using namespace etikon::test;

namespace {

// The tests run the real server binary as a child process and judge it from outside: by its exit
// code and messages, its log, its /metrics page, the SQLite file it writes and the tables its
// report command prints. The fixture gives every test a folder of its own with a one-product
// catalogue, so any other barcode counts as a miss. Rows reach the statistics file some time after
// the lookup is answered, so a test that has sent lookups first polls until rows written plus rows
// dropped reach the number sent, and only then compares counters or opens the file. Tests of
// pruning and of the report start from a file filled by hand with rows of known age.
constexpr qint64 kDayMs = 24 * 3600 * 1000;

// A metric's value from /metrics, or -1.
double metric(quint16 port, const QString &sample)
{
    // The sample is the whole text before the value, labels included, as in
    // etikon_lookups_total{result="not_found"}.
    const HttpReply reply = httpGet(port, QStringLiteral("/metrics"));
    for (const QByteArray &line : reply.body.split('\n'))
        if (line.startsWith(sample.toUtf8() + ' '))
            return line.mid(sample.toUtf8().size() + 1).toDouble();
    // No counter goes below zero, so -1 tells a missing sample from one that stands at 0.
    return -1;
}

// Polls /metrics until written + dropped rows reach `rows` (at most 15 s).
bool waitForStatsRows(quint16 port, double rows, double *written, double *dropped)
{
    // 150 rounds with a pause of 100 ms make the 15 s; the time of the two requests in each round
    // comes on top.
    for (int i = 0; i < 150; ++i) {
        *written = metric(port, QStringLiteral("etikon_stats_rows_written_total"));
        *dropped = metric(port, QStringLiteral("etikon_stats_rows_dropped_total"));
        // The test is "at least", so a row counted twice also ends the wait; callers that need an
        // exact account compare the sum again afterwards. If neither sample is on the page the sum
        // is -2 and the wait runs out. The two outputs keep the last reading in either case.
        if (*written + *dropped >= rows)
            return true;
        QThread::msleep(100);
    }
    return false;
}

// Fixture of the tests below. GoogleTest makes a new object for each test, so no file, server or
// counter is carried from one test to the next. The paths are set in SetUp; nothing creates the
// statistics file there, so a test either lets the server make it or fills it first with
// writeStatsFile.
class StatsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test works on paths in
        // a folder that was never made.
        ASSERT_TRUE(m_dir.isValid());
        m_catalogue = m_dir.filePath(QStringLiteral("catalogue.db"));
        m_stats = m_dir.filePath(QStringLiteral("stats.db"));
        // The only product. A lookup of 8690504012345 answers one row and a lookup of anything
        // else none, which is how the tests choose between a hit and a miss.
        writeSqliteCatalogue(m_catalogue,
                             {{QStringLiteral("8690504012345"), QStringLiteral("Süt 1 L"),
                               QStringLiteral("12.5"), std::nullopt}});
    }

    // Runs `etikon-server serve` with the catalogue, the users file and ARGS,
    // expecting it to refuse at once.
    ProcessResult serveRefused(const QStringList &args)
    {
        // Waits for the process to end, so it suits only command lines the server turns down. The
        // case's arguments come after the valid ones, so what is refused is the case's own part.
        // m_server is not started here and only lends its users file; port 0 lets the system
        // choose a free port.
        return runProcess(TestServer::serverBinary(),
                          QStringList{QStringLiteral("serve"), QStringLiteral("--catalogue"),
                                      QStringLiteral("sqlite:") + m_catalogue,
                                      QStringLiteral("--users"), m_server.usersFile(),
                                      QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")} +
                              args,
                          20000);
    }

    // Members are destroyed in reverse order, so the server object goes before the folder that
    // holds its catalogue and statistics file. Keep the folder declared first.
    QTemporaryDir m_dir;
    QString m_catalogue;
    QString m_stats;
    TestServer m_server;
};

TEST_F(StatsTest, BadOptionsAndFilesAreRefusedWithOneSentence)
{
    // One command line and its refusal. The message is looked for anywhere in standard error, so a
    // case may give just the telling part of the sentence. In this table exit code 2 goes with a
    // bad option or value and 1 with a file that cannot be used.
    struct Case
    {
        const char *name;
        QStringList args;
        int exitCode;
        const char *message;
    };
    const QString catalogue = m_catalogue;
    const QString badIni = m_dir.filePath(QStringLiteral("remote.ini"));
    {
        // The block ends the life of the QFile, which flushes and closes it before a server
        // process reads the INI file.
        QFile file(badIni);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[server]\nstatus=0.0.0.0:0\n");
    }
    // The flag in the INI file is true or false.
    const auto iniWith = [&](const char *name, const QByteArray &content) {
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns
        // the path. The file is closed when the lambda returns, so its content is on disk before
        // the path is used.
        const QString path = m_dir.filePath(QLatin1String(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    };
    // The key is present but false: the address must be refused just as if the key were not there.
    // A reader that looked only for the key's presence would let this case through.
    const QString remoteFalse =
        iniWith("remote-false.ini", "[server]\nstatus=0.0.0.0:0\nstatus_allow_remote=false\n");
    const QString remoteMaybe =
        iniWith("remote-maybe.ini", "[server]\nstatus_allow_remote=maybe\n");
    // The cases are independent of each other and none leaves a server running. In those that name
    // x.db the fault lies in another option, so they must end with code 2, the code for options,
    // and not with the 1 of a file problem.
    const std::vector<Case> cases = {
        {"status on every address",
         {"--status", "0.0.0.0:0"},
         2,
         "--status: 0.0.0.0 is not a loopback address"},
        {"allow-remote flag set to false in the INI file",
         {"--config", remoteFalse},
         2,
         "is not a loopback address"},
        {"a flag takes no value on the command line",
         {"--status", "0.0.0.0:0", "--status-allow-remote=true"},
         2,
         "Unexpected value after '--status-allow-remote'"},
        {"status not an address",
         {"--status", "abc"},
         2,
         "--status: \"abc\" is not PORT or ADDRESS:PORT"},
        {"status port too large", {"--status", "70000"}, 2, "is not PORT or ADDRESS:PORT"},
        {"stats days zero",
         {"--stats", "x.db", "--stats-days", "0"},
         2,
         "--stats-days: \"0\" is not a whole number from 1 to 36500"},
        {"stats max mb not a number",
         {"--stats", "x.db", "--stats-max-mb", "lots"},
         2,
         "--stats-max-mb: \"lots\" is not a whole number"},
        {"stats without a value", {"--stats"}, 2, "--stats needs a value"},
        {"flag with a bad value",
         {"--config", remoteMaybe},
         2,
         "--status-allow-remote: \"maybe\" is not true or false"},
        {"status elsewhere from the INI file",
         {"--config", badIni},
         2,
         "--status: 0.0.0.0 is not a loopback address"},
        {"stats is the catalogue",
         {"--stats", catalogue},
         1,
         "it is not a statistics file (it holds other tables)"},
        {"stats in a missing directory",
         {"--stats", "/nonexistent-dir/stats.db"},
         1,
         "cannot use statistics file /nonexistent-dir/stats.db"},
    };
    for (const Case &c : cases) {
        const ProcessResult r = serveRefused(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err.toStdString();
        EXPECT_TRUE(QString::fromUtf8(r.err).contains(QLatin1String(c.message)))
            << c.name << ": " << r.err.toStdString();
    }
    // The catalogue was not touched by the refusal.
    sqlite3 *db = nullptr;
    // Opened read-only, so the check cannot itself change or create the file. A statistics file
    // holds its rows in a table named lookups; had the server set up its schema before looking at
    // what the file was, that table would now be in the catalogue.
    ASSERT_EQ(sqlite3_open_v2(m_catalogue.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name = 'lookups'", -1, &stmt,
                       nullptr);
    // A count gives one row even when nothing matches, so a missing table shows as the value 0 and
    // not as a missing row.
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST_F(StatsTest, StatusElsewhereNeedsTheFlagAndThenListens)
{
    // The flag on the command line, and as a key of the INI file.
    const QString ini = m_dir.filePath(QStringLiteral("server.ini"));
    {
        QFile file(ini);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[server]\nstatus=0.0.0.0:0\nstatus_allow_remote=true\n");
    }
    // Both ways of giving the flag must lead to the same result. Port 0 leaves the choice of port
    // to the system, so the log is matched only up to the colon and the real port is asked from
    // statusPort.
    const std::vector<std::pair<const char *, QStringList>> cases = {
        {"command line", {"--status", "0.0.0.0:0", "--status-allow-remote"}},
        {"INI file", {"--config", ini}},
    };
    for (const auto &[name, args] : cases) {
        QString error;
        ASSERT_TRUE(m_server.start(m_catalogue, args, &error)) << name << ": " << error;
        EXPECT_TRUE(m_server.log().contains(QStringLiteral("status page on http://0.0.0.0:")))
            << name << ": " << events(m_server);
        const quint16 port = statusPort(m_server);
        ASSERT_NE(port, 0) << name;
        // Reached here over loopback only.
        EXPECT_EQ(httpGet(port, QStringLiteral("/metrics")).status, 200) << name;
        // The next case starts the same m_server object again, so this run has to end first.
        m_server.stop();
    }
}

TEST_F(StatsTest, LockedStatsFileDropsRowsAndServingGoesOn)
{
    QString error;
    ASSERT_TRUE(m_server.start(
        m_catalogue,
        {QStringLiteral("--stats"), m_stats, QStringLiteral("--status"), QStringLiteral("0")},
        &error))
        << error;
    const quint16 port = statusPort(m_server);
    ASSERT_NE(port, 0) << events(m_server);

    // Another program holds the file's write lock.
    sqlite3 *holder = nullptr;
    // BEGIN IMMEDIATE takes SQLite's write lock at once and holds it until the transaction ends. A
    // plain BEGIN would lock nothing before its first statement, and the server could go on
    // writing.
    ASSERT_EQ(sqlite3_open(m_stats.toUtf8().constData(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    RawClient terminal(QHostAddress(QStringLiteral("127.0.0.31")));
    ASSERT_TRUE(terminal.logIn(m_server.port(), m_server.user(), m_server.password(), &error))
        << error.toStdString();
    constexpr int kLocked = 3000;
    qint64 slowest = 0;
    QElapsedTimer span;
    span.start();
    // Lookups go on for some five write attempts of the blocked writer.
    int sent = 0;
    // The loop ends only when both limits are met: at least 3000 lookups and at least 5 s. On a
    // quick machine the time decides, on a slow one the number.
    while (sent < kLocked || span.elapsed() < 5000) {
        QElapsedTimer t;
        t.start();
        // Every third lookup is a miss: sent 0 asks for 2000000000011 and expects no row, sent 1
        // and 2 ask for the product and expect one, sent 3 is a miss again. Hits and misses both
        // have to be answered while the writer is blocked.
        ASSERT_EQ(terminal.lookUp(sent % 3 ? QStringLiteral("8690504012345")
                                           : QStringLiteral("2000000000011")),
                  sent % 3 ? 1 : 0)
            << "lookup " << sent;
        slowest = std::max(slowest, t.elapsed());
        ++sent;
        // An upper bound, so that very fast lookups cannot make the loop run on without end.
        ASSERT_LT(sent, 1000000);
    }
    // The writer waits 1 s for the lock before it drops a batch; a lookup
    // waiting for the writer would take as long.
    EXPECT_LT(slowest, 900) << "a lookup waited for the statistics writer";
    ASSERT_TRUE(m_server.waitForLog(
        QRegularExpression(QStringLiteral("statistics: dropped \\d+ lookups, not written to .*"
                                          "database is locked")),
        10000))
        << events(m_server);

    // Ending the transaction releases the lock. The 100 lookups that follow are therefore sent
    // when the writer can write again, which is why at least that many rows are expected in the
    // file.
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    // Both counters advance, so sent stays the total over the locked and the unlocked part and can
    // be compared with the server's own counts below.
    for (int i = 0; i < 100; ++i, ++sent)
        ASSERT_EQ(terminal.lookUp(QStringLiteral("8690504012345")), 1);
    double written = 0;
    double dropped = 0;
    ASSERT_TRUE(waitForStatsRows(port, sent, &written, &dropped));
    // Each lookup must end up in exactly one of the two counters. The wait above accepts a larger
    // sum, so equality is checked here to catch a row counted as both written and dropped.
    EXPECT_EQ(written + dropped, sent);
    EXPECT_GT(dropped, 0);
    EXPECT_GE(written, 100) << "rows after the lock was released are written";
    EXPECT_TRUE(m_server.waitForLog(
        QRegularExpression(QStringLiteral("statistics: writing to .* again")), 5000))
        << events(m_server);
    // Rate-limited: one line for the whole time, not one per batch.
    EXPECT_EQ(m_server.log().count(QStringLiteral("statistics: dropped")), 1) << events(m_server);

    // The server is stopped before the report reads the file, so no row can be added between the
    // counter and the comparison.
    m_server.stop();
    ASSERT_TRUE(m_server.exitedCleanly());
    const ProcessResult csv =
        runReport(m_stats, {QStringLiteral("--format=csv"), QStringLiteral("--section=summary")});
    ASSERT_EQ(csv.exitCode, 0) << csv.err.toStdString();
    const auto blocks = parseCsvBlocks(QString::fromUtf8(csv.out), u';');
    ASSERT_EQ(blocks.size(), 1);
    // Row 0 of the block is the header and the first cell of row 1 the number of lookups. This
    // ties the metric to the file: what the server counted as written is what a reader finds. The
    // value() calls give an empty text if a cell is missing, so the check fails without an index
    // out of range.
    EXPECT_EQ(blocks[0].value(1).value(0).toDouble(), written);
}

TEST_F(StatsTest, FullStatsFileDropsRowsAndServingGoesOn)
{
    QString error;
    ASSERT_TRUE(
        m_server.start(m_catalogue,
                       {QStringLiteral("--stats"), m_stats, QStringLiteral("--stats-max-mb"),
                        QStringLiteral("1"), QStringLiteral("--status"), QStringLiteral("0")},
                       &error))
        << error;
    const quint16 port = statusPort(m_server);
    ASSERT_NE(port, 0) << events(m_server);
    RawClient terminal(QHostAddress(QStringLiteral("127.0.0.32")));
    ASSERT_TRUE(terminal.logIn(m_server.port(), m_server.user(), m_server.password(), &error))
        << error.toStdString();
    // Long barcodes (as long as the file keeps them) fill a megabyte fast.
    constexpr int kSent = 10000;
    for (int i = 0; i < kSent; ++i) {
        // Ten digits with leading zeros and 118 sevens make 128 characters, different for each
        // lookup: i = 42 gives 0000000042 and then the sevens. 10000 of them are 1,280,000 bytes
        // of barcode alone, more than the 1,048,576 bytes the file may take, so some rows have to
        // be dropped.
        const QString barcode =
            QStringLiteral("%1").arg(i, 10, 10, QLatin1Char('0')) + QString(118, u'7');
        ASSERT_EQ(terminal.lookUp(barcode), 0) << "lookup " << i;
    }
    double written = 0;
    double dropped = 0;
    ASSERT_TRUE(waitForStatsRows(port, kSent, &written, &dropped));
    EXPECT_EQ(written + dropped, kSent);
    EXPECT_GT(dropped, 0) << "the file took all rows";
    EXPECT_GT(written, 0);
    // The text is SQLite's own message for a database that has reached its size limit, so it shows
    // that the rows were lost for that reason and not, say, because of a lock.
    EXPECT_TRUE(m_server.log().contains(QStringLiteral("database or disk is full")))
        << events(m_server);
    // Serving goes on.
    EXPECT_EQ(terminal.lookUp(QStringLiteral("8690504012345")), 1);
    m_server.stop();
    EXPECT_TRUE(m_server.exitedCleanly());
    // The limit is 1 MB with 64 KB of leeway, 1,114,112 bytes. Only the main database file is
    // measured, after the server has ended.
    EXPECT_LE(QFileInfo(m_stats).size(), 1024 * 1024 + 65536);
}

// Writes a statistics file with rows of the given ages (days before now; 0 is
// today) for the barcodes given.
void writeStatsFile(const QString &path, const QList<std::pair<qint64, QString>> &rows)
{
    // Works without a server, so it must run before the server opens the path. A failed ASSERT in
    // here ends this function only; the test is marked as failed and its body continues.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    QString error;
    // The table is made by the server's own code, so the file is one that the server and the
    // report accept.
    ASSERT_TRUE(etikon::server::LookupStats::createSchema(db, &error)) << error.toStdString();
    sqlite3_stmt *insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO lookups VALUES (?, '10.0.0.9', ?, 0, NULL, 400)",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    // The clock is read once, so the ages of the rows are measured from the same moment. For
    // today's rows, at 0.4 s after midnight now - 1000 would fall on yesterday, and the start of
    // the day is taken instead; at noon the row is one second old.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 startOfToday = QDate::currentDate().startOfDay().toMSecsSinceEpoch();
    for (const auto &[days, barcode] : rows) {
        // Today's rows at least at midnight, so that they stay today's.
        const qint64 time = days == 0 ? std::max(startOfToday, now - 1000) : now - days * kDayMs;
        const QByteArray b = barcode.toUtf8();
        sqlite3_bind_int64(insert, 1, time);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes, since b lives only for
        // this turn of the loop.
        sqlite3_bind_text(insert, 2, b.constData(), int(b.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        // A statement that has been stepped must be reset before new values can be bound to it for
        // the next row.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
}

TEST_F(StatsTest, OldRowsArePrunedAndTodaysCountOnThePage)
{
    // With --stats-days 30 just the first row is too old. The second stays in the file but not on
    // the page, and the two equal ones of today must be shown as a single barcode with a count of
    // 2.
    writeStatsFile(m_stats, {{100, QStringLiteral("OLD-100-DAYS")},
                             {10, QStringLiteral("TEN-DAYS-AGO")},
                             {0, QStringLiteral("TODAY-MISSING")},
                             {0, QStringLiteral("TODAY-MISSING")}});
    QString error;
    ASSERT_TRUE(
        m_server.start(m_catalogue,
                       {QStringLiteral("--stats"), m_stats, QStringLiteral("--stats-days"),
                        QStringLiteral("30"), QStringLiteral("--status"), QStringLiteral("0")},
                       &error))
        << error;
    EXPECT_TRUE(
        m_server.log().contains(QStringLiteral("statistics: deleted 1 lookups older than 30 days")))
        << events(m_server);
    const quint16 port = statusPort(m_server);
    ASSERT_NE(port, 0);
    const HttpReply page = httpGet(port, QStringLiteral("/"));
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(page.body.contains("<td class=\"code\">TODAY-MISSING</td><td class=\"n\">2</td>"))
        << page.body.toStdString();
    EXPECT_FALSE(page.body.contains("TEN-DAYS-AGO")) << "only today's misses are listed";
    // Counters are this run's: nothing was looked up yet.
    EXPECT_EQ(metric(port, QStringLiteral("etikon_lookups_total{result=\"not_found\"}")), 0);
    m_server.stop();

    // The order of the expected barcodes counts: TODAY-MISSING with two misses stands before
    // TEN-DAYS-AGO with one. The row of 100 days ago appears in no case, not even for the whole
    // file, because the server deleted it.
    struct Case
    {
        const char *name;
        QStringList args;
        QStringList barcodes;  // the not-found block, in order
    };
    const QString today = QDate::currentDate().toString(Qt::ISODate);
    const QString twoWeeks = QDate::currentDate().addDays(-14).toString(Qt::ISODate);
    // The day given to --since is itself included, or today's rows would be gone from the third
    // case. A day in the future is no error: the report succeeds with a header and no rows, so
    // there is still one block.
    const std::vector<Case> cases = {
        {"whole file", {}, {"TODAY-MISSING", "TEN-DAYS-AGO"}},
        {"since two weeks ago", {"--since", twoWeeks}, {"TODAY-MISSING", "TEN-DAYS-AGO"}},
        {"since today", {"--since", today}, {"TODAY-MISSING"}},
        {"since tomorrow", {"--since", QDate::currentDate().addDays(1).toString(Qt::ISODate)}, {}},
    };
    for (const Case &c : cases) {
        const ProcessResult r =
            runReport(m_stats, c.args + QStringList{"--format", "csv", "--section", "not-found"});
        ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err.toStdString();
        const auto blocks = parseCsvBlocks(QString::fromUtf8(r.out), u';');
        ASSERT_EQ(blocks.size(), 1) << c.name;
        QStringList barcodes;
        // The first row is the header and is skipped. spreadsheetText is applied to the cell
        // because the CSV may wrap or mark a barcode for spreadsheets, while the table above holds
        // the bare ones.
        for (const QStringList &row : blocks[0].mid(1))
            barcodes.append(spreadsheetText(row.value(0)));
        EXPECT_EQ(barcodes, c.barcodes) << c.name << ": " << r.out.toStdString();
    }
}

TEST_F(StatsTest, ReportRefusesBadArgumentsAndFiles)
{
    writeStatsFile(m_stats, {{0, QStringLiteral("=HYPERLINK(\"x\")")}});
    struct Case
    {
        const char *name;
        QStringList args;
        int exitCode;
        const char *message;
    };
    // The arguments start with the report command itself, since the binary is run directly and not
    // through runReport. Again 2 stands for arguments and 1 for files and folders. The folder that
    // cannot be made lies below the catalogue, a plain file, so making it fails whatever rights
    // the test runs with.
    const std::vector<Case> cases = {
        {"no stats", {"report"}, 2, "--stats is missing"},
        {"unknown option", {"report", "--stats", m_stats, "--top", "3"}, 2, "unknown option --top"},
        {"bad date",
         {"report", "--stats", m_stats, "--since", "2024-13-01"},
         2,
         "--since: \"2024-13-01\" is not a date (YYYY-MM-DD)"},
        {"bad format",
         {"report", "--stats", m_stats, "--format", "xml"},
         2,
         "--format: \"xml\" is not text, csv or xlsx"},
        {"csv of several tables to standard output",
         {"report", "--stats", m_stats, "--format", "csv"},
         2,
         "--format csv writes one table: give --section (summary, not-found, terminals, hours), "
         "or --output-dir DIR for a file per table"},
        {"csv of two sections",
         {"report", "--stats", m_stats, "--format", "csv", "--section", "summary", "--section",
          "hours"},
         2,
         "--format csv writes one table"},
        {"xlsx to standard output",
         {"report", "--stats", m_stats, "--format", "xlsx"},
         2,
         "--format xlsx needs --output FILE.xlsx"},
        {"a folder of text",
         {"report", "--stats", m_stats, "--output-dir", m_dir.filePath("out")},
         2,
         "--output-dir is for --format csv (a file per table)"},
        {"a file and a folder",
         {"report", "--stats", m_stats, "--format", "csv", "--output", m_dir.filePath("a.csv"),
          "--output-dir", m_dir.filePath("out")},
         2,
         "--output and --output-dir cannot go together"},
        {"an output folder that cannot be made",
         {"report", "--stats", m_stats, "--format", "csv", "--output-dir",
          m_catalogue + QStringLiteral("/out")},
         1,
         "cannot make the folder"},
        {"bad section",
         {"report", "--stats", m_stats, "--section", "all"},
         2,
         "--section: \"all\" is not one of"},
        {"missing file",
         {"report", "--stats", m_dir.filePath("none.db")},
         1,
         "cannot read statistics file"},
        {"the catalogue",
         {"report", "--stats", m_catalogue},
         1,
         "it is not a statistics file made by serve --stats"},
    };
    for (const Case &c : cases) {
        const ProcessResult r = runProcess(TestServer::serverBinary(), c.args, 20000);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err.toStdString();
        EXPECT_TRUE(QString::fromUtf8(r.err).contains(QLatin1String(c.message)))
            << c.name << ": " << r.err.toStdString();
    }
    // A barcode a spreadsheet would run as a formula is written as text.
    const ProcessResult csv = runReport(m_stats, {"--format", "csv", "--section", "not-found"});
    ASSERT_EQ(csv.exitCode, 0);
    const auto blocks = parseCsvBlocks(QString::fromUtf8(csv.out), u';');
    // The header and one row. The ASSERT comes before the indexing below, which would go out of
    // range on an empty table.
    ASSERT_EQ(blocks.value(0).size(), 2) << csv.out.toStdString();
    EXPECT_EQ(blocks[0][1][0], QStringLiteral("'=HYPERLINK(\"x\")"));
}

// The rows of a statistics file, or -1 when it cannot be read as one.
qint64 rowsIn(const QString &path)
{
    // The file is opened read-only and without the flag to create it. A missing file then gives
    // -1, and no empty database appears at the path the server is watching, which would spoil the
    // test.
    sqlite3 *db = nullptr;
    qint64 rows = -1;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM lookups", -1, &stmt, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            rows = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    // Closed outside the if, since SQLite normally hands out a handle even when opening fails, and
    // that handle has to be released too.
    sqlite3_close(db);
    return rows;
}

TEST_F(StatsTest, DeletedOrReplacedStatsFileIsStartedAfreshLosingNothing)
{
    QString error;
    ASSERT_TRUE(m_server.start(
        m_catalogue,
        {QStringLiteral("--stats"), m_stats, QStringLiteral("--status"), QStringLiteral("0")},
        &error))
        << error;
    const quint16 port = statusPort(m_server);
    ASSERT_NE(port, 0) << events(m_server);
    RawClient terminal(QHostAddress(QStringLiteral("127.0.0.33")));
    ASSERT_TRUE(terminal.logIn(m_server.port(), m_server.user(), m_server.password(), &error))
        << error.toStdString();
    int sent = 0;
    // Adds to the running total, which is compared with the counters of the whole server run and
    // so is never set back between the cases.
    const auto lookUp = [&](int n) {
        for (int i = 0; i < n; ++i, ++sent)
            ASSERT_EQ(terminal.lookUp(QStringLiteral("8690504012345")), 1) << "lookup " << sent;
    };
    // The first 20 rows are known to be in the file before anything is done to it, so later losses
    // can be blamed on the change of file.
    lookUp(20);
    double written = 0;
    double dropped = 0;
    ASSERT_TRUE(waitForStatsRows(port, sent, &written, &dropped));
    ASSERT_EQ(rowsIn(m_stats), 20);

    // Another statistics file with five rows of its own, and a file that is
    // not one (a copy of the catalogue).
    const QString other = m_dir.filePath(QStringLiteral("other-stats.db"));
    {
        // The recursive query counts i from 1 to 5 and inserts one row for each. The handle is
        // closed before the file is renamed into place, so nothing of it is left in an open
        // connection.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(other.toUtf8().constData(), &db), SQLITE_OK);
        QString why;
        ASSERT_TRUE(etikon::server::LookupStats::createSchema(db, &why)) << why.toStdString();
        ASSERT_EQ(sqlite3_exec(db,
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                               "WHERE i < 5) INSERT INTO lookups SELECT 0, '10.0.0.9', 'x', 1, "
                               "NULL, 1 FROM n",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // Only the path is set here; the case makes the file when its turn comes. It is a copy because
    // a rename would take away the catalogue the server is reading.
    const QString foreign = m_dir.filePath(QStringLiteral("not-stats.db"));
    // The results are ignored on purpose of the loop: any of the three files may be absent, as
    // SQLite keeps the -wal and -shm files only in some states.
    const auto removeStats = [&] {
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(m_stats + QLatin1String(suffix));
    };
    const auto renameOver = [&](const QString &from) {
        // The system's rename replaces the target in one step, so the path at no time lacks a
        // file. QFile::rename would refuse because the target exists.
        return ::rename(from.toUtf8().constData(), m_stats.toUtf8().constData()) == 0;
    };

    // A case is an act on the file and what must be found at the path afterwards. rowsBefore does
    // not count the 30 lookups that follow the act; it has no use where refused is set.
    struct Case
    {
        const char *name;
        std::function<bool()> act;
        qint64 rowsBefore;  // in the file at the path after the act
        bool refused;       // the file there is not a statistics file
    };
    // The order matters, as each case starts from the file the one before left: the second moves
    // away the file begun in the first, and the last deletes the foreign file put there by the
    // fourth.
    const std::vector<Case> cases = {
        {"deleted with its -wal and -shm",
         [&] {
             removeStats();
             return true;
         },
         0, false},
        {"moved away",
         [&] {
             return ::rename(m_stats.toUtf8().constData(),
                             m_dir.filePath(QStringLiteral("moved.db")).toUtf8().constData()) == 0;
         },
         0, false},
        {"replaced by renaming another statistics file over it", [&] { return renameOver(other); },
         5, false},
        {"replaced by a file that is not a statistics file",
         [&] { return QFile::copy(m_catalogue, foreign) && renameOver(foreign); }, -1, true},
        {"that file deleted again",
         [&] {
             removeStats();
             return true;
         },
         0, false},
    };
    double reopened = metric(port, QStringLiteral("etikon_stats_file_reopened_total"));
    EXPECT_EQ(reopened, 0);
    for (const Case &c : cases) {
        // The counters run over the whole life of the server, so a case is judged by the
        // difference. Here dropped still holds the reading from the end of the previous case.
        const double droppedBefore = dropped;
        ASSERT_TRUE(c.act()) << c.name;
        // The lookups come after the act, so these 30 rows meet a writer whose file has been
        // changed under it.
        lookUp(30);
        ASSERT_TRUE(waitForStatsRows(port, sent, &written, &dropped)) << c.name;
        if (c.refused) {
            EXPECT_EQ(dropped - droppedBefore, 30) << c.name;
            EXPECT_TRUE(m_server.waitForLog(
                QRegularExpression(QStringLiteral("statistics: dropped \\d+ lookups, not written "
                                                  "to .*cannot open it again: it is not a "
                                                  "statistics file")),
                5000))
                << c.name << "\n"
                << events(m_server);
        } else {
            EXPECT_EQ(dropped, droppedBefore) << c.name << ": rows were lost";
            // For the file renamed over the old one this is 5 + 30 = 35: its own rows are kept and
            // the new ones added. Where the path was left empty it is 0 + 30.
            EXPECT_EQ(rowsIn(m_stats), c.rowsBefore + 30)
                << c.name << ": the rows since are not in the file at the path";
        }
        const double nowReopened = metric(port, QStringLiteral("etikon_stats_file_reopened_total"));
        // The foreign file is looked at again by the next batch; only a file
        // the writer had open counts as reopened.
        EXPECT_EQ(nowReopened, c.name == cases.back().name ? reopened : reopened + 1) << c.name;
        // Kept for the next case, which again expects one more than this.
        reopened = nowReopened;
    }
    // The same four events as in the reopened counter, one log line for each.
    EXPECT_EQ(
        m_server.log().count(QStringLiteral("was deleted or replaced while the server wrote it")),
        4)
        << events(m_server);
    // The moved file is the one begun afresh in the first case, so it holds that case's 30 rows.
    // The first 20 went with the deleted file, and later rows must not follow the file to its new
    // name.
    EXPECT_EQ(rowsIn(m_dir.filePath(QStringLiteral("moved.db"))), 30)
        << "the rows written before the move stay in the moved file";
    EXPECT_TRUE(m_server.isRunning());
}

// Barcodes that a spreadsheet would misread: as a number, a formula, more
// than one cell, or text shown other than it is.
struct Tricky
{
    // One barcode with its expected form in two outputs. The XLSX report needs no form of its own,
    // because a text cell holds the barcode unchanged.
    const char *name;
    QString barcode;
    QString csvCell;   // the field as a CSV reader gives it
    QString textForm;  // as the text report prints it
};

std::vector<Tricky> trickyBarcodes()
{
    // In CSV, digits alone become a ="..." formula that yields text, which keeps the zeros of
    // 0012345; a barcode that starts like a formula, even after blanks or a tab, gets an
    // apostrophe. A formula further inside, as in 869;=1+1;, needs none. The text form escapes
    // characters that are invisible or change the direction, and doubles a backslash. The EAN-13
    // has to stay first, since the test looks up element 0 twice.
    return {
        {"EAN-13", "8690001000004", "=\"8690001000004\"", "8690001000004"},
        {"leading zeros", "0012345", "=\"0012345\"", "0012345"},
        {"a separator and a formula inside", "869;=1+1;", "869;=1+1;", "869;=1+1;"},
        {"a formula", "=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")",
         "=HYPERLINK(\"http://x\")"},
        {"plus", "+1", "'+1", "+1"},
        {"minus", "-1+2", "'-1+2", "-1+2"},
        {"at", "@SUM(A1)", "'@SUM(A1)", "@SUM(A1)"},
        {"blanks before a formula", "  =1+1", "'  =1+1", "  =1+1"},
        {"a tab first", "\t=1", "'\t=1", "\\x09=1"},
        {"a full-width equals sign", QStringLiteral("\uFF1D1+1"), QStringLiteral("'\uFF1D1+1"),
         QStringLiteral("\uFF1D1+1")},
        {"quotes", "a\"b", "a\"b", "a\"b"},
        {"right-to-left override", QStringLiteral("869\u202E4321"), QStringLiteral("869\u202E4321"),
         "869\\u202e4321"},
        {"zero-width space", QStringLiteral("869\u200B1"), QStringLiteral("869\u200B1"),
         "869\\u200b1"},
        {"a backslash", "86\\9", "86\\9", "86\\\\9"},
        {"Turkish letters", QStringLiteral("ÇĞİÖŞÜçğıöşü"), QStringLiteral("ÇĞİÖŞÜçğıöşü"),
         QStringLiteral("ÇĞİÖŞÜçğıöşü")},
    };
}

TEST_F(StatsTest, ReportOpensInASpreadsheetAsWritten)
{
    const std::vector<Tricky> tricky = trickyBarcodes();
    QList<std::pair<qint64, QString>> rows;
    for (const Tricky &t : tricky)
        rows.append({0, t.barcode});
    rows.append({0, tricky[0].barcode});  // looked up twice: a count of 2
    writeStatsFile(m_stats, rows);

    // ---- CSV, read by Python's csv module in the `;` dialect ----
    const QString dir = m_dir.filePath(QStringLiteral("tables"));
    const ProcessResult r = runReport(m_stats, {"--format", "csv", "--output-dir", dir});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // QDir lists by name, hence the alphabetical order. The comparison is exact, so an extra or
    // temporary file left in the folder would fail it too.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files),
              (QStringList{"hours.csv", "not-found.csv", "summary.csv", "terminals.csv"}));
    QFile file(QDir(dir).filePath(QStringLiteral("not-found.csv")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF")) << "no UTF-8 byte order mark";
    EXPECT_TRUE(
        bytes.startsWith("\xEF\xBB\xBF"
                         "barcode;not_found;first_seen;last_seen;terminals\r\n"))
        << bytes.left(80).toStdString();
    // One line for each barcode and one for the header, 15 + 1 = 16. The barcode looked up twice
    // shares a line, and no barcode here contains a line break that would add to the count.
    EXPECT_EQ(bytes.count("\r\n"), qsizetype(tricky.size()) + 1) << "CRLF line ends";
    EXPECT_EQ(bytes.count('\n'), bytes.count("\r\n")) << "a bare line feed";
    // A reader that shares no code with the report checks the quoting. utf-8-sig removes the byte
    // order mark, which would otherwise stick to the first header cell, and newline='' leaves the
    // line ends to the csv module. The JSON it prints is plain ASCII, so the locale has no
    // influence on the result.
    const ProcessResult read = runProcess(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"),
         QStringLiteral("import csv, json, sys\n"
                        "with open(sys.argv[1], encoding='utf-8-sig', newline='') as f:\n"
                        "    print(json.dumps(list(csv.reader(f, delimiter=';'))))\n"),
         file.fileName()},
        30000);
    ASSERT_EQ(read.exitCode, 0) << read.err.toStdString();
    const QJsonArray table = QJsonDocument::fromJson(read.out).array();
    ASSERT_EQ(table.size(), qsizetype(tricky.size()) + 1) << read.out.toStdString();
    // Rows are found by their first cell, so the test does not depend on the order of equal
    // counts. With the size checked above, finding each barcode also means there are no rows
    // besides them.
    std::map<QString, QJsonArray> byCell;
    for (const QJsonValue &row : table)
        byCell[row.toArray().at(0).toString()] = row.toArray();
    for (const Tricky &t : tricky) {
        ASSERT_TRUE(byCell.count(t.csvCell))
            << t.name << ": no row whose first cell is " << t.csvCell.toStdString() << " in "
            << read.out.toStdString();
        const QJsonArray row = byCell[t.csvCell];
        // The separator in 869;=1+1; would split the row into more cells if the field were not
        // quoted.
        EXPECT_EQ(row.size(), 5) << t.name << ": not five cells";
        EXPECT_EQ(row.at(1).toString(), t.barcode == tricky[0].barcode ? "2" : "1") << t.name;
        EXPECT_TRUE(
            QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"))
                .match(row.at(2).toString())
                .hasMatch())
            << t.name << ": " << row.at(2).toString().toStdString();
    }
    // Numbers with a decimal comma.
    const ProcessResult summary = runReport(m_stats, {"--format", "csv", "--section", "summary"});
    ASSERT_EQ(summary.exitCode, 0) << summary.err.toStdString();
    const auto summaryRows = parseCsvBlocks(QString::fromUtf8(summary.out), u';').value(0);
    ASSERT_EQ(summaryRows.size(), 2) << summary.out.toStdString();
    // Every row in the file is a miss, so the rate is zero.
    EXPECT_EQ(summaryRows[1][4], QStringLiteral("0,0000")) << "the hit rate";
    // Each row holds 400 microseconds, so the median is 0.4 ms, written with three decimals and a
    // comma.
    EXPECT_EQ(summaryRows[1][5], QStringLiteral("0,400")) << "the median in ms";

    // ---- XLSX, read back by openpyxl ----
    const QString xlsx = m_dir.filePath(QStringLiteral("report.xlsx"));
    const ProcessResult x = runReport(m_stats, {"--format", "xlsx", "--output", xlsx});
    ASSERT_EQ(x.exitCode, 0) << x.err.toStdString();
    const ProcessResult book = runProcess(QStringLiteral("/usr/bin/python3"),
                                          {QStringLiteral(ETIKON_READ_XLSX_SCRIPT), xlsx}, 60000);
    ASSERT_EQ(book.exitCode, 0) << book.err.toStdString() << " (python3-openpyxl installed?)";
    // The script gives the sheet names and, for each sheet, rows of cells as pairs of type and
    // value: s for text, n for a number, d for a date.
    const QJsonObject workbook = QJsonDocument::fromJson(book.out).object();
    EXPECT_EQ(workbook.value("sheets").toArray(),
              (QJsonArray{"summary", "not-found", "terminals", "hours"}));
    const QJsonObject cells = workbook.value("cells").toObject();
    const QJsonArray notFound = cells.value("not-found").toArray();
    ASSERT_EQ(notFound.size(), qsizetype(tricky.size()) + 1);
    std::map<QString, QJsonArray> byBarcode;
    // Starts at 1 to pass over the header row.
    for (qsizetype i = 1; i < notFound.size(); ++i) {
        const QJsonArray row = notFound[i].toArray();
        const QJsonArray first = row.at(0).toArray();
        // The type is checked apart from the value: a number cell would lose the zeros of 0012345,
        // and a formula cell would be calculated when the book is opened.
        EXPECT_EQ(first.at(0).toString(), "s") << "a barcode that is not a text cell: "
                                               << first.at(1).toVariant().toString().toStdString();
        byBarcode[first.at(1).toString()] = row;
    }
    for (const Tricky &t : tricky) {
        ASSERT_TRUE(byBarcode.count(t.barcode)) << t.name << ": not in the sheet as it is";
        const QJsonArray row = byBarcode[t.barcode];
        EXPECT_EQ(row.at(1).toArray(), (QJsonArray{"n", t.barcode == tricky[0].barcode ? 2 : 1}))
            << t.name;
        EXPECT_EQ(row.at(2).toArray().at(0).toString(), "d") << t.name << ": first seen";
        // The rows written by writeStatsFile share a single address, so even the barcode looked up
        // twice was seen from one terminal.
        EXPECT_EQ(row.at(4).toArray(), (QJsonArray{"n", 1})) << t.name << ": terminals";
    }
    const QJsonArray summarySheet = cells.value("summary").toArray();
    ASSERT_EQ(summarySheet.size(), 2);
    // 15 barcodes and the one repeated lookup make 16.
    EXPECT_EQ(summarySheet[1].toArray().at(0).toArray(),
              (QJsonArray{"n", qsizetype(tricky.size()) + 1}))
        << "lookups as a number";
    EXPECT_EQ(cells.value("terminals").toArray()[1].toArray().at(0).toArray(),
              (QJsonArray{"s", "10.0.0.9"}));

    // ---- text: what would reorder or hide characters is escaped ----
    const ProcessResult text = runReport(m_stats, {"--section", "not-found"});
    ASSERT_EQ(text.exitCode, 0) << text.err.toStdString();
    const QString printed = QString::fromUtf8(text.out);
    // The barcode is the last column, so a line feed follows it. The blank before it stops a match
    // on the tail of another barcode: without it, +1 would also be found at the end of =1+1.
    for (const Tricky &t : tricky)
        EXPECT_TRUE(printed.contains(u' ' + t.textForm + u'\n'))
            << t.name << ": " << t.textForm.toStdString() << " not in\n"
            << text.out.toStdString();
    // Looked for in the whole output and not just in the barcode column, so the report may not use
    // tabs to line up its columns either.
    for (const char16_t hidden : {u'\u202E', u'\u200B', u'\t'})
        EXPECT_FALSE(printed.contains(QChar(hidden))) << int(hidden);
}

}  // namespace
