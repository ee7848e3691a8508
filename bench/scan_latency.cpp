// Scan-to-pixels latency of the real window: from the Enter key event in the
// barcode field until the frame with the new labels is on the screen, against
// the real price server on loopback. Hits (main barcode), hits only in the
// second barcode, and misses are mixed. Each scan is timed at four points:
//   - the key handler returned (busy cursor, the reset request, the lookup);
//   - the three labels set (the display step, queued after the lookup);
//   - the three labels painted (the repaint that follows, which paints the
//     window's background under them and flushes the frame to the window
//     system);
//   - on the screen: under X (QT_QPA_PLATFORM=xcb, Xvfb), a round trip to
//     the X server after the flush, which it answers only once it has drawn
//     every request before it, the frame included. On other platforms this
//     point is the flush.
// Then the parts the display step is made of are timed alone, so that the
// time can be laid out.
//
//   bench_scan_latency [--products N] [--scans N] [--sqlite PATH]
//                      [--postgresql CONNINFO] [--label TEXT] [--summary FILE]
//
// Without --sqlite a demo catalogue of N products is made in a temporary
// folder. With --postgresql the server serves that PostgreSQL catalogue (a
// demo of the same size holds the same products as the SQLite one, which is
// then used to pick the barcodes). Prints Markdown; the summary file gets
// "key value" lines. The window runs on the offscreen platform unless
// QT_QPA_PLATFORM says otherwise.

#include "BenchSupport.h"
#include "MainForm.h"
#include "TestServer.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#ifdef ETIKON_BENCH_XCB
#include <xcb/xcb.h>
#include <QGuiApplication>
#endif

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using etikon::bench::ean13;
using etikon::bench::openSummary;
using etikon::bench::percentile;
using etikon::bench::summary;

namespace {

struct Scan
{
    QString barcode;
    int kind;  // 0 main-barcode hit, 1 second-barcode hit, 2 miss
};

// Picks barcodes straight from the catalogue file, so the scans are real ones.
std::vector<Scan> pickScans(const QString &catalogue, int count)
{
    std::vector<Scan> scans;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(catalogue.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK)
        return scans;
    QRandomGenerator rng(20240101);
    sqlite3_stmt *mainHit = nullptr;
    sqlite3_stmt *second = nullptr;
    sqlite3_prepare_v2(db, "select ubarkod from urunler where uid = ?", -1, &mainHit, nullptr);
    sqlite3_prepare_v2(db, "select obrk2 from urunler where obrk2 is not null and uid >= ? limit 1",
                       -1, &second, nullptr);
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
                QString text =
                    QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)));
                if (kind == 1)  // one of the further barcodes
                    text =
                        text.split(QRegularExpression(QStringLiteral("[ ,]+")), Qt::SkipEmptyParts)
                            .value(0);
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

// Notes when the widgets it watches are painted: the first paint after
// arm() and which of them have been painted since.
class PaintWatch : public QObject
{
public:
    explicit PaintWatch(const QList<QWidget *> &widgets) : m_widgets(widgets)
    {
        for (QWidget *w : m_widgets)
            w->installEventFilter(this);
    }
    void arm(const QElapsedTimer *clock)
    {
        m_clock = clock;
        m_painted = 0;
        m_firstPaintMs = -1;
    }
    bool painted(int mask) const { return (m_painted & mask) == mask; }
    double firstPaintMs() const { return m_firstPaintMs; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            for (qsizetype i = 0; i < m_widgets.size(); ++i)
                if (m_widgets[i] == watched) {
                    m_painted |= 1 << i;
                    if (m_firstPaintMs < 0 && m_clock)
                        m_firstPaintMs = double(m_clock->nsecsElapsed()) / 1e6;
                }
        return false;
    }

private:
    QList<QWidget *> m_widgets;
    const QElapsedTimer *m_clock = nullptr;
    int m_painted = 0;
    double m_firstPaintMs = -1;
};

// Waits until the window system has drawn every request sent so far: under
// X a round trip (the server answers in order); elsewhere nothing. The
// offscreen platform may offer the X11 interface too, without a connection.
bool onScreen()
{
#ifdef ETIKON_BENCH_XCB
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (xcb_connection_t *c = x11 ? x11->connection() : nullptr) {
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        return true;
    }
#endif
    return false;
}

