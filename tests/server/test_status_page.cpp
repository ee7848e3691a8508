// The status page and /metrics against a real etikon-server with --stats and
// --status: 10,000 lookups from four terminals (some not found, with a
// barcode full of markup), then /metrics read by Debian's Prometheus parser,
// the page read by headless chromium (DOM and a screenshot) and the report
// of the statistics file, each compared with what was sent. Then the status
// server's bounds: idle connections that fill it hold up neither the price
// service nor, once gone, the page; requests over the limits are refused.

#include "LookupCommand.h"
#include "MonitoringHelpers.h"
#include "RawClient.h"
#include "TestServer.h"

#include <QDate>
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

#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

using namespace etikon::test;

namespace {

constexpr int kLookups = 10000;
constexpr int kProducts = 40;

QString productBarcode(int i)
{
    return QStringLiteral("86900000%1").arg(i, 5, 10, QLatin1Char('0'));
}

// Not in the catalogue, each with its weight among the misses: the page and
// the report must rank them by count.
struct Missing
{
    QString barcode;
    int weight;
};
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

struct Sent
{
    qint64 found = 0;
    qint64 notFound = 0;
    std::map<QString, qint64> missCount;
    std::map<QString, std::set<QString>> missTerminals;
    std::map<QString, std::pair<qint64, qint64>> perTerminal;  // found, not found
};

QString metricKey(const QString &name, const QString &labels = {})
{
    return labels.isEmpty() ? name : name + u'{' + labels + u'}';
}

// The samples of /metrics once `ready` holds for them, polled for at most 10 s.
QMap<QString, double> metricsWhen(quint16 port,
                                  const std::function<bool(const QMap<QString, double> &)> &ready,
                                  QString *error)
{
    QMap<QString, double> last;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const HttpReply reply = httpGet(port, QStringLiteral("/metrics"));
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

int domNumber(const QString &dom, const QString &id)
{
    const QRegularExpression re(QStringLiteral("id=\"%1\">([0-9]+)<").arg(id));
    const auto m = re.match(dom);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

class StatusPageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_catalogue = m_dir.filePath(QStringLiteral("catalogue.db"));
        m_stats = m_dir.filePath(QStringLiteral("stats.db"));
        QList<Product> products;
        for (int i = 1; i <= kProducts; ++i)
            products.append({productBarcode(i), QStringLiteral("Ürün %1").arg(i),
                             QStringLiteral("%1.50").arg(i), std::nullopt});
        writeSqliteCatalogue(m_catalogue, products);
    }

    QTemporaryDir m_dir;
    QString m_catalogue;
    QString m_stats;
    TestServer m_server;
};

TEST_F(StatusPageTest, TenThousandLookupsGiveMatchingMetricsPageAndReport)
{
    const QString chromium = chromiumBinary();
    ASSERT_FALSE(chromium.isEmpty()) << "chromium is not installed (scripts/install-deps.sh)";
    ASSERT_FALSE(pythonWithPrometheusClient().isEmpty())
        << "python3-prometheus-client is not installed (scripts/install-deps.sh)";
    QString error;
    ASSERT_TRUE(m_server.start(m_catalogue,
                               {QStringLiteral("--stats"), m_stats, QStringLiteral("--status"),
                                QStringLiteral("127.0.0.1:0")},
                               &error))
        << error;
    const quint16 port = statusPort(m_server);
    ASSERT_NE(port, 0) << events(m_server);
    const QDate dayBefore = QDate::currentDate();

    std::vector<std::unique_ptr<RawClient>> terminals;
    for (const QString &address : kTerminals) {
        terminals.push_back(std::make_unique<RawClient>(QHostAddress(address)));
        ASSERT_TRUE(
            terminals.back()->logIn(m_server.port(), m_server.user(), m_server.password(), &error))
            << address << ": " << error.toStdString();
    }
    // Calls that are not lookups: counted by error code, never as lookups.
    RawClient &first = *terminals.front();
    const auto reset = first.call(first.lookupCall(QString(), 0, 2));
    EXPECT_EQ(replyType(reset), QStringLiteral("result")) << describe(reset);
    const auto bad = first.query(QStringLiteral("select foo from urunler"));
    EXPECT_EQ(errorCode(bad), QStringLiteral("sql-error")) << describe(bad);
    const auto count = first.query(QStringLiteral("select count(*) from urunler"));
    EXPECT_EQ(replyType(count), QStringLiteral("result")) << describe(count);
    etikon::protocol::CallRequest elsewhere =
        first.lookupCall(etikon::remote::lookupCommandText(productBarcode(1)));
    elsewhere.provider = QStringLiteral("OtherProvider");
    const auto unknown = first.call(elsewhere);
    EXPECT_EQ(errorCode(unknown), QStringLiteral("unknown-provider")) << describe(unknown);
    {
        RawClient intruder(QHostAddress(QStringLiteral("127.0.0.15")));
        EXPECT_FALSE(
            intruder.logIn(m_server.port(), m_server.user(), QStringLiteral("wrong"), &error));
    }

    // The lookups: a fixed pseudo-random mix, one miss in eight.
    std::vector<QString> missBag;
    for (const Missing &m : kMissing)
        for (int k = 0; k < m.weight; ++k)
            missBag.push_back(m.barcode);
    std::mt19937 rng(20240501);
    Sent sent;
    for (int i = 0; i < kLookups; ++i) {
        const size_t t = rng() % terminals.size();
        const bool miss = rng() % 8 == 0;
        const QString barcode =
            miss ? missBag[rng() % missBag.size()] : productBarcode(int(rng() % kProducts) + 1);
        QString code;
        const int rows = terminals[t]->lookUp(barcode, &code);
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
        ASSERT_TRUE(metrics.contains(e.key)) << e.key.toStdString();
        EXPECT_EQ(metrics.value(e.key), e.value) << e.key.toStdString();
    }
    EXPECT_GT(metrics.value(QStringLiteral("etikon_lookup_duration_seconds_sum")), 0);

    // ---- the page, as headless chromium sees it ----
    const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(port);
    const HttpReply plain = httpGet(port, QStringLiteral("/"));
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.contentType, QStringLiteral("text/html; charset=utf-8"));
    EXPECT_FALSE(plain.body.contains("<script")) << "the page has no script";
    EXPECT_EQ(httpGet(port, QStringLiteral("/nothing-here")).status, 404);

