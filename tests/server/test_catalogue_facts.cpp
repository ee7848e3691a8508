// The catalogue on the status page and in /metrics. First the worker that
// reads the catalogue's figures (CatalogueWatch) on its own: one read at a
// time, requests made during a read served by one more read, every period,
// and a stop that does not wait for a read that ignores it. Then a real
// etikon-server on each backend (a table over SQLite and PostgreSQL): no
// import yet, a good import, then a failed one (a header-only till export
// with --replace, from a file whose name holds markup), each seen on the
// page and in /metrics, read by Debian's Prometheus parser and the page by
// an HTML checker that can fail (its own cases first); and SIGHUP reads
// the figures again at once when the period is an hour (an import, then a
// row deleted in place). Every wait is a bounded poll.

#include "Backends.h"
#include "MonitoringHelpers.h"
#include "TestServer.h"
#include "monitoring/CatalogueWatch.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <vector>

using namespace etikon::test;
using etikon::server::CatalogueFigures;
using etikon::server::CatalogueWatch;

namespace {

// Polls until done() holds; false after timeoutMs.
template <class Done>
bool waitFor(Done &&done, int timeoutMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(20);
    }
    return true;
}

// ---- the worker on its own ----

TEST(CatalogueWatch, ReadsOneAtATimeAndServesRequestsMadeDuringAReadWithOneMore)
{
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> reads{0};
    std::atomic<bool> release{false};
    std::mutex mutex;
    std::vector<qint64> seen;
    CatalogueWatch watch(
        [&](const std::atomic<bool> &stop) {
            const int now = ++running;
            most = std::max(most.load(), now);
            const int n = ++reads;
            // The first read is held until the requests below are made.
            while (n == 1 && !release.load() && !stop.load())
                QThread::msleep(2);
            --running;
            CatalogueFigures f;
            f.products = n;
            return f;
        },
        [&](const CatalogueFigures &f) {
            const std::lock_guard lock(mutex);
            seen.push_back(f.products);
        },
        std::chrono::hours(1));
    ASSERT_TRUE(waitFor([&] { return reads.load() == 1; })) << "the first read comes at start";
    for (int i = 0; i < 50; ++i)
        watch.refresh();
    release = true;
    ASSERT_TRUE(waitFor([&] {
        const std::lock_guard lock(mutex);
        return seen.size() == 2;
    }));
    ASSERT_TRUE(watch.stop(std::chrono::seconds(5)));
    EXPECT_EQ(reads.load(), 2) << "50 requests during one read make one more read";
    EXPECT_EQ(most.load(), 1) << "two reads ran at the same time";
    EXPECT_EQ(seen, (std::vector<qint64>{1, 2}));
}

TEST(CatalogueWatch, ReadsAgainEveryPeriodWithThePeriodItWasGiven)
{
    std::atomic<int> reads{0};
    std::atomic<qint64> period{0};
    CatalogueWatch watch(
        [&](const std::atomic<bool> &) {
            ++reads;
            return CatalogueFigures();
        },
        [&](const CatalogueFigures &f) { period = f.periodMs; }, std::chrono::hours(1));
    ASSERT_TRUE(waitFor([&] { return reads.load() == 1; }));
    EXPECT_EQ(period.load(), 3600 * 1000);
    watch.setPeriod(std::chrono::milliseconds(30));
    EXPECT_TRUE(waitFor([&] { return reads.load() >= 4; }))
        << "a shorter period takes effect while the worker waits: " << reads.load();
    EXPECT_TRUE(waitFor([&] { return period.load() == 30; }));
}

TEST(CatalogueWatch, StopEndsAReadThatWatchesItAndDropsItsResult)
{
    std::atomic<bool> reading{false};
    std::atomic<int> sunk{0};
    {
        CatalogueWatch watch(
            [&](const std::atomic<bool> &stop) {
                reading = true;
                // A count that would take an hour, but looks at the flag.
                QElapsedTimer t;
                t.start();
                while (!stop.load() && t.elapsed() < 3600 * 1000)
                    QThread::msleep(2);
                return CatalogueFigures();
            },
            [&](const CatalogueFigures &) { ++sunk; }, std::chrono::hours(1));
        ASSERT_TRUE(waitFor([&] { return reading.load(); }));
        EXPECT_TRUE(watch.stop(std::chrono::seconds(10)));
    }
    EXPECT_EQ(sunk.load(), 0) << "a read given up at stop is not shown";
}

