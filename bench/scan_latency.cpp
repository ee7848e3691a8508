// Scan-to-display latency of the real window: from the Enter key event in the
// barcode field to the three labels set by the display step, against the real
// price server on loopback with a demo catalogue. Hits (main barcode), hits
// only in the second barcode, and misses are mixed. Prints a Markdown table.
//
//   bench_scan_latency [--products N] [--scans N]
//
// The window runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.

#include "MainForm.h"
#include "TestServer.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Scan
{
    QString barcode;
    int kind;  // 0 main-barcode hit, 1 second-barcode hit, 2 miss
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

QString ean13(quint64 twelveDigits)
{
    QString d = QString::number(twelveDigits).rightJustified(12, u'0');
    int sum = 0;
    for (int i = 0; i < 12; ++i)
        sum += (d.at(i).unicode() - u'0') * (i % 2 ? 3 : 1);
    return d + QString::number((10 - sum % 10) % 10);
}

// Picks barcodes straight from the catalogue file, so the scans are real ones.
std::vector<Scan> pickScans(const QString &catalogue, int count)
{
    std::vector<Scan> scans;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(catalogue.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return scans;
    QRandomGenerator rng(20240101);
    sqlite3_stmt *mainHit = nullptr;
    sqlite3_stmt *second = nullptr;
    sqlite3_prepare_v2(db, "select ubarkod from urunler where uid = ?", -1, &mainHit, nullptr);
    sqlite3_prepare_v2(db, "select obrk2 from urunler where obrk2 is not null and uid >= ? limit 1", -1,
                       &second, nullptr);
    sqlite3_int64 rows = 0;
    {
        sqlite3_stmt *c = nullptr;
        sqlite3_prepare_v2(db, "select max(uid) from urunler", -1, &c, nullptr);
        if (sqlite3_step(c) == SQLITE_ROW)
            rows = sqlite3_column_int64(c, 0);
        sqlite3_finalize(c);
    }
    for (int i = 0; i < count && rows > 0; ++i) {
        const int kind = i % 3;
        if (kind == 0 || kind == 1) {
            sqlite3_stmt *s = kind == 0 ? mainHit : second;
            sqlite3_reset(s);
            sqlite3_bind_int64(s, 1, 1 + sqlite3_int64(rng.bounded(quint64(rows))));
            if (sqlite3_step(s) == SQLITE_ROW) {
                QString text = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)));
                if (kind == 1)  // one of the further barcodes
                    text = text.split(QRegularExpression(QStringLiteral("[ ,]+")), Qt::SkipEmptyParts).value(0);
                scans.push_back({text, kind});
                continue;
            }
        }
        // 2 is not a GS1 prefix in use in the demo catalogue: a miss.
        scans.push_back({ean13(200000000000ULL + rng.bounded(99999999ULL)), 2});
    }
    sqlite3_finalize(mainHit);
    sqlite3_finalize(second);
    sqlite3_close(db);
    return scans;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    QCommandLineOption productsOpt(QStringLiteral("products"), QStringLiteral("catalogue size"),
                                   QStringLiteral("N"), QStringLiteral("100000"));
    QCommandLineOption scansOpt(QStringLiteral("scans"), QStringLiteral("number of scans"),
                                QStringLiteral("N"), QStringLiteral("1200"));
    parser.addOptions({productsOpt, scansOpt});
    parser.process(app);
    const int products = parser.value(productsOpt).toInt();
    const int count = parser.value(scansOpt).toInt();

    etikon::test::TestServer server;
    const QString catalogue = server.dir() + QStringLiteral("/demo.db");
    QProcess demo;
    demo.start(etikon::test::TestServer::serverBinary(),
               {QStringLiteral("demo"), QStringLiteral("--catalogue"), QStringLiteral("sqlite:") + catalogue,
                QStringLiteral("--products"), QString::number(products)});
    if (!demo.waitForFinished(600000) || demo.exitCode() != 0) {
        std::fprintf(stderr, "demo catalogue failed: %s\n", demo.readAllStandardError().constData());
        return 2;
    }
    QString error;
    if (!server.start(catalogue, {}, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    const std::vector<Scan> scans = pickScans(catalogue, count);

    QTemporaryDir folder;
    QDir::setCurrent(folder.path());
    server.writeClientIni(folder.path());
    {
        QFile ip(QStringLiteral("ip.snc"));
        ip.open(QIODevice::WriteOnly);
        ip.write("127.0.0.1\r\n");
    }
    TForm1 form(etikon::remote::ClientConfig::load(), etikon::runtime::FormatSettings::capture());
    form.FormCreate();
    form.show();
    form.FormShow();
    QApplication::processEvents();

    std::vector<double> byKind[3];
    std::vector<double> all;
    int notShown = 0;
    // One warm-up scan opens the connection; it is not counted.
    for (int i = -1; i < int(scans.size()); ++i) {
        const Scan &scan = scans[std::max(i, 0)];
        form.Edit1->setText(scan.barcode);
        QElapsedTimer timer;
        timer.start();
        QTest::keyClick(form.Edit1, Qt::Key_Return);
        // The display step empties the field after it has set the three labels.
        while (!form.Edit1->text().isEmpty() && timer.elapsed() < 20000)
            QCoreApplication::processEvents();
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (i < 0)
            continue;
        if (!form.Edit1->text().isEmpty())
            ++notShown;
        const bool found = form.Label5->text() != QStringLiteral("Ürün Bulunamadı");
        if (found != (scan.kind != 2))
            ++notShown;
        byKind[scan.kind].push_back(ms);
        all.push_back(ms);
    }

    const char *names[] = {"hit on the main barcode", "hit on a second barcode only", "miss"};
    std::printf("| scans | count | median ms | p99 ms |\n|---|---:|---:|---:|\n");
    for (int k = 0; k < 3; ++k)
        std::printf("| %s | %zu | %.3f | %.3f |\n", names[k], byKind[k].size(),
                    percentile(byKind[k], 0.5), percentile(byKind[k], 0.99));
    std::printf("| all | %zu | %.3f | %.3f |\n", all.size(), percentile(all, 0.5), percentile(all, 0.99));
    std::printf("\n%d products; scans whose result did not match their kind: %d\n", products, notShown);
    return notShown == 0 ? 0 : 1;
}