// Median and 99th percentile of f() in milliseconds, over n runs.
std::pair<double, double> timeOf(int n, const std::function<void()> &f)
{
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        QElapsedTimer t;
        t.start();
        f();
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    return {percentile(ms, 0.5), percentile(ms, 0.99)};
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
    QCommandLineOption sqliteOpt(QStringLiteral("sqlite"),
                                 QStringLiteral("an existing SQLite demo catalogue"),
                                 QStringLiteral("PATH"));
    QCommandLineOption pgOpt(QStringLiteral("postgresql"),
                             QStringLiteral("serve this PostgreSQL demo catalogue"),
                             QStringLiteral("CONNINFO"));
    QCommandLineOption labelOpt(QStringLiteral("label"), QStringLiteral("summary key prefix"),
                                QStringLiteral("TEXT"), QStringLiteral("scan"));
    QCommandLineOption summaryOpt(QStringLiteral("summary"),
                                  QStringLiteral("append key value lines here"),
                                  QStringLiteral("FILE"));
    parser.addOptions({productsOpt, scansOpt, sqliteOpt, pgOpt, labelOpt, summaryOpt});
    parser.process(app);
    int products = parser.value(productsOpt).toInt();
    const int count = parser.value(scansOpt).toInt();
    const QString label = parser.value(labelOpt);
    if (parser.isSet(summaryOpt))
        openSummary(parser.value(summaryOpt));

    etikon::test::TestServer server;
    QString catalogue = parser.value(sqliteOpt);
    if (catalogue.isEmpty()) {
        catalogue = server.dir() + QStringLiteral("/demo.db");
        QProcess demo;
        demo.start(etikon::test::TestServer::serverBinary(),
                   {QStringLiteral("demo"), QStringLiteral("--catalogue"),
                    QStringLiteral("sqlite:") + catalogue, QStringLiteral("--products"),
                    QString::number(products)});
        if (!demo.waitForFinished(600000) || demo.exitCode() != 0) {
            std::fprintf(stderr, "demo catalogue failed: %s\n",
                         demo.readAllStandardError().constData());
            return 2;
        }
    } else {
        sqlite3 *db = nullptr;
        sqlite3_stmt *s = nullptr;
        sqlite3_open_v2(catalogue.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        if (sqlite3_prepare_v2(db, "select count(*) from urunler", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            products = int(sqlite3_column_int64(s, 0));
        sqlite3_finalize(s);
        sqlite3_close(db);
    }
    const bool postgres = parser.isSet(pgOpt);
    const QString served =
        postgres ? QStringLiteral("postgresql:") + parser.value(pgOpt) : catalogue;
    QString error;
    if (!server.start(served, {}, &error)) {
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
    form.activateWindow();
    QTest::qWaitForWindowExposed(&form);
    QApplication::processEvents();
    const bool x11 = onScreen();
    // The barcode field (emptied by every scan) and the three labels; the
    // window itself, painted first in a repaint, marks its start.
    PaintWatch watch({form.Edit1, form.Label3, form.Label4, form.Label5, &form});

    enum Point { Key, Set, Painted, Screen, PointCount };
    std::vector<double> byKind[3];
    std::vector<double> at[PointCount];
    int notShown = 0;
    // One warm-up scan opens the connection; it is not counted.
    for (int i = -1; i < int(scans.size()); ++i) {
        const Scan &scan = scans[size_t(std::max(i, 0))];
        form.Edit1->setText(scan.barcode);
        // Whatever setting the text asked for is painted before the clock starts.
        QApplication::processEvents();
        QApplication::processEvents();
        onScreen();
        const QStringList before = {form.Label3->text(), form.Label4->text(), form.Label5->text()};
        QElapsedTimer timer;
        timer.start();
        watch.arm(&timer);
        QTest::keyClick(form.Edit1, Qt::Key_Return);
        double ms[PointCount];
        ms[Key] = double(timer.nsecsElapsed()) / 1e6;
        // The display step empties the field after it has set the three
        // labels; the repaint that follows may run in the same turn of the
        // event loop, so the labels count as set when the first of them is
        // painted.
        while (!form.Edit1->text().isEmpty() && timer.elapsed() < 20000)
            QCoreApplication::processEvents();
        // A label whose text did not change (a miss after a miss) is not
        // painted again.
        const QStringList after = {form.Label3->text(), form.Label4->text(), form.Label5->text()};
        int expected = 1;
        for (int l = 0; l < 3; ++l)
            if (after[l] != before[l])
                expected |= 2 << l;
        while (!watch.painted(expected) && timer.elapsed() < 20000)
            QCoreApplication::processEvents();
        ms[Painted] = double(timer.nsecsElapsed()) / 1e6;
        ms[Set] = watch.firstPaintMs() >= 0 ? watch.firstPaintMs() : ms[Painted];
        onScreen();
        ms[Screen] = double(timer.nsecsElapsed()) / 1e6;
        if (i < 0)
            continue;
        if (!form.Edit1->text().isEmpty() || !watch.painted(expected))
            ++notShown;
        const bool found = form.Label5->text() != QStringLiteral("Ürün Bulunamadı");
        if (found != (scan.kind != 2))
            ++notShown;
        byKind[scan.kind].push_back(ms[Screen]);
        for (int p = 0; p < PointCount; ++p)
            at[p].push_back(ms[p]);
    }

    // The parts, alone. The busy cursor as the lookup sets and restores it.
    const auto cursor = timeOf(300, [] {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        QApplication::restoreOverrideCursor();
        onScreen();
    });
    // The reset and the lookup, through the window's own dataset.
    const auto lookup = timeOf(300, [&] {
        form.cds.close();
        form.cds.setCommandText(
            QStringLiteral("Select ubarkod,uad,usonsatfiy from urunler where ubarkod = "
                           "'8690000000000' or obrk2 like '%8690000000000%'"));
        form.cds.open();
    });
    QApplication::processEvents();
    // The queued hand-over from the key handler to the display step.
    const auto handOver = timeOf(300, [] {
        bool ran = false;
        QMetaObject::invokeMethod(
            qApp, [&ran] { ran = true; }, Qt::QueuedConnection);
        while (!ran)
            QCoreApplication::processEvents();
    });
    // Laying out and painting the 150 px price label alone, into an image.
    QImage canvas(form.Label4->size(), QImage::Format_ARGB32_Premultiplied);
    int flip = 0;
    const auto priceLabel = timeOf(300, [&] {
        form.Label4->setText(QStringLiteral("%1,99 ₺").arg(100 + (flip++ % 800)));
        canvas.fill(Qt::transparent);
        form.Label4->render(&canvas, {}, {}, QWidget::DrawChildren);
    });
    // The window's background (tiles and band) and the focus glow under the
    // three labels, as the repaint after a scan paints them.
    const QRect under = form.Label5->geometry()
                            .united(form.Label3->geometry())
                            .united(form.Label4->geometry())
                            .translated(form.RoundRect2->pos());
    QImage window(form.size(), QImage::Format_ARGB32_Premultiplied);
    const auto background = timeOf(300, [&] {
        QPainter p(&window);
        p.setRenderHint(QPainter::Antialiasing);
        p.setClipRect(under);
        form.StyleBook1.paintBackground(p, form.rect());
    });
    const auto glow = timeOf(300, [&] {
        QPainter p(&window);
        p.setRenderHint(QPainter::Antialiasing);
        form.StyleBook1.paintFocusGlow(
            p, QRect(form.Edit1->mapTo(&form, QPoint(0, 0)), form.Edit1->size()));
    });
    // One whole repaint of the window, flushed.
    const auto whole = timeOf(100, [&] {
        form.repaint();
        onScreen();
    });

    const char *names[] = {"hit on the main barcode", "hit on a second barcode only", "miss"};
    const char *screenName = x11 ? "on the screen (X round trip)" : "flushed (no X server)";
    std::printf("%s, %s products, %s (`QT_QPA_PLATFORM=%s`); milliseconds from the Enter key.\n\n",
                postgres ? "PostgreSQL" : "SQLite",
                qPrintable(QLocale(QLocale::English).toString(products)),
                x11 ? "real X server" : "no X server", qgetenv("QT_QPA_PLATFORM").constData());
    std::printf("| scans | count | %s: median | p99 |\n|---|---:|---:|---:|\n", screenName);
    for (int k = 0; k < 3; ++k)
        std::printf("| %s | %zu | %.3f | %.3f |\n", names[k], byKind[k].size(),
                    percentile(byKind[k], 0.5), percentile(byKind[k], 0.99));
    std::printf("| all | %zu | %.3f | %.3f |\n\n", at[Screen].size(), percentile(at[Screen], 0.5),
                percentile(at[Screen], 0.99));
    const char *pointNames[] = {"key handler returned (busy cursor, reset, lookup)",
                                "repaint begins (queued display step ran, labels set)",
                                "barcode field and labels painted, frame flushed", screenName};
    std::printf(
        "Where a scan's time goes (all scans, ms from the Enter key):\n\n"
        "| point | median | p99 |\n|---|---:|---:|\n");
    for (int p = 0; p < PointCount; ++p)
        std::printf("| %s | %.3f | %.3f |\n", pointNames[p], percentile(at[p], 0.5),
                    percentile(at[p], 0.99));
    std::printf(
        "\nThe parts alone (ms, median / p99):\n\n| part | median | p99 |\n|---|---:|---:|\n");
    const std::pair<const char *, std::pair<double, double>> parts[] = {
        {"busy cursor set and restored", cursor},
        {"reset and lookup through the window's dataset", lookup},
        {"queued hand-over to the display step", handOver},
        {"150 px price label: new text laid out and painted", priceLabel},
        {"window background under the three labels, painted (the window copies it from an image "
         "painted once)",
         background},
        {"focus glow of the barcode field, painted (likewise in that image)", glow},
        {"whole window repainted and flushed", whole},
    };
    for (const auto &[name, t] : parts)
        std::printf("| %s | %.3f | %.3f |\n", name, t.first, t.second);
    std::printf("\nScans whose result did not match their kind or was not painted: %d\n\n",
                notShown);
    summary(label + QStringLiteral(".p50"), percentile(at[Screen], 0.5));
    summary(label + QStringLiteral(".p99"), percentile(at[Screen], 0.99));
    summary(label + QStringLiteral(".set.p50"), percentile(at[Set], 0.5));
    summary(label + QStringLiteral(".set.p99"), percentile(at[Set], 0.99));
    summary(label + QStringLiteral(".x11"), x11 ? 1 : 0);
    summary(label + QStringLiteral(".wrong"), notShown);
    return notShown == 0 ? 0 : 1;
}