TEST(CatalogueWatch, StopDoesNotWaitForAReadThatIgnoresIt)
{
    // Shared with the worker, which outlives the watch here.
    const auto release = std::make_shared<std::atomic<bool>>(false);
    const auto finished = std::make_shared<std::atomic<bool>>(false);
    const auto reading = std::make_shared<std::atomic<bool>>(false);
    {
        CatalogueWatch watch(
            [release, finished, reading](const std::atomic<bool> &) {
                *reading = true;
                // A connection waiting for its connect timeout.
                QElapsedTimer t;
                t.start();
                while (!release->load() && t.elapsed() < 20000)
                    QThread::msleep(2);
                *finished = true;
                return CatalogueFigures();
            },
            [](const CatalogueFigures &) {}, std::chrono::hours(1));
        ASSERT_TRUE(waitFor([&] { return reading->load(); }));
        EXPECT_FALSE(watch.stop(std::chrono::milliseconds(100)));
        EXPECT_FALSE(finished->load());
    }  // the watch is gone; its worker still reads
    *release = true;
    EXPECT_TRUE(waitFor([&] { return finished->load(); }))
        << "the left worker ends by itself once its read returns";
}

// ---- the HTML checker, which the page tests rely on ----

bool wellFormed(const QByteArray &page, QString *why)
{
    const ProcessResult r = runProcess(QStringLiteral("python3"),
                                       {QStringLiteral(ETIKON_CHECK_HTML_SCRIPT)}, 30000, page);
    *why = QString::fromUtf8(r.err).trimmed();
    return r.exitCode == 0;
}

TEST(HtmlCheck, RefusesPagesThatAreNotWellFormed)
{
    const QByteArray head =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\">"
        "<title>t</title></head>\n<body>\n";
    struct Case
    {
        const char *name;
        QByteArray page;
        bool good;
    };
    const Case cases[] = {
        {"good", head + "<p id=\"a\">x &amp; y</p><svg><rect x=\"1\"/></svg>\n</body>\n</html>\n",
         true},
        {"unclosed element", head + "<section><p>x</p>\n</body>\n</html>\n", false},
        {"crossed elements", head + "<b><i>x</b></i>\n</body>\n</html>\n", false},
        {"stray end tag", head + "</td>\n</body>\n</html>\n", false},
        {"id twice", head + "<p id=\"a\">1</p><p id=\"a\">2</p>\n</body>\n</html>\n", false},
        {"unquoted attribute", head + "<p class=x>1</p>\n</body>\n</html>\n", false},
        {"text after the end", head + "</body>\n</html>\ntrailing", false},
        {"no doctype", "<html><body></body></html>", false},
        {"unknown reference", head + "<p>&bogus;</p>\n</body>\n</html>\n", false},
    };
    for (const Case &c : cases) {
        QString why;
        EXPECT_EQ(wellFormed(c.page, &why), c.good) << c.name << ": " << why.toStdString();
    }
}

// ---- the page and /metrics of a real server ----

const QByteArray kHeader = "ubarkod;uad;usonsatfiy;obrk2\n";

// The text of the element with this id up to its first inner tag (the page
// writes the values the tests read as such text).
QString elementText(const QByteArray &page, const QString &id)
{
    const QRegularExpression re(
        QStringLiteral("id=\"%1\">([^<]*)<").arg(QRegularExpression::escape(id)));
    const auto m = re.match(QString::fromUtf8(page));
    return m.hasMatch() ? m.captured(1) : QStringLiteral("<no element %1>").arg(id);
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

class CatalogueFactsTest : public ::testing::TestWithParam<Backend>
{
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_POSTGRES(GetParam());
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_FALSE(pythonWithPrometheusClient().isEmpty())
            << "python3-prometheus-client is not installed (scripts/install-deps.sh)";
        m_catalogue = std::make_unique<BackendCatalogue>(
            GetParam(), m_dir.path(),
            QList<Product>{{QStringLiteral("8690000000017"), QStringLiteral("Elma"),
                            QStringLiteral("1.50"), std::nullopt},
                           {QStringLiteral("8690000000024"), QStringLiteral("Armut"),
                            QStringLiteral("2.25"), std::nullopt}});
        // The server's role reads what urunler's readers read.
        if (GetParam() == Backend::Postgres)
            m_catalogue->exec(QStringLiteral("GRANT SELECT ON urunler TO PUBLIC"));
    }

    void startServer(const QString &refreshSeconds)
    {
        QString error;
        ASSERT_TRUE(m_server.start(m_catalogue->spec(),
                                   {QStringLiteral("--status"), QStringLiteral("0"),
                                    QStringLiteral("--status-refresh"), refreshSeconds},
                                   &error))
            << error.toStdString();
        m_port = statusPort(m_server);
        ASSERT_NE(m_port, 0) << events(m_server);
    }

    // /metrics as Debian's Prometheus parser reads it; an empty map (and
    // m_metricsError) when it cannot be read or is not valid.
    QMap<QString, double> metrics()
    {
        const HttpReply r = httpGet(m_port, QStringLiteral("/metrics"));
        const auto parsed = parseMetrics(r.body, &m_metricsError);
        return parsed.value_or(QMap<QString, double>());
    }

    QByteArray page()
    {
        const HttpReply r = httpGet(m_port, QStringLiteral("/"));
        EXPECT_EQ(r.status, 200) << r.error.toStdString();
        return r.body;
    }

    ToolRun import(const QString &csv, const QStringList &extra = {})
    {
        return runTool(QStringList{QStringLiteral("import"), QStringLiteral("--catalogue"),
                                   m_catalogue->spec(), csv} +
                       extra);
    }

    QTemporaryDir m_dir;
    std::unique_ptr<BackendCatalogue> m_catalogue;
    TestServer m_server;
    quint16 m_port = 0;
    QString m_metricsError;
};

