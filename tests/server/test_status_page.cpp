// The status page and /metrics against a real etikon-server with --stats and
// --status: 10,000 lookups from four terminals (some not found, with a
// barcode full of markup), then /metrics read by Debian's Prometheus parser,
// the page read by headless chromium (DOM and a screenshot) and the report
// of the statistics file, each compared with what was sent. Then the status
// server's bounds: idle connections that fill it hold up neither the price
// service nor, once gone, the page; requests over the limits are refused
// (a table); pipelined requests are answered in order (a table); header
// bombs grow neither the server's memory nor the terminals' waits; SIGTERM
// ends the server in time whatever status clients do.

#include "LookupCommand.h"
#include "MonitoringHelpers.h"
#include "RawClient.h"
#include "TestServer.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QImage>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <random>
#include <set>
#include <vector>

using namespace etikon::test;

namespace {

// The sum that every total in the first test is held against: each pass of its lookup loop raises
// either found or notFound by one, so the two add up to this number in /metrics, on the page and
// in the report.
constexpr int kLookups = 10000;
constexpr int kProducts = 40;

// Pads i to five digits behind a fixed eight-digit prefix: 7 gives 8690000000007, 13 digits. Only
// 1 to kProducts are written to the catalogue, and no barcode in kMissing starts with this prefix,
// so a lookup's outcome is known before it is sent.
QString productBarcode(int i)
{
    return QStringLiteral("86900000%1").arg(i, 5, 10, QLatin1Char('0'));
}

// Not in the catalogue, each with its weight among the misses: the page and
// the report must rank them by count.
struct Missing
{
    QString barcode;
    // The number of copies put into the bag that misses are drawn from. The weights add up to 16,
    // so weight 6 gets about 6/16 of the misses.
    int weight;
};
// The weights all differ so that the ranking rests on clearly different counts: of about 1250
// misses, roughly 469, 313, 234, 156 and 78. Equal weights would leave the order to small random
// differences.
const std::vector<Missing> kMissing = {
    {QStringLiteral("2000000000011"), 6},
    {QStringLiteral("2000000000028"), 4},
    {QStringLiteral("2000000000035"), 3},
    {QStringLiteral("2000000000042"), 2},
    // Markup and quotes: shown as text, never as markup.
    {QStringLiteral("<b>\"x'&amp;"), 1},
};

const QStringList kTerminals = {QStringLiteral("127.0.0.11"), QStringLiteral("127.0.0.12"),
                                QStringLiteral("127.0.0.13"), QStringLiteral("127.0.0.14")};

// The client's own tally, raised only after a lookup was answered as expected. It is the reference
// for metrics, page and report, none of which feeds back into it.
struct Sent
{
    qint64 found = 0;
    qint64 notFound = 0;
    std::map<QString, qint64> missCount;
    // A set, so a terminal that misses the same barcode many times counts once; its size is the
    // number of terminals the page and the report must show for that barcode.
    std::map<QString, std::set<QString>> missTerminals;
    std::map<QString, std::pair<qint64, qint64>> perTerminal;  // found, not found
};

// Builds the key under which a parsed sample is stored. Labels are passed ready-written, quotes
// included: etikon_lookups_total and result="found" give etikon_lookups_total{result="found"};
// without labels no braces are added.
QString metricKey(const QString &name, const QString &labels = {})
{
    return labels.isEmpty() ? name : name + u'{' + labels + u'}';
}

// The samples of /metrics once `ready` holds for them, polled for at most 10 s.
QMap<QString, double> metricsWhen(quint16 port,
                                  const std::function<bool(const QMap<QString, double> &)> &ready,
                                  QString *error)
{
    // Two outcomes differ for the caller: an empty map means a request or the parsing failed and
    // *error says why, while a map for which `ready` never held is still returned, so the
    // comparisons that follow name the value that is off.
    QMap<QString, double> last;
    // The bound counts the pauses, 100 times 100 ms; the requests and the parsing come on top.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const HttpReply reply = httpGet(port, QStringLiteral("/metrics"));
        // A refused or failed request ends the polling at once; only samples that are not ready
        // yet are worth another try.
        if (reply.status != 200) {
            *error = QStringLiteral("GET /metrics: %1 %2").arg(reply.status).arg(reply.error);
            return {};
        }
        const auto parsed = parseMetrics(reply.body, error);
        if (!parsed)
            return {};
        last = *parsed;
        if (ready(last))
            return last;
        QThread::msleep(100);
    }
    return last;
}

// Reads the number from an element such as id="terminals">4<. The id must be the last attribute
// and the text digits only; anything else gives -1, which no count can equal, so a missing element
// fails the comparison even where 0 is expected.
int domNumber(const QString &dom, const QString &id)
{
    const QRegularExpression re(QStringLiteral("id=\"%1\">([0-9]+)<").arg(id));
    const auto m = re.match(dom);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// Gives each test a directory and a catalogue of its own. The server is not started here, because
// the tests pass it different options; each one starts m_server itself and then asks statusPort
// for the port.
class StatusPageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs without its
        // directory.
        ASSERT_TRUE(m_dir.isValid());
        m_catalogue = m_dir.filePath(QStringLiteral("catalogue.db"));
        m_stats = m_dir.filePath(QStringLiteral("stats.db"));
        QList<Product> products;
        // Counts from 1 to match productBarcode(1) to productBarcode(40), the range the tests look
        // up. The names hold letters outside ASCII.
        for (int i = 1; i <= kProducts; ++i)
            products.append({productBarcode(i), QStringLiteral("Ürün %1").arg(i),
                             QStringLiteral("%1.50").arg(i), std::nullopt});
        writeSqliteCatalogue(m_catalogue, products);
    }

    // Declared before m_server on purpose of order: members are destroyed in reverse, so the
    // server object goes first and the directory with the files it uses is removed after it.
    QTemporaryDir m_dir;
    QString m_catalogue;
    // Only a path; nothing is written to it here. The first test hands it to the server with
    // --stats and later to the report.
    QString m_stats;
    TestServer m_server;
};