    const ProcessResult dump =
        chromiumDumpDom(url, m_dir.filePath(QStringLiteral("chromium-profile-dom")));
    ASSERT_EQ(dump.exitCode, 0) << dump.err.toStdString();
    const QString dom = QString::fromUtf8(dump.out);
    ASSERT_TRUE(dom.contains(QStringLiteral("id=\"hour-chart\""))) << dom.left(2000).toStdString();
    const bool sameDay = QDate::currentDate() == dayBefore;
    if (sameDay) {
        EXPECT_EQ(domNumber(dom, QStringLiteral("lookups-today")), kLookups);
        EXPECT_EQ(domNumber(dom, QStringLiteral("not-found-today")), sent.notFound);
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
    std::sort(ranking.begin(), ranking.end(), [](const auto &a, const auto &b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (sameDay) {
        static const QRegularExpression rowRe(
            QStringLiteral("<tr><td class=\"code\">(.*?)</td><td class=\"n\">(\\d+)</td><td "
                           "class=\"n\">(\\d+)</td>"));
        std::vector<std::tuple<QString, qint64, qint64>> shown;
        for (auto it = rowRe.globalMatch(dom); it.hasNext();) {
            const auto m = it.next();
            // The DOM dump writes text with <, > and & escaped.
            QString text = m.captured(1);
            text.replace(QLatin1String("&lt;"), QLatin1String("<"))
                .replace(QLatin1String("&gt;"), QLatin1String(">"))
                .replace(QLatin1String("&amp;"), QLatin1String("&"));
            shown.emplace_back(text, m.captured(2).toLongLong(), m.captured(3).toLongLong());
        }
        ASSERT_EQ(shown.size(), ranking.size());
        for (size_t i = 0; i < ranking.size(); ++i) {
            EXPECT_EQ(std::get<0>(shown[i]), ranking[i].first) << "row " << i;
            EXPECT_EQ(std::get<1>(shown[i]), ranking[i].second) << ranking[i].first.toStdString();
            EXPECT_EQ(std::get<2>(shown[i]), qint64(sent.missTerminals[ranking[i].first].size()))
                << ranking[i].first.toStdString();
        }
    }
    EXPECT_FALSE(dom.contains(QStringLiteral("<b>\""))) << "a barcode became markup";

    // A phone-sized screenshot: the page renders, with the bars of the chart.
    const QString png = m_dir.filePath(QStringLiteral("status-page.png"));
    const ProcessResult shot = chromiumScreenshot(
        url, png, m_dir.filePath(QStringLiteral("chromium-profile-shot")), 412, 1400);
    ASSERT_EQ(shot.exitCode, 0) << shot.err.toStdString();
    const QImage image(png);
    ASSERT_FALSE(image.isNull()) << "no screenshot at " << png.toStdString();
    EXPECT_EQ(image.width(), 412);
    qint64 barPixels = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) == QColor(0x2f, 0x6f, 0xb5))
                ++barPixels;
    EXPECT_GT(barPixels, 100) << "no bar of found lookups in the screenshot";
    if (const QByteArray keep = qgetenv("ETIKON_STATUS_SCREENSHOT"); !keep.isEmpty()) {
        QFile::remove(QString::fromLocal8Bit(keep));
        QFile::copy(png, QString::fromLocal8Bit(keep));
    }

    // ---- the report, after the server wrote its last rows ----
    terminals.clear();
    m_server.stop();
    ASSERT_TRUE(m_server.exitedCleanly()) << events(m_server);
    const ProcessResult csv =
        runReport(m_stats, {QStringLiteral("--format"), QStringLiteral("csv")});
    ASSERT_EQ(csv.exitCode, 0) << csv.err.toStdString();
    const auto blocks = parseCsvBlocks(QString::fromUtf8(csv.out));
    ASSERT_EQ(blocks.size(), 4) << csv.out.toStdString();

    const QList<QStringList> &summary = blocks[0];
    ASSERT_EQ(summary.size(), 2);
    EXPECT_EQ(summary[0].mid(0, 4), (QStringList{"lookups", "found", "not_found", "errors"}));
    EXPECT_EQ(summary[1][0].toLongLong(), kLookups);
    EXPECT_EQ(summary[1][1].toLongLong(), sent.found);
    EXPECT_EQ(summary[1][2].toLongLong(), sent.notFound);
    EXPECT_EQ(summary[1][3].toLongLong(), 0);
    EXPECT_NEAR(summary[1][4].toDouble(), double(sent.found) / kLookups, 0.0001);
    EXPECT_EQ(summary[1][7].toLongLong(), kTerminals.size());

    const QList<QStringList> &notFound = blocks[1];
    ASSERT_EQ(notFound.size(), qsizetype(ranking.size()) + 1);
    for (size_t i = 0; i < ranking.size(); ++i) {
        const QStringList &row = notFound[qsizetype(i) + 1];
        EXPECT_EQ(row[0], ranking[i].first) << "row " << i;
        EXPECT_EQ(row[1].toLongLong(), ranking[i].second) << row[0].toStdString();
        EXPECT_EQ(row[4].toLongLong(), qint64(sent.missTerminals[ranking[i].first].size()))
            << row[0].toStdString();
    }

    const QList<QStringList> &perTerminal = blocks[2];
    ASSERT_EQ(perTerminal.size(), kTerminals.size() + 1);
    for (const QStringList &row : perTerminal.mid(1)) {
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
    EXPECT_TRUE(QString::fromUtf8(text.out).contains(
        QRegularExpression(QStringLiteral("lookups +%1\\n").arg(kLookups))))
        << text.out.toStdString();
}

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
    for (int i = 1; i <= 50; ++i)
        ASSERT_EQ(terminal.lookUp(productBarcode(i % kProducts + 1)), 1) << "lookup " << i;

    for (auto &s : idle)
        s->abort();
    idle.clear();
    const HttpReply reply = httpGet(port, QStringLiteral("/metrics"));
    EXPECT_EQ(reply.status, 200) << reply.error.toStdString();
    EXPECT_TRUE(reply.body.contains("etikon_lookups_total{result=\"found\"} 50"))
        << reply.body.toStdString();
}

TEST_F(StatusPageTest, RequestsOverTheLimitsAreRefused)
{
    QString error;
    ASSERT_TRUE(
        m_server.start(m_catalogue, {QStringLiteral("--status"), QStringLiteral("0")}, &error))
        << error;
    const quint16 port = statusPort(m_server);
    ASSERT_NE(port, 0) << events(m_server);
    const QByteArray big(9000, 'a');
    struct Case
    {
        const char *name;
        QByteArray request;
        int status;
    };
    const std::vector<Case> cases = {
        {"page", "GET / HTTP/1.0\r\n\r\n", 200},
        {"metrics with a query", "GET /metrics?x=1 HTTP/1.0\r\n\r\n", 200},
        {"unknown path", "GET /admin HTTP/1.0\r\n\r\n", 404},
        {"request line over 8 KiB", "GET /?" + big + " HTTP/1.0\r\n\r\n", 414},
        {"header over 8 KiB", "GET / HTTP/1.0\r\nX-A: " + big + "\r\n\r\n", 400},
        {"body over 8 KiB",
         "POST / HTTP/1.0\r\nContent-Length: " + QByteArray::number(big.size() + 1000) +
             "\r\n\r\n" + big + big,
         413},
        {"a method it does not serve", "DELETE /metrics HTTP/1.0\r\n\r\n", 404},
        {"not HTTP", "hello\r\n\r\n", 400},
    };
    for (const Case &c : cases)
        EXPECT_EQ(httpRaw(port, c.request).status, c.status) << c.name;
    // And it still serves.
    EXPECT_EQ(httpGet(port, QStringLiteral("/metrics")).status, 200);
}

}  // namespace

// The certificate the price service shows, on the page and in /metrics;
// without TLS the page says so and /metrics has no certificate.
TEST_F(StatusPageTest, TheTlsCertificateIsShownWithItsExpiry)
{
    struct Case
    {
        const char *name;
        QString tls;
    };
    const Case cases[] = {{"TLS required", QStringLiteral("required")}, {"TLS off", QString()}};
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
            EXPECT_FALSE(metrics.body.contains(name.toUtf8())) << c.name;
            continue;
        }
        const QSslCertificate certificate =
            QSslCertificate::fromPath(m_server.certificateFile()).value(0);
        const QString fingerprint = m_server.certificateFingerprint();
        EXPECT_TRUE(page.body.contains(fingerprint.toUtf8())) << c.name;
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