TEST_P(CatalogueFactsTest, AGoodImportThenAFailedOneAreSeenOnThePageAndInMetrics)
{
    startServer(QStringLiteral("1"));
    const QString kProducts = QStringLiteral("etikon_catalogue_products");
    const QString kSuccess = QStringLiteral("etikon_catalogue_last_import_success");
    const QString kFinished = QStringLiteral("etikon_catalogue_last_import_timestamp_seconds");
    const QString kChanged = QStringLiteral("etikon_catalogue_last_change_timestamp_seconds");
    QString why;

    // ---- no import recorded yet: the count, no import families ----
    QMap<QString, double> m;
    ASSERT_TRUE(waitFor([&] {
        m = metrics();
        return m.value(kProducts, -1) == 2;
    })) << "products never 2: "
        << m_metricsError.toStdString() << events(m_server);
    EXPECT_FALSE(m.contains(kSuccess));
    EXPECT_FALSE(m.contains(kFinished));
    QByteArray body = page();
    EXPECT_EQ(elementText(body, QStringLiteral("catalogue-products")), QStringLiteral("2"));
    EXPECT_TRUE(elementText(body, QStringLiteral("import-finished")).startsWith("none recorded"));
    EXPECT_FALSE(body.contains("id=\"import-alert\""));
    EXPECT_TRUE(wellFormed(body, &why)) << why.toStdString();

    // ---- a good import: three rows, one barcode twice, one with blanks ----
    const QString good = m_dir.filePath(QStringLiteral("kasa.csv"));
    writeFile(good, kHeader + "8690000000031;a;1;\n8690000000031;b;2;\n 8690000000048 ;c;3;\n");
    const qint64 goodStarted = QDateTime::currentSecsSinceEpoch();
    const ToolRun goodRun = import(good, {QStringLiteral("--replace")});
    ASSERT_EQ(goodRun.exitCode, 0) << goodRun.output.toStdString();
    ASSERT_TRUE(waitFor([&] {
        m = metrics();
        return m.value(kSuccess, -1) == 1 && m.value(kFinished, -1) >= goodStarted &&
               m.value(kProducts, -1) == 3;
    })) << "the good import never showed: "
        << m_metricsError.toStdString() << events(m_server);
    EXPECT_GE(m.value(kChanged, -1), goodStarted);
    EXPECT_LE(m.value(kFinished), QDateTime::currentSecsSinceEpoch());
    body = page();
    EXPECT_EQ(elementText(body, QStringLiteral("catalogue-products")), QStringLiteral("3"));
    EXPECT_EQ(elementText(body, QStringLiteral("import-rows")), QStringLiteral("3"));
    EXPECT_EQ(elementText(body, QStringLiteral("import-duplicates")), QStringLiteral("1"));
    EXPECT_EQ(elementText(body, QStringLiteral("import-warnings")), QStringLiteral("2"));
    EXPECT_TRUE(body.contains("<span class=\"ok\">OK</span>"));
    EXPECT_FALSE(body.contains("FAILED"));
    EXPECT_FALSE(body.contains("id=\"import-alert\""));
    EXPECT_EQ(elementText(body, QStringLiteral("import-file")), QString());  // a span inside
    EXPECT_TRUE(body.contains(good.toHtmlEscaped().toUtf8() + "</span>")) << body.toStdString();
    EXPECT_TRUE(wellFormed(body, &why)) << why.toStdString();

    // ---- a failed import: a header-only export with --replace, from a
    // file whose name is markup; the catalogue stays as it was ----
    const QString bad = m_dir.filePath(QStringLiteral("kasa <b>&'\".csv"));
    writeFile(bad, kHeader);
    const qint64 badStarted = QDateTime::currentSecsSinceEpoch();
    const ToolRun badRun = import(bad, {QStringLiteral("--replace")});
    ASSERT_EQ(badRun.exitCode, 1) << badRun.output.toStdString();
    ASSERT_TRUE(waitFor([&] {
        m = metrics();
        return m.value(kSuccess, -1) == 0 && m.value(kFinished, -1) >= badStarted;
    })) << "the failed import never showed: "
        << m_metricsError.toStdString() << events(m_server);
    EXPECT_EQ(m.value(kProducts, -1), 3) << "the failed import changed the catalogue";
    EXPECT_TRUE(m.contains(kChanged));
    EXPECT_LT(m.value(kChanged, -1), double(badStarted) + 1)
        << "a failed import is not a change of the catalogue";
    body = page();
    EXPECT_TRUE(body.contains("id=\"import-alert\"")) << "a failure must stand out";
    EXPECT_TRUE(body.contains("<span class=\"failed\">FAILED</span>"));
    EXPECT_TRUE(elementText(body, QStringLiteral("import-error"))
                    .contains(QStringLiteral("the file holds no products")))
        << elementText(body, QStringLiteral("import-error")).toStdString();
    EXPECT_FALSE(body.contains("<b>&")) << "the file's name became markup";
    EXPECT_TRUE(body.contains("kasa &lt;b&gt;&amp;&#39;&quot;.csv")) << body.toStdString();
    EXPECT_EQ(elementText(body, QStringLiteral("catalogue-products")), QStringLiteral("3"));
    EXPECT_TRUE(wellFormed(body, &why)) << why.toStdString();

    if (GetParam() == Backend::Postgres) {
        // The record table is readable by whoever may read urunler.
        const auto rows = m_catalogue->postgres()->rows(
            QStringLiteral("SELECT has_table_privilege('public', 'etikon_last_import', 'SELECT'), "
                           "has_table_privilege('public', 'etikon_last_import', 'INSERT')"));
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0], (QStringList{QStringLiteral("t"), QStringLiteral("f")}));
    }
}