// Runs in an order that matters: calls that must not count as lookups, then the lookups, then
// /metrics until the rows are written, then the page, and the report only once the server has
// stopped. Up to the stop the four terminals stay connected, because metrics and page must both
// show four.
TEST_F(StatusPageTest, TenThousandLookupsGiveMatchingMetricsPageAndReport)
{
    const QString chromium = chromiumBinary();
    // A missing tool fails the test before the server starts, rather than skipping it, so a
    // machine without chromium cannot pass unnoticed.
    ASSERT_FALSE(chromium.isEmpty()) << "chromium is not installed (scripts/install-deps.sh)";
    ASSERT_FALSE(pythonWithPrometheusClient().isEmpty())
        << "python3-prometheus-client is not installed (scripts/install-deps.sh)";
    // Taken before the server starts, as the reference for the start time the process reports
    // about itself.
    const qint64 testStartedMs = QDateTime::currentMSecsSinceEpoch();
    QString error;
    // Port 0 lets the kernel choose a free port, so parallel runs do not collide; statusPort finds
    // out which one it became, and 0 from it means none was found.
    ASSERT_TRUE(m_server.start(m_catalogue,
                               {QStringLiteral("--stats"), m_stats, QStringLiteral("--status"),
                                QStringLiteral("127.0.0.1:0")},
                               &error))
        << error;
    const quint16 port = statusPort(m_server);
    ASSERT_NE(port, 0) << events(m_server);
    // The page counts lookups of today. The date is kept before the first lookup so that a run
    // across midnight can be told apart further down.
    const QDate dayBefore = QDate::currentDate();

    std::vector<std::unique_ptr<RawClient>> terminals;
    for (const QString &address : kTerminals) {
        // The index in this vector is the index in kTerminals; the lookup loop relies on it to
        // book a result under the right address.
        terminals.push_back(std::make_unique<RawClient>(QHostAddress(address)));
        ASSERT_TRUE(
            terminals.back()->logIn(m_server.port(), m_server.user(), m_server.password(), &error))
            << address << ": " << error.toStdString();
    }
    // Calls that are not lookups: counted by error code, never as lookups.
    RawClient &first = *terminals.front();
    const auto reset = first.call(first.lookupCall(QString(), 0, 2));
    EXPECT_EQ(replyType(reset), QStringLiteral("result")) << describe(reset);
    // The statement fails as a query, not as a lookup: it must show up as one sql-error while the
    // lookups with result="error" stay at 0.
    const auto bad = first.query(QStringLiteral("select foo from urunler"));
    EXPECT_EQ(errorCode(bad), QStringLiteral("sql-error")) << describe(bad);
    const auto count = first.query(QStringLiteral("select count(*) from urunler"));
    EXPECT_EQ(replyType(count), QStringLiteral("result")) << describe(count);
    // A valid lookup of a product that exists, with only the provider changed, so the provider
    // alone can be the reason for the refusal. Were it counted as a lookup, the lookup totals
    // would no longer match the tally.
    etikon::protocol::CallRequest elsewhere =
        first.lookupCall(etikon::remote::lookupCommandText(productBarcode(1)));
    elsewhere.provider = QStringLiteral("OtherProvider");
    const auto unknown = first.call(elsewhere);
    EXPECT_EQ(errorCode(unknown), QStringLiteral("unknown-provider")) << describe(unknown);
    {
        // In a scope of its own so that this client is gone before the lookups: it leaves five
        // connections in total, four open and one refused login. Its address must not appear among
        // the report's terminals.
        RawClient intruder(QHostAddress(QStringLiteral("127.0.0.15")));
        EXPECT_FALSE(
            intruder.logIn(m_server.port(), m_server.user(), QStringLiteral("wrong"), &error));
    }

    // The lookups: a fixed pseudo-random mix, one miss in eight.
    std::vector<QString> missBag;
    // Puts each barcode into the bag as often as its weight, 16 entries in all, so that a plain
    // uniform draw gives the weighted mix.
    for (const Missing &m : kMissing)
        for (int k = 0; k < m.weight; ++k)
            missBag.push_back(m.barcode);
    // The C++ standard fixes the numbers mt19937 yields for a seed, and the draws below use %
    // instead of a library distribution, whose results may differ between implementations. The mix
    // is therefore the same on every run.
    std::mt19937 rng(20240501);
    Sent sent;
    for (int i = 0; i < kLookups; ++i) {
        const size_t t = rng() % terminals.size();
        // True for one draw in eight, so about 1250 of the 10,000 lookups miss and the rest hit
        // one of the 40 products.
        const bool miss = rng() % 8 == 0;
        const QString barcode =
            miss ? missBag[rng() % missBag.size()] : productBarcode(int(rng() % kProducts) + 1);
        QString code;
        const int rows = terminals[t]->lookUp(barcode, &code);
        // Stops at the first wrong answer: after it the tally no longer describes what the server
        // saw, and every later comparison would fail for that reason alone.
        ASSERT_EQ(rows, miss ? 0 : 1)
            << "lookup " << i << " of " << barcode.toStdString() << ": " << code.toStdString();
        auto &perTerminal = sent.perTerminal[kTerminals[qsizetype(t)]];
        if (miss) {
            ++sent.notFound;
            ++perTerminal.second;
            ++sent.missCount[barcode];
            sent.missTerminals[barcode].insert(kTerminals[qsizetype(t)]);
        } else {
            ++sent.found;
            ++perTerminal.first;
        }
    }

    // ---- /metrics, read by Prometheus's own parser ----
    const QMap<QString, double> metrics = metricsWhen(
        port,
        [](const QMap<QString, double> &m) {
            // Rows of the statistics file may be written after the terminal has its answer, so the
            // test waits for the last of them; waiting for four open connections covers the
            // refused client's end. Both are whole numbers, which a double holds exactly.
            return m.value(QStringLiteral("etikon_connections_open")) == 4 &&
                   m.value(QStringLiteral("etikon_stats_rows_written_total")) == kLookups;
        },
        &error);
    ASSERT_FALSE(metrics.isEmpty()) << error.toStdString();
    struct Expected
    {
        QString key;
        double value;
    };
    // Five connections are the four terminals and the refused one; the polls of /metrics
    // themselves must not count, or the number would grow with each try. The codes at 0 are listed
    // because their series must exist before the first such error.
    const std::vector<Expected> expected = {
        {metricKey("etikon_lookups_total", "result=\"found\""), double(sent.found)},
        {metricKey("etikon_lookups_total", "result=\"not_found\""), double(sent.notFound)},
        {metricKey("etikon_lookups_total", "result=\"error\""), 0},
        {metricKey("etikon_errors_total", "code=\"sql-error\""), 1},
        {metricKey("etikon_errors_total", "code=\"unknown-provider\""), 1},
        {metricKey("etikon_errors_total", "code=\"login-refused\""), 1},
        {metricKey("etikon_errors_total", "code=\"internal\""), 0},
        {metricKey("etikon_errors_total", "code=\"other\""), 0},
        {metricKey("etikon_logins_total", "result=\"accepted\""), 4},
        {metricKey("etikon_logins_total", "result=\"refused\""), 1},
        {metricKey("etikon_connections_total"), 5},
        {metricKey("etikon_connections_open"), 4},
        {metricKey("etikon_terminals_logged_in"), 4},
        {metricKey("etikon_lookup_duration_seconds_count"), kLookups},
        {metricKey("etikon_lookup_duration_seconds_bucket", "le=\"+Inf\""), kLookups},
        {metricKey("etikon_stats_rows_written_total"), kLookups},
        {metricKey("etikon_stats_rows_dropped_total"), 0},
    };
    for (const Expected &e : expected) {
        // Checked before the value, because QMap::value gives 0 for a missing key and would let
        // the expectations of 0 pass.
        ASSERT_TRUE(metrics.contains(e.key)) << e.key.toStdString();
        EXPECT_EQ(metrics.value(e.key), e.value) << e.key.toStdString();
    }
    EXPECT_GT(metrics.value(QStringLiteral("etikon_lookup_duration_seconds_sum")), 0);

    // The build and the process, named as the Prometheus client libraries
    // name them, against what /proc and the clock say.
    const QStringList buildInfo = metrics.keys().filter(QStringLiteral("etikon_build_info{"));
    // The full key holds a label value the test does not know, so it is found by its beginning;
    // exactly one series may carry it.
    ASSERT_EQ(buildInfo.size(), 1) << metrics.keys().join(u' ').toStdString();
    EXPECT_TRUE(buildInfo[0].startsWith(QStringLiteral("etikon_build_info{version=\"")));
    // section takes what stands between the first and the second quote: from
    // etikon_build_info{version="1.2"} it is 1.2. The server's log must name the same version.
    EXPECT_TRUE(m_server.log().contains(
        QStringLiteral("etikon-server %1 ").arg(buildInfo[0].section(u'"', 1, 1))))
        << "the version label is not the server's version";
    EXPECT_EQ(metrics.value(buildInfo[0]), 1);
    const double rss = metrics.value(QStringLiteral("process_resident_memory_bytes"));
    // KiB to bytes, to match the metric. It is measured later than the metric was, and memory
    // moves in between, hence the allowance of a factor of two either way.
    const double rssNow = double(m_server.residentKb()) * 1024;
    EXPECT_GT(rss, rssNow / 2);
    EXPECT_LT(rss, rssNow * 2);
    EXPECT_GE(metrics.value(QStringLiteral("process_virtual_memory_bytes")), rss);
    // Four terminals, the listener, the catalogue, the statistics file and
    // the status port at least.
    const double fds = metrics.value(QStringLiteral("process_open_fds"));
    EXPECT_GE(fds, 8);
    // Connections come and go (this request's own among them).
    EXPECT_NEAR(fds, m_server.openFiles(), 16);
    EXPECT_GE(metrics.value(QStringLiteral("process_max_fds")), fds);
    EXPECT_GT(metrics.value(QStringLiteral("process_cpu_seconds_total")), 0);
    const double started = metrics.value(QStringLiteral("process_start_time_seconds"));
    // The reported start may be off by up to two minutes from the time noted before the launch;
    // the next check is tighter on one side and allows just one second past the present for
    // rounding.
    EXPECT_NEAR(started, double(testStartedMs) / 1000, 120) << "the process's start time";
    EXPECT_LE(started, double(QDateTime::currentMSecsSinceEpoch()) / 1000 + 1);

    // ---- the page, as headless chromium sees it ----
    const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(port);
    const HttpReply plain = httpGet(port, QStringLiteral("/"));
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.contentType, QStringLiteral("text/html; charset=utf-8"));
    EXPECT_FALSE(plain.body.contains("<script")) << "the page has no script";
    EXPECT_EQ(httpGet(port, QStringLiteral("/nothing-here")).status, 404);

    // Each chromium run gets a profile directory of its own, because chromium locks a profile
    // while it is in use and keeps state in it.
    const ProcessResult dump =
        chromiumDumpDom(url, m_dir.filePath(QStringLiteral("chromium-profile-dom")));
    ASSERT_EQ(dump.exitCode, 0) << dump.err.toStdString();
    const QString dom = QString::fromUtf8(dump.out);
    // Checked before any number is read, so an error page fails here with the beginning of its DOM
    // instead of as a row of -1 values.
    ASSERT_TRUE(dom.contains(QStringLiteral("id=\"hour-chart\""))) << dom.left(2000).toStdString();
    // False when midnight passed since the first lookup; today's counts then cover only part of
    // the run and are left out. The totals further down do not depend on the day and are checked
    // either way.
    const bool sameDay = QDate::currentDate() == dayBefore;
    if (sameDay) {
        EXPECT_EQ(domNumber(dom, QStringLiteral("lookups-today")), kLookups);
        EXPECT_EQ(domNumber(dom, QStringLiteral("not-found-today")), sent.notFound);
        // Adds up the bars because the run may cross a full hour: lookups begun at 10:59 can land
        // in two bars, and only their sum is known.
        qint64 perHour = 0;
        static const QRegularExpression hourRe(QStringLiteral("data-lookups=\"(\\d+)\""));
        for (auto it = hourRe.globalMatch(dom); it.hasNext();)
            perHour += it.next().captured(1).toLongLong();
        EXPECT_EQ(perHour, kLookups) << "the bars of the hours add up to the lookups";
    }
    EXPECT_EQ(domNumber(dom, QStringLiteral("terminals")), 4);
    EXPECT_EQ(domNumber(dom, QStringLiteral("found-total")), sent.found);
    EXPECT_EQ(domNumber(dom, QStringLiteral("not-found-total")), sent.notFound);
    EXPECT_EQ(domNumber(dom, QStringLiteral("stats-written")), kLookups);
    EXPECT_EQ(domNumber(dom, QStringLiteral("logins-refused")), 1);

    // The not-found table: most often first, each with its count and terminals.
    std::vector<std::pair<QString, qint64>> ranking(sent.missCount.begin(), sent.missCount.end());
    // Highest count first, equal counts by barcode ascending. The page and the report are compared
    // with this row by row, so both must break ties in the same way.
    std::sort(ranking.begin(), ranking.end(), [](const auto &a, const auto &b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (sameDay) {
        // The cells are the barcode, its count and its number of terminals. The barcode is matched
        // lazily so that it ends at its own closing tag and does not swallow the following cells.
        static const QRegularExpression rowRe(
            QStringLiteral("<tr><td class=\"code\">(.*?)</td><td class=\"n\">(\\d+)</td><td "
                           "class=\"n\">(\\d+)</td>"));
        std::vector<std::tuple<QString, qint64, qint64>> shown;
        for (auto it = rowRe.globalMatch(dom); it.hasNext();) {
            const auto m = it.next();
            // The DOM dump writes text with <, > and & escaped.
            QString text = m.captured(1);
            // The ampersand must come last. One barcode contains &amp; itself and is dumped as
            // &amp;amp;, which a single pass turns back into &amp;. Done first, it would turn an
            // escaped &amp;lt; into &lt; and the next step into a bracket that was never there.
            text.replace(QLatin1String("&lt;"), QLatin1String("<"))
                .replace(QLatin1String("&gt;"), QLatin1String(">"))
                .replace(QLatin1String("&amp;"), QLatin1String("&"));
            shown.emplace_back(text, m.captured(2).toLongLong(), m.captured(3).toLongLong());
        }
        // Fatal, since the loop below indexes `shown` by the positions of `ranking`.
        ASSERT_EQ(shown.size(), ranking.size());
        for (size_t i = 0; i < ranking.size(); ++i) {
            EXPECT_EQ(std::get<0>(shown[i]), ranking[i].first) << "row " << i;
            EXPECT_EQ(std::get<1>(shown[i]), ranking[i].second) << ranking[i].first.toStdString();
            EXPECT_EQ(std::get<2>(shown[i]), qint64(sent.missTerminals[ranking[i].first].size()))
                << ranking[i].first.toStdString();
        }
    }
    // As text the barcode's brackets are dumped escaped, so this sequence can only stand in the
    // dump if the browser took the barcode for an element.
    EXPECT_FALSE(dom.contains(QStringLiteral("<b>\""))) << "a barcode became markup";

    // A phone-sized screenshot: the page renders, with the bars of the chart.
    const QString png = m_dir.filePath(QStringLiteral("status-page.png"));
    const ProcessResult shot = chromiumScreenshot(
        url, png, m_dir.filePath(QStringLiteral("chromium-profile-shot")), 412, 1400);
    ASSERT_EQ(shot.exitCode, 0) << shot.err.toStdString();
    const QImage image(png);
    // QImage is null both when the file is missing and when it cannot be read as an image.
    ASSERT_FALSE(image.isNull()) << "no screenshot at " << png.toStdString();
    EXPECT_EQ(image.width(), 412);
    qint64 barPixels = 0;
    // Counts pixels of exactly the bar colour. Blended pixels at the edges do not match, so the
    // threshold of 100 proves only that bars are drawn, not how tall they are.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) == QColor(0x2f, 0x6f, 0xb5))
                ++barPixels;
    EXPECT_GT(barPixels, 100) << "no bar of found lookups in the screenshot";
    // The temporary directory goes away with the test; a path in this variable keeps a copy of the
    // screenshot.
    if (const QByteArray keep = qgetenv("ETIKON_STATUS_SCREENSHOT"); !keep.isEmpty()) {
        // QFile::copy does not overwrite, so a copy from an earlier run has to go first.
        QFile::remove(QString::fromLocal8Bit(keep));
        QFile::copy(png, QString::fromLocal8Bit(keep));
    }

    // ---- the report, after the server wrote its last rows ----
    terminals.clear();
    // The report reads the file only after the server has ended, and a clean exit is required
    // first, so that rows still missing cannot be put down to a server that was killed.
    m_server.stop();
    ASSERT_TRUE(m_server.exitedCleanly()) << events(m_server);
    // A file per table, in the dialect of a `;` spreadsheet.
    const QString tables = m_dir.filePath(QStringLiteral("tables"));
    const ProcessResult csv = runReport(m_stats, {QStringLiteral("--format"), QStringLiteral("csv"),
                                                  QStringLiteral("--output-dir"), tables});
    ASSERT_EQ(csv.exitCode, 0) << csv.err.toStdString();
    QList<QList<QStringList>> blocks;
    // The order fixes the indexes used below: blocks[0] is the summary, 1 the not-found table, 2
    // the terminals and 3 the hours.
    for (const char *table : {"summary", "not-found", "terminals", "hours"}) {
        QFile file(QDir(tables).filePath(QLatin1String(table) + QStringLiteral(".csv")));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << table;
        const auto parsed = parseCsvBlocks(QString::fromUtf8(file.readAll()), u';');
        // One table per file, so exactly one block each; more would mean that tables ran together.
        ASSERT_EQ(parsed.size(), 1) << table;
        blocks.append(parsed[0]);
    }
    const QList<QStringList> &summary = blocks[0];
    // The header and one row of totals. The first four columns are checked by name, the later ones
    // only by position: 4 is the hit rate, 7 the number of terminals.
    ASSERT_EQ(summary.size(), 2);
    EXPECT_EQ(summary[0].mid(0, 4), (QStringList{"lookups", "found", "not_found", "errors"}));
    EXPECT_EQ(summary[1][0].toLongLong(), kLookups);
    EXPECT_EQ(summary[1][1].toLongLong(), sent.found);
    EXPECT_EQ(summary[1][2].toLongLong(), sent.notFound);
    EXPECT_EQ(summary[1][3].toLongLong(), 0);
    EXPECT_NEAR(QString(summary[1][4]).replace(u',', u'.').toDouble(),
                double(sent.found) / kLookups, 0.0001)
        << "the hit rate, with a decimal comma";
    EXPECT_EQ(summary[1][7].toLongLong(), kTerminals.size());

    const QList<QStringList> &notFound = blocks[1];
    // One more than the ranking, for the header; the loop therefore reads row i + 1 for rank i.
    ASSERT_EQ(notFound.size(), qsizetype(ranking.size()) + 1);
    for (size_t i = 0; i < ranking.size(); ++i) {
        const QStringList &row = notFound[qsizetype(i) + 1];
        EXPECT_EQ(spreadsheetText(row[0]), ranking[i].first) << "row " << i;
        EXPECT_EQ(row[1].toLongLong(), ranking[i].second) << row[0].toStdString();
        EXPECT_EQ(row[4].toLongLong(), qint64(sent.missTerminals[ranking[i].first].size()))
            << row[0].toStdString();
    }

    const QList<QStringList> &perTerminal = blocks[2];
    ASSERT_EQ(perTerminal.size(), kTerminals.size() + 1);
    for (const QStringList &row : perTerminal.mid(1)) {
        // An address that sent no lookups is not in the map; operator[] then adds a pair of zeros,
        // so a report row for it with any lookups fails the comparisons below.
        const auto &[found, missed] = sent.perTerminal[row[0]];
        EXPECT_EQ(row[1].toLongLong(), found + missed) << row[0].toStdString();
        EXPECT_EQ(row[2].toLongLong(), found) << row[0].toStdString();
        EXPECT_EQ(row[3].toLongLong(), missed) << row[0].toStdString();
    }

    qint64 hourly = 0;
    for (const QStringList &row : blocks[3].mid(1))
        hourly += row[1].toLongLong();
    EXPECT_EQ(hourly, kLookups);

    // Text for people: the same totals.
    const ProcessResult text = runReport(m_stats);
    ASSERT_EQ(text.exitCode, 0) << text.err.toStdString();
    // The line end after the number matters: without it 100000 would match as well.
    EXPECT_TRUE(QString::fromUtf8(text.out).contains(
        QRegularExpression(QStringLiteral("lookups +%1\\n").arg(kLookups))))
        << text.out.toStdString();
}

// Fills the status port with silent connections and then uses the price service while they are
// held. Only after they are dropped is /metrics asked, and it must include the lookups made
// meanwhile.
TEST_F(StatusPageTest, IdleConnectionsHoldUpNeitherLookupsNorThePageOnceGone)
{
    QString error;
    ASSERT_TRUE(
        m_server.start(m_catalogue, {QStringLiteral("--status"), QStringLiteral("0")}, &error))
        << error;
    const quint16 port = statusPort(m_server);
    ASSERT_NE(port, 0) << events(m_server);

    // More silent connections than the status server has threads and queue.
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    // All connections are started before any is waited for, so they press on the server together.
    // The waits that follow take at most 40 times 100 ms.
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, port);
    }
    // Those past the kernel's listen queue may never connect; no matter.
    for (auto &s : idle)
        s->waitForConnected(100);
    RawClient terminal(QHostAddress(QStringLiteral("127.0.0.21")));
    ASSERT_TRUE(terminal.logIn(m_server.port(), m_server.user(), m_server.password(), &error))
        << error.toStdString();
    // Asks for existing products only: i = 1 gives number 2, i = 40 wraps to 1 and i = 50 gives
    // 11. All 50 must therefore count as found.
    for (int i = 1; i <= 50; ++i)
        ASSERT_EQ(terminal.lookUp(productBarcode(i % kProducts + 1)), 1) << "lookup " << i;

    // abort closes at once without flushing, so no idle socket is left when /metrics is requested.
    for (auto &s : idle)
        s->abort();
    idle.clear();
    const HttpReply reply = httpGet(port, QStringLiteral("/metrics"));
    EXPECT_EQ(reply.status, 200) << reply.error.toStdString();
    EXPECT_TRUE(reply.body.contains("etikon_lookups_total{result=\"found\"} 50"))
        << reply.body.toStdString();
}

// Sends one request per row of the table and compares only the status, then checks HEAD and that
// the server still answers after all the refusals.
TEST_F(StatusPageTest, RequestsOverTheLimitsAreRefused)
{
    QString error;
    ASSERT_TRUE(
        m_server.start(m_catalogue, {QStringLiteral("--status"), QStringLiteral("0")}, &error))
        << error;
    const quint16 port = statusPort(m_server);
    ASSERT_NE(port, 0) << events(m_server);
    // 9000 bytes exceed 8 KiB (8192) on their own, whatever stands around them.
    const QByteArray big(9000, 'a');
    QByteArray manyLines = "GET / HTTP/1.0\r\n";
    // The request line counts too: 101 headers make a head of 102 lines, which is refused, while
    // the 99 below make 100, which is accepted.
    for (int i = 0; i < 101; ++i)
        manyLines += "X-" + QByteArray::number(i) + ": 1\r\n";
    manyLines += "\r\n";
    QByteArray hundredLines = "GET / HTTP/1.0\r\n";
    for (int i = 0; i < 99; ++i)
        hundredLines += "X-" + QByteArray::number(i) + ": 1\r\n";
    hundredLines += "\r\n";
    struct Case
    {
        const char *name;
        QByteArray request;
        int status;
    };
    // The valid rows keep the limits from being met by refusing too much. The body row declares
    // 9000 + 1000 = 10,000 bytes and sends 18,000; both are over 8192, so it is refused whether
    // the declared or the received length is looked at.
    const std::vector<Case> cases = {
        {"page", "GET / HTTP/1.0\r\n\r\n", 200},
        {"page over HTTP/1.1", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
        {"bare line feeds", "GET / HTTP/1.0\n\n", 200},
        {"empty lines before the request line", "\r\n\r\nGET / HTTP/1.0\r\n\r\n", 200},
        {"metrics with a query", "GET /metrics?x=1 HTTP/1.0\r\n\r\n", 200},
        {"a head of 100 lines", hundredLines, 200},
        {"unknown path", "GET /admin HTTP/1.0\r\n\r\n", 404},
        {"request line over 8 KiB", "GET /?" + big + " HTTP/1.0\r\n\r\n", 414},
        {"header over 8 KiB", "GET / HTTP/1.0\r\nX-A: " + big + "\r\n\r\n", 431},
        {"a head of 102 lines", manyLines, 431},
        {"body over 8 KiB",
         "POST / HTTP/1.0\r\nContent-Length: " + QByteArray::number(big.size() + 1000) +
             "\r\n\r\n" + big + big,
         413},
        {"a Content-Length that is no number", "GET / HTTP/1.0\r\nContent-Length: 1x\r\n\r\n", 400},
        {"two Content-Lengths",
         "GET / HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"a method it does not serve", "DELETE /metrics HTTP/1.0\r\n\r\n", 405},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
        {"a folded header line", "GET / HTTP/1.0\r\nX-A: 1\r\n 2\r\n\r\n", 400},
        {"a blank before the colon", "GET / HTTP/1.0\r\nHost : x\r\n\r\n", 400},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 505},
        {"a target that is not a path", "GET metrics HTTP/1.0\r\n\r\n", 400},
        {"not HTTP", "hello\r\n\r\n", 400},
        // Waits out the time a head may take (5 s).
        {"a head that never ends", "GET / HTTP/1.0\r\nX-A: 1", 408},
    };
    // Not fatal, so one wrong status does not hide the rows after it.
    for (const Case &c : cases)
        EXPECT_EQ(httpRaw(port, c.request).status, c.status) << c.name;
    // HEAD: the headers of GET, no body.
    const HttpReply head = httpRaw(port, "HEAD /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.isEmpty()) << head.body.left(200).toStdString();
    // An error answer to HEAD must be without a body as well, not only a successful one.
    const HttpReply headMissing = httpRaw(port, "HEAD /nothing HTTP/1.0\r\n\r\n");
    EXPECT_EQ(headMissing.status, 404);
    EXPECT_TRUE(headMissing.body.isEmpty()) << headMissing.body.left(200).toStdString();
    // And it still serves.
    EXPECT_EQ(httpGet(port, QStringLiteral("/metrics")).status, 200);
}

QByteArray pipelinedGets(int count, const QByteArray &lastHeaders = {})
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += QByteArray(i % 2 ? "GET /metrics" : "GET /") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
               (i + 1 == count ? lastHeaders : QByteArray()) + "\r\n";
    return out;
}

// Sends several requests in one go on a connection and checks for each answer the status and whose
// body it carries, then whether the connection was closed and whether the last answer announced
// that.
TEST_F(StatusPageTest, PipelinedRequestsAreAnsweredInOrderOrRefused)
{
    QString error;
    ASSERT_TRUE(
        m_server.start(m_catalogue, {QStringLiteral("--status"), QStringLiteral("0")}, &error))
        << error;
    const quint16 port = statusPort(m_server);
    ASSERT_NE(port, 0) << events(m_server);
    struct Case
    {
        const char *name;
        QByteArray requests;
        // Statuses in order; the connection closed after the last one or not.
        std::vector<int> statuses;
        bool closed;
        // What each answer's body is: P the page, M the metrics, - neither.
        QByteArray bodies;
    };
    // The bodies expected for pipelinedGets(n), in the same alternation: 3 gives PMP.
    const auto alternating = [](int n) {
        QByteArray out;
        for (int i = 0; i < n; ++i)
            out += i % 2 ? 'M' : 'P';
        return out;
    };
    std::vector<int> twelve(12, 200);
    std::vector<int> hundred(100, 200);
    // Each pipelinedGets starts again with the page, so two, an unknown path and two more give
    // PM-PM. After the malformed request the connection ends, so its two followers get no answer:
    // three times 200 and one 400. Of the 110 GETs the last ten stay unanswered.
    const std::vector<Case> cases = {
        {"12 GETs", pipelinedGets(12), twelve, false, alternating(12)},
        {"12 GETs, the last asking to close", pipelinedGets(12, "Connection: close\r\n"), twelve,
         true, alternating(12)},
        {"a GET of an unknown path among them",
         pipelinedGets(2) + "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n" + pipelinedGets(2),
         {200, 200, 404, 200, 200},
         false,
         "PM-PM"},
        {"a malformed request ends the connection",
         pipelinedGets(3) + "GET / HTTP/1.1\r\nno colon here\r\n\r\n" + pipelinedGets(2),
         {200, 200, 200, 400},
         true,
         "PMP-"},
        // More than a connection serves: the last answer says close.
        {"110 GETs", pipelinedGets(110), hundred, true, alternating(100)},
    };
    for (const Case &c : cases) {
        bool closed = false;
        const QList<PipelinedReply> replies =
            httpPipelined(port, c.requests, int(c.statuses.size()), &closed, &error);
        // Fatal, because the loop indexes the replies by the expected statuses and replies.last()
        // needs at least one.
        ASSERT_EQ(replies.size(), qsizetype(c.statuses.size()))
            << c.name << ": " << error.toStdString();
        for (size_t i = 0; i < c.statuses.size(); ++i) {
            const PipelinedReply &r = replies[qsizetype(i)];
            EXPECT_EQ(r.status, c.statuses[i]) << c.name << ", answer " << i;
            const char kind = c.bodies.at(qsizetype(i));
            if (kind != '-') {
                // Prometheus text begins with a # HELP line and the page with its doctype, so the
                // first bytes are enough to tell which request was answered.
                EXPECT_TRUE(r.body.startsWith(kind == 'M' ? "# HELP" : "<!DOCTYPE"))
                    << c.name << ", answer " << i << " is not that of its request";
            }
        }
        EXPECT_EQ(closed, c.closed) << c.name;
        // The header must agree with what the connection did: a client told keep-alive would go on
        // sending on a closed connection.
        EXPECT_EQ(replies.last().connection, c.closed ? "close" : "keep-alive") << c.name;
    }
}

// A raw socket to the status port from a thread of the test.
int connectRaw(quint16 port)
{
    // Closed on exec, so a process the test starts cannot inherit the socket and keep the
    // connection open after it was closed here. On success the caller owns the descriptor; -1
    // means that no connection came about.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Two seconds for sending and receiving. Without this a thread blocked by a peer that does not
    // read or answer would not get back to look at its stop flag.
    timeval tv = {2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Floods the status port from eight threads while the test's own thread looks up prices and
// samples the server's memory, then compares the peak with the value from before.
TEST_F(StatusPageTest, HeaderBombsGrowNeitherTheServerNorTheTerminalsWait)
{
    QString error;
    ASSERT_TRUE(
        m_server.start(m_catalogue, {QStringLiteral("--status"), QStringLiteral("0")}, &error))
        << error;
    const quint16 port = statusPort(m_server);
    ASSERT_NE(port, 0) << events(m_server);
    RawClient terminal(QHostAddress(QStringLiteral("127.0.0.31")));
    ASSERT_TRUE(terminal.logIn(m_server.port(), m_server.user(), m_server.password(), &error))
        << error.toStdString();
    // One lookup before the measurement, so memory the server takes for its first lookup is part
    // of the starting value and not of the growth.
    ASSERT_EQ(terminal.lookUp(productBarcode(1)), 1);
    const qint64 rssBefore = m_server.residentKb();
    ASSERT_GT(rssBefore, 0);

    // Eight attackers, each sending a request line and then endless 8000-byte
    // header lines, again on a new connection whenever the server ends one:
    // bounded to 400 connections and 4 s in all.
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    std::atomic<qint64> bytesSent{0};
    std::atomic<int> refusedWith431{0};
    // 8009 bytes with name and line end, so a single line stays below 8 KiB; it is the head as a
    // whole that grows past the limit, with the second line at the latest.
    const QByteArray pad = "X-Pad: " + QByteArray(8000, 'p') + "\r\n";
    std::vector<std::thread> attackers;
    for (int a = 0; a < 8; ++a)
        attackers.emplace_back([&] {
            // fetch_add claims a connection before it is made, so the eight threads together make
            // at most 400, failed attempts included. The counter can end up to eight higher,
            // because each thread adds once more before it leaves.
            while (!stop && connections.fetch_add(1) < 400) {
                const int fd = connectRaw(port);
                if (fd < 0)
                    continue;
                const char *requestLine = "GET / HTTP/1.1\r\n";
                // MSG_NOSIGNAL turns a send on a connection the server has closed into an error;
                // otherwise SIGPIPE would end the whole test process.
                bool ok = ::send(fd, requestLine, std::strlen(requestLine), MSG_NOSIGNAL) > 0;
                while (ok && !stop) {
                    // Repeats until the server closes the connection or the send timeout runs out;
                    // only the bytes the kernel accepted are counted.
                    const ssize_t n = ::send(fd, pad.constData(), size_t(pad.size()), MSG_NOSIGNAL);
                    ok = n > 0;
                    if (ok)
                        bytesSent += n;
                }
                char answer[64] = {};
                // Reads one byte less than the buffer holds, so the text stays zero-terminated.
                // The answer can be lost when the server closes with data still unread, as TCP
                // then resets the connection; the number of 431 answers is therefore printed but
                // not checked.
                if (::recv(fd, answer, sizeof answer - 1, 0) > 0 &&
                    QByteArray(answer).startsWith("HTTP/1.1 431"))
                    ++refusedWith431;
                ::close(fd);
            }
        });

    // Meanwhile the terminal looks up, and the server's memory is watched.
    QElapsedTimer t;
    t.start();
    int lookups = 0;
    qint64 rssMax = rssBefore;
    qint64 slowestMs = 0;
    // Ends after 4 s or once the 400 connections are used up, whichever comes first, so that
    // lookups are measured only under load.
    while (t.elapsed() < 4000 && connections < 400) {
        QElapsedTimer one;
        one.start();
        ASSERT_EQ(terminal.lookUp(productBarcode(lookups % kProducts + 1)), 1)
            << "lookup " << lookups << " during the attack";
        slowestMs = std::max(slowestMs, one.elapsed());
        ++lookups;
        // Sampled after each lookup, since a peak in the middle of the flood may be gone at its
        // end.
        rssMax = std::max(rssMax, m_server.residentKb());
    }
    stop = true;
    for (std::thread &a : attackers)
        a.join();
    rssMax = std::max(rssMax, m_server.residentKb());
    std::cout << "header bomb: " << connections.load() << " connections, " << bytesSent / 1024
              << " KiB sent, " << refusedWith431.load() << " answered 431; " << lookups
              << " lookups, slowest " << slowestMs << " ms; server RSS " << rssBefore << " -> "
              << rssMax << " KiB\n";
    // Guards the memory check below: with little sent, the server would stay small for want of
    // load.
    EXPECT_GT(bytesSent.load(), 8 * 1024 * 1024) << "the attack did not get going";
    // Each connection holds at most an 8 KiB head and the socket's buffers;
    // an unbounded head grew the server by hundreds of megabytes here.
    EXPECT_LT(rssMax - rssBefore, 32 * 1024) << "the server grew under the header bomb";
    EXPECT_TRUE(m_server.isRunning());
    const HttpReply after = httpGet(port, QStringLiteral("/metrics"));
    EXPECT_EQ(after.status, 200) << after.error.toStdString();
}

// Asks the server to stop while three kinds of status client still hold connections, and measures
// the time until it has ended.
TEST_F(StatusPageTest, SigtermEndsTheServerWhileClientsTrickleOrStaySilent)
{
    QString error;
    ASSERT_TRUE(
        m_server.start(m_catalogue, {QStringLiteral("--status"), QStringLiteral("0")}, &error))
        << error;
    const quint16 port = statusPort(m_server);
    ASSERT_NE(port, 0) << events(m_server);
    RawClient terminal(QHostAddress(QStringLiteral("127.0.0.32")));
    ASSERT_TRUE(terminal.logIn(m_server.port(), m_server.user(), m_server.password(), &error))
        << error.toStdString();

    // One client sends a header byte every 200 ms for as long as the test
    // runs; one connects and says nothing; one asks for the page and never
    // reads.
    std::atomic<bool> stop{false};
    std::atomic<int> trickled{0};
    std::thread trickler([&] {
        const int fd = connectRaw(port);
        if (fd < 0)
            return;
        const char *start = "GET / HTTP/1.1\r\nX-Slow: ";
        ::send(fd, start, std::strlen(start), MSG_NOSIGNAL);
        // Each byte keeps the connection active without ever completing the head. The loop ends by
        // the flag or when sending to the closed connection fails.
        while (!stop && ::send(fd, "s", 1, MSG_NOSIGNAL) == 1) {
            ++trickled;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ::close(fd);
    });
    const int silent = connectRaw(port);
    const int notReading = connectRaw(port);
    ASSERT_GE(silent, 0);
    ASSERT_GE(notReading, 0);
    // 90 requests stay below the 100 a connection serves, so that limit does not end the
    // connection. They come to 3465 bytes, little enough to be sent in one call, which the
    // assertion requires.
    const QByteArray many = pipelinedGets(90);
    ASSERT_EQ(::send(notReading, many.constData(), size_t(many.size()), MSG_NOSIGNAL), many.size());
    // Waits up to 5 s for four trickled bytes, which at 200 ms apart need about 600 ms, so the
    // slow client is well under way when the server is told to stop.
    for (int i = 0; i < 100 && trickled < 4; ++i)
        QThread::msleep(50);
    ASSERT_GE(trickled.load(), 4) << "the trickling client did not get going";
    ASSERT_EQ(terminal.lookUp(productBarcode(2)), 1);

    QElapsedTimer t;
    t.start();
    // The flag is set only after stop has returned: the trickling client must go on sending
    // throughout the shutdown, or the time measured would prove nothing about it.
    m_server.stop();
    const qint64 stopMs = t.elapsed();
    stop = true;
    trickler.join();
    ::close(silent);
    ::close(notReading);
    std::cout << "SIGTERM to exit with a trickling client: " << stopMs << " ms\n";
    // Below the 5 s a head may take, so a server that waited for the silent client's time to run
    // out would fail here.
    EXPECT_LT(stopMs, 3000) << "a status client held up the shutdown";
    EXPECT_TRUE(m_server.exitedCleanly()) << events(m_server);
}

}  // namespace

// The certificate the price service shows, on the page and in /metrics;
// without TLS the page says so and /metrics has no certificate.
TEST_F(StatusPageTest, TheTlsCertificateIsShownWithItsExpiry)
{
    struct Case
    {
        const char *name;
        // Empty means without TLS; the loop below branches on this.
        QString tls;
    };
    const Case cases[] = {{"TLS required", QStringLiteral("required")}, {"TLS off", QString()}};
    // Both cases use the same server object one after the other, so each pass stops it before
    // changing the TLS setting and starting it again. The port is asked for anew, since each start
    // may get another one.
    for (const Case &c : cases) {
        QString error;
        m_server.stop();
        ASSERT_TRUE(m_server.setTls(c.tls, &error)) << error.toStdString();
        ASSERT_TRUE(
            m_server.start(m_catalogue, {QStringLiteral("--status"), QStringLiteral("0")}, &error))
            << error.toStdString();
        const quint16 port = statusPort(m_server);
        ASSERT_NE(port, 0) << c.name;
        const HttpReply page = httpGet(port, QStringLiteral("/"));
        const HttpReply metrics = httpGet(port, QStringLiteral("/metrics"));
        ASSERT_EQ(page.status, 200) << c.name;
        ASSERT_EQ(metrics.status, 200) << c.name;
        const QString name = QStringLiteral("etikon_tls_certificate_expiry_timestamp_seconds");
        if (c.tls.isEmpty()) {
            EXPECT_TRUE(page.body.contains("prices and log-ins in clear text")) << c.name;
            // Looks for the bare name, so that not even a HELP or TYPE line of the family may
            // appear without TLS.
            EXPECT_FALSE(metrics.body.contains(name.toUtf8())) << c.name;
            continue;
        }
        // value(0) gives a null certificate when the file holds none, where indexing an empty list
        // would be out of range.
        const QSslCertificate certificate =
            QSslCertificate::fromPath(m_server.certificateFile()).value(0);
        const QString fingerprint = m_server.certificateFingerprint();
        EXPECT_TRUE(page.body.contains(fingerprint.toUtf8())) << c.name;
        // The whole line is compared, with the label order and the line end, so the expiry in
        // seconds since 1970 must match to the last digit.
        const QByteArray line = QStringLiteral("%1{fingerprint=\"%2\",mode=\"required\"} %3\n")
                                    .arg(name, fingerprint)
                                    .arg(certificate.expiryDate().toSecsSinceEpoch())
                                    .toUtf8();
        EXPECT_TRUE(metrics.body.contains(line)) << c.name << ": " << metrics.body.toStdString();
        // Prometheus' own parser reads the family.
        QString why;
        const auto parsed = parseMetrics(metrics.body, &why);
        ASSERT_TRUE(parsed) << why.toStdString();
    }
}