TEST_P(CatalogueFactsTest, ASighupReadsTheFiguresAgainAtOnce)
{
    // An hour between reads: only the reload can show the import.
    startServer(QStringLiteral("3600"));
    const QString kSuccess = QStringLiteral("etikon_catalogue_last_import_success");
    QMap<QString, double> m;
    ASSERT_TRUE(waitFor([&] {
        m = metrics();
        return m.value(QStringLiteral("etikon_catalogue_products"), -1) == 2;
    })) << m_metricsError.toStdString()
        << events(m_server);
    ASSERT_FALSE(m.contains(kSuccess));

    const QString bad = m_dir.filePath(QStringLiteral("kasa.csv"));
    writeFile(bad, kHeader + "8,69E+12;a;1;\n");
    const ToolRun run = import(bad);
    ASSERT_EQ(run.exitCode, 1) << run.output.toStdString();
    ASSERT_EQ(::kill(pid_t(m_server.pid()), SIGHUP), 0);
    ASSERT_TRUE(waitFor([&] {
        m = metrics();
        return m.value(kSuccess, -1) == 0;
    })) << "the reload did not read the catalogue's figures again: "
        << m_metricsError.toStdString() << events(m_server);
    const QByteArray body = page();
    EXPECT_TRUE(elementText(body, QStringLiteral("import-error"))
                    .contains(QStringLiteral("line 2: ubarkod &quot;8,69E+12&quot;")))
        << body.toStdString();
    QString why;
    EXPECT_TRUE(wellFormed(body, &why)) << why.toStdString();

    // A change written into the catalogue in place (no import, no rename)
    // is counted too: a count is reused only for the same file unchanged.
    m_catalogue->exec(QStringLiteral("DELETE FROM urunler WHERE ubarkod = '8690000000024'"));
    ASSERT_EQ(::kill(pid_t(m_server.pid()), SIGHUP), 0);
    EXPECT_TRUE(waitFor([&] {
        m = metrics();
        return m.value(QStringLiteral("etikon_catalogue_products"), -1) == 1;
    })) << "the count did not follow a change in place: "
        << m.value(QStringLiteral("etikon_catalogue_products"), -1) << events(m_server);
}

INSTANTIATE_TEST_SUITE_P(Backends,
                         CatalogueFactsTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         BackendParamName());

}  // namespace
