// The window end to end against the real price server on loopback: a table
// of scans and the three labels they leave, a table of prices in two
// regional formats, and the failure paths (server down, unreadable row). The
// window runs on the offscreen platform; keys go in through QTest.
#include "ErrorText.h"
#include "ExceptionReport.h"
#include "FormHarness.h"
#include "RectangleButton.h"
#include "TestServer.h"
#include "Translations.h"

#include <QElapsedTimer>
#include <QScreen>
#include <QSettings>
#include <QTest>

using etikon::test::catchReport;
using etikon::test::catchReports;
using etikon::test::Product;
using etikon::test::startForm;
using etikon::test::TestServer;

// Longer than two lines of the name line at any usual width.
const char *const kLongName =
    "Ülker Çikolatalı Gofret Fındıklı Ekstra Kremalı Aile Boyu Ekonomik Paket "
    "36 G X 24 Adet Koli İçi Karışık Çeşitler Özel Seri Sınırlı Üretim Kampanyalı "
    "Ürün Mağazaya Özel Fiyat Geçerlilik Tarihi Stoklarla Sınırlıdır Son Kullanma "
    "Tarihi Ambalajın Üzerindedir";

class TestMainForm : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const QString catalogue = m_server.dir() + QStringLiteral("/catalogue.db");
        etikon::test::writeSqliteCatalogue(
            catalogue,
            {
                {"8690504012345", "Sütaş Yağlı Süt 1 L", "12.5", std::nullopt},
                {"8690000000017", "Ülker Çikolatalı Gofret", "12", "2000000000015 3000000000012"},
                {"8691111111116", "Eti Burçak Bisküvi", "-3.25", std::nullopt},
                {"O'REILLY-1", "Kitap 'Şiir'", "0.0001", std::nullopt},
                {"8692222222228", "İndirim Kartı", "1234567.8901", "ABC%DEF1"},
                {"8693333333334", "Çok Pahalı Halı", "922337203685477.5807", std::nullopt},
                {"8694444444440", "Fiyatsız Ürün", std::nullopt, std::nullopt},
                {" 8690504 ", "Boşluklu Kod", "7", std::nullopt},
                {"1234567", "Yedi Haneli", "7.7", std::nullopt},
                {"8695555555556", "", "1", std::nullopt},
                {"8696666666662", "İkinci Eş", "2", "8690504012345"},
                // Two rows for one scan: the second barcode of the earlier row
                // and the main barcode of the later one.
                {"2100000000001", "Birinci Eşleşme", "3.5", "8697777777773"},
                {"8697777777773", "İkinci Eşleşme", "4", std::nullopt},
                // Names and prices wider than the window.
                {"8698888888801", "SÜTLÜ ÇİKOLATALI GOFRET FINDIKLI 36 G X 24 ADET", "1234567.89",
                 std::nullopt},
                {"8698888888802", "Organik Tam Buğday Unu Kağıt Paket 5 kg Ekonomik Boy", "19.99",
                 std::nullopt},
                {"8698888888803", kLongName, "7", std::nullopt},
                {"8698888888804", "ÇOKUZUNTEKKELİMEOLANBİRÜRÜNADIBOŞLUKSUZYAZILMIŞABCDEFGHIJKLMNOP",
                 "7", std::nullopt},
            });
        QString error;
        QVERIFY2(m_server.start(QStringLiteral("sqlite:") + catalogue, {}, &error),
                 qPrintable(error));
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir::setCurrent(m_dir->path()));
        m_server.writeClientIni(m_dir->path());
        etikon::test::writeBytes(QStringLiteral("ip.snc"), "127.0.0.1\r\n");
    }

    void cleanup()
    {
        m_form.reset();
        QDir::setCurrent(QDir::tempPath());
    }

    void scans_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("barcode");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("price");
        const int enter = Qt::Key_Return;
        QTest::newRow("exact hit") << "8690504012345" << enter << "8690504012345"
                                   << "Sütaş Yağlı Süt 1 L"
                                   << "12,5 ₺";
        QTest::newRow("keypad enter") << "8690504012345" << int(Qt::Key_Enter) << "8690504012345"
                                      << "Sütaş Yağlı Süt 1 L"
                                      << "12,5 ₺";
        QTest::newRow("down arrow") << "8690504012345" << int(Qt::Key_Down) << "8690504012345"
                                    << "Sütaş Yağlı Süt 1 L"
                                    << "12,5 ₺";
        QTest::newRow("second barcode shows the main one")
            << "3000000000012" << enter << "8690000000017"
            << "Ülker Çikolatalı Gofret"
            << "12 ₺";
        QTest::newRow("no hit") << "8699999999999" << enter << "Ürün Bulunamadı"
                                << "Ürün Bulunamadı"
                                << "0.-TL";
        QTest::newRow("six characters do nothing") << "123456" << enter << "Barkodu"
                                                   << "Ürün Adı.."
                                                   << "0 .TL";
        QTest::newRow("seven characters are looked up") << "1234567" << enter << "1234567"
                                                        << "Yedi Haneli"
                                                        << "7,7 ₺";
        QTest::newRow("single quote") << "O'REILLY-1" << enter << "O'REILLY-1"
                                      << "Kitap 'Şiir'"
                                      << "0,0001 ₺";
        QTest::newRow("percent matches literally") << "BC%DEF1" << enter << "8692222222228"
                                                   << "İndirim Kartı"
                                                   << "1234567,8901 ₺";
        QTest::newRow("underscore matches literally") << "BC_DEF1" << enter << "Ürün Bulunamadı"
                                                      << "Ürün Bulunamadı"
                                                      << "0.-TL";
        QTest::newRow("blanks kept") << " 8690504 " << enter << " 8690504 "
                                     << "Boşluklu Kod"
                                     << "7 ₺";
        QTest::newRow("empty name") << "8695555555556" << enter << "8695555555556"
                                    << ""
                                    << "1 ₺";
        QTest::newRow("null price") << "8694444444440" << enter << "8694444444440"
                                    << "Fiyatsız Ürün"
                                    << "0 ₺";
        QTest::newRow("first of several rows") << "8697777777773" << enter << "2100000000001"
                                               << "Birinci Eşleşme"
                                               << "3,5 ₺";
    }
    void scans()
    {
        QFETCH(QString, typed);
        QFETCH(int, key);
        QFETCH(QString, barcode);
        QFETCH(QString, name);
        QFETCH(QString, price);
        m_form = startForm(u',');
        TForm1 &f = *m_form;
        QTest::keyClicks(f.Edit1, typed);
        QTest::keyClick(f.Edit1, Qt::Key(key));
        const bool looksUp = typed.size() > 6;
        // The result shows after the key handler has returned, from the event loop.
        if (looksUp)
            QCOMPARE(f.Label5->text(), QStringLiteral("Barkodu"));
        QTRY_COMPARE(f.Label5->text(), barcode);
        QCOMPARE(f.Label3->text(), name);
        QCOMPARE(f.Label4->text(), price);
        QCOMPARE(barkod, typed);
        if (QByteArray(QTest::currentDataTag()) == "first of several rows")
            QCOMPARE(f.cds.recordCount(), 2);  // the row really is one of several
        if (looksUp) {
            QCOMPARE(f.Edit1->text(), QString());
            QVERIFY(f.Edit1->hasFocus());
            QCOMPARE(f.Label2->text(), QStringLiteral("Bağlantı Açıldı"));
        } else {
            QTest::qWait(50);  // nothing queued may change them later either
            QCOMPARE(f.Label5->text(), barcode);
            QCOMPARE(f.Edit1->text(), typed);
            QCOMPARE(f.Label2->text(), QStringLiteral("SNC IP: 127.0.0.1"));
        }
    }

    // Each key after a barcode: the virtual-key code the key handler gets and
    // whether it looks the barcode up. Characters never count as keys, even
    // where Qt's code for them is a virtual-key code ("(" is 0x28 = Down).
    void keys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("looksUp");
        const int none = Qt::NoModifier;
        const int shift = Qt::ShiftModifier;
        const int ctrl = Qt::ControlModifier;
        const int alt = Qt::AltModifier;
        const int keypad = Qt::KeypadModifier;
        QTest::newRow("(") << int(Qt::Key_ParenLeft) << none << "(" << 0 << false;
        QTest::newRow("( with shift") << int(Qt::Key_ParenLeft) << shift << "(" << 0 << false;
        QTest::newRow("( with ctrl") << int(Qt::Key_ParenLeft) << ctrl << "" << 0 << false;
        QTest::newRow("&") << int(Qt::Key_Ampersand) << shift << "&" << 0 << false;
        QTest::newRow("%") << int(Qt::Key_Percent) << shift << "%" << 0 << false;
        QTest::newRow("digit 8") << int(Qt::Key_8) << none << "8" << 0 << false;
        QTest::newRow("keypad 8") << int(Qt::Key_8) << keypad << "8" << 0 << false;
        QTest::newRow("letter a") << int(Qt::Key_A) << none << "a" << 0 << false;
        QTest::newRow("letter A") << int(Qt::Key_A) << shift << "A" << 0 << false;
        QTest::newRow("ctrl+M") << int(Qt::Key_M) << ctrl << "\r" << 0 << false;
        QTest::newRow("Up") << int(Qt::Key_Up) << none << "" << 38 << false;
        QTest::newRow("Right") << int(Qt::Key_Right) << none << "" << 39 << false;
        QTest::newRow("Down") << int(Qt::Key_Down) << none << "" << 40 << true;
        QTest::newRow("keypad Down") << int(Qt::Key_Down) << keypad << "" << 40 << true;
        QTest::newRow("ctrl+Down") << int(Qt::Key_Down) << ctrl << "" << 40 << true;
        QTest::newRow("Return") << int(Qt::Key_Return) << none << "\r" << 13 << true;
        QTest::newRow("shift+Return") << int(Qt::Key_Return) << shift << "\r" << 13 << true;
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << keypad << "\r" << 13 << true;
        QTest::newRow("alt+keypad Enter")
            << int(Qt::Key_Enter) << (keypad | alt) << "\r" << 13 << true;
    }
    void keys()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, text);
        QFETCH(int, code);
        QFETCH(bool, looksUp);
        QCOMPARE(TEdit::virtualKey(key), code);

        m_form = startForm();
        TForm1 &f = *m_form;
        QList<int> seen;
        f.Edit1->onKeyDown = [&](int k) {
            seen.append(k);
            f.Edit1KeyDown(k);
        };
        const QString scan = QStringLiteral("8690504012345");
        f.Edit1->setText(scan);
        QTest::sendKeyEvent(QTest::Click, f.Edit1, Qt::Key(key), text,
                            Qt::KeyboardModifiers(modifiers));
        // QTest presses the modifier keys first; each is a key-down of its own.
        QVERIFY(!seen.isEmpty());
        QCOMPARE(seen.last(), code);
        if (looksUp) {
            QTRY_COMPARE(f.Label5->text(), scan);
            QCOMPARE(f.Label3->text(), QStringLiteral("Sütaş Yağlı Süt 1 L"));
            QCOMPARE(f.Edit1->text(), QString());
        } else {
            QTest::qWait(50);  // nothing queued may show a result later either
            QCOMPARE(f.Label5->text(), QStringLiteral("Barkodu"));
            QCOMPARE(f.Label3->text(), QStringLiteral("Ürün Adı.."));
            QVERIFY2(f.Edit1->text().startsWith(scan), qPrintable(f.Edit1->text()));
            // No lookup means no connection either.
            QCOMPARE(f.Label2->text(), QStringLiteral("SNC IP: 127.0.0.1"));
        }
    }

    void prices_data()
    {
        QTest::addColumn<QString>("scan");
        QTest::addColumn<QString>("separator");
        QTest::addColumn<QString>("price");
        const QList<std::tuple<const char *, const char *, const char *, const char *>> rows = {
            {"12.5", "8690504012345", "12,5 ₺", "12.5 ₺"},
            {"12", "8690000000017", "12 ₺", "12 ₺"},
            {"-3.25", "8691111111116", "-3,25 ₺", "-3.25 ₺"},
            {"0.0001", "O'REILLY-1", "0,0001 ₺", "0.0001 ₺"},
            {"1234567.8901", "8692222222228", "1234567,8901 ₺", "1234567.8901 ₺"},
            {"922337203685477.5807", "8693333333334", "922337203685478 ₺", "922337203685478 ₺"},
            {"null", "8694444444440", "0 ₺", "0 ₺"},
        };
        for (const auto &[value, scan, turkish, english] : rows) {
            QTest::addRow("%s Turkish", value) << scan << "," << turkish;
            QTest::addRow("%s English", value) << scan << "." << english;
        }
    }
    void prices()
    {
        QFETCH(QString, scan);
        QFETCH(QString, separator);
        QFETCH(QString, price);
        m_form = startForm(separator.at(0));
        QTest::keyClicks(m_form->Edit1, scan);
        QTest::keyClick(m_form->Edit1, Qt::Key_Return);
        QTRY_COMPARE(m_form->Label4->text(), price);
    }

    // [display] price_decimals: exactly N decimals in the user's format, the
    // amount rounded exactly; unset keeps the general format. The not-found
    // texts, the barcode and the name are the same either way.
    void priceDecimals_data()
    {
        QTest::addColumn<int>("decimals");  // -1: the key is not set
        QTest::addColumn<QString>("scan");
        QTest::addColumn<QString>("separator");
        QTest::addColumn<QString>("price");
        QTest::newRow("unset 12.5") << -1 << "8690504012345"
                                    << ","
                                    << "12,5 ₺";
        QTest::newRow("2: 12.5") << 2 << "8690504012345"
                                 << ","
                                 << "12,50 ₺";
        QTest::newRow("2: 12.5 point") << 2 << "8690504012345"
                                       << "."
                                       << "12.50 ₺";
        QTest::newRow("2: 12") << 2 << "8690000000017"
                               << ","
                               << "12,00 ₺";
        QTest::newRow("2: -3.25") << 2 << "8691111111116"
                                  << ","
                                  << "-3,25 ₺";
        QTest::newRow("2: 0.0001") << 2 << "O'REILLY-1"
                                   << ","
                                   << "0,00 ₺";
        QTest::newRow("2: 1234567.8901") << 2 << "8692222222228"
                                         << ","
                                         << "1234567,89 ₺";
        QTest::newRow("2: largest") << 2 << "8693333333334"
                                    << ","
                                    << "922337203685477,58 ₺";
        QTest::newRow("2: null") << 2 << "8694444444440"
                                 << ","
                                 << "0,00 ₺";
        QTest::newRow("2: not found") << 2 << "8699999999999"
                                      << ","
                                      << "0.-TL";
        QTest::newRow("0: 12.5 rounds up") << 0 << "8690504012345"
                                           << ","
                                           << "13 ₺";
        QTest::newRow("4: 12.5") << 4 << "8690504012345"
                                 << ","
                                 << "12,5000 ₺";
        QTest::newRow("1: 7.7") << 1 << "1234567"
                                << ","
                                << "7,7 ₺";
    }
    void priceDecimals()
    {
        QFETCH(int, decimals);
        QFETCH(QString, scan);
        QFETCH(QString, separator);
        QFETCH(QString, price);
        if (decimals >= 0) {
            QSettings ini(QStringLiteral("etikon.ini"), QSettings::IniFormat);
            ini.setValue(QStringLiteral("display/price_decimals"), decimals);
        }
        m_form = startForm(separator.at(0));
        QTest::keyClicks(m_form->Edit1, scan);
        QTest::keyClick(m_form->Edit1, Qt::Key_Return);
        QTRY_COMPARE(m_form->Label4->text(), price);
        QCOMPARE(barkod, scan);
        QCOMPARE(m_form->Edit1->text(), QString());
        QVERIFY(m_form->Edit1->hasFocus());
    }

    // [display] idle_reset_s: the three labels go back to what the window
    // shows at start that long after the last result; the field, its text and
    // the focus are left alone, and nothing is looked up. Every result shown
    // starts the wait again. The bounds are generous: only "not before the
    // time" and "within a few seconds after it" are checked.
    void idleReset()
    {
        {
            QSettings ini(QStringLiteral("etikon.ini"), QSettings::IniFormat);
            ini.setValue(QStringLiteral("display/idle_reset_s"), 2);
        }
        m_form = startForm();
        TForm1 &f = *m_form;
        QVERIFY(!f.idleTimer().isActive());  // nothing shown yet, nothing to reset
        QTest::keyClicks(f.Edit1, QStringLiteral("8690504012345"));
        QTest::keyClick(f.Edit1, Qt::Key_Return);
        QTRY_COMPARE(f.Label3->text(), QStringLiteral("Sütaş Yağlı Süt 1 L"));
        QElapsedTimer shown;
        shown.start();
        QVERIFY(f.idleTimer().isActive());
        QTest::keyClicks(f.Edit1, QStringLiteral("869"));  // a scan being typed
        QTRY_COMPARE_WITH_TIMEOUT(f.Label5->text(), QStringLiteral("Barkodu"), 6000);
        QVERIFY2(shown.elapsed() >= 1500, qPrintable(QString::number(shown.elapsed())));
        QCOMPARE(f.Label3->text(), QStringLiteral("Ürün Adı.."));
        QCOMPARE(f.Label4->text(), QStringLiteral("0 .TL"));
        QCOMPARE(f.Edit1->text(), QStringLiteral("869"));
        QVERIFY(f.Edit1->hasFocus());
        QCOMPARE(barkod, QStringLiteral("8690504012345"));
        QVERIFY(!f.idleTimer().isActive());

        // A not-found result counts as a result too, and starts the wait afresh.
        f.Edit1->setText(QStringLiteral("8699999999999"));
        QTest::keyClick(f.Edit1, Qt::Key_Return);
        QTRY_COMPARE(f.Label5->text(), QStringLiteral("Ürün Bulunamadı"));
        QVERIFY(f.idleTimer().isActive());
        QVERIFY2(f.idleTimer().remainingTime() > 1000,
                 qPrintable(QString::number(f.idleTimer().remainingTime())));
        QTRY_COMPARE_WITH_TIMEOUT(f.Label3->text(), QStringLiteral("Ürün Adı.."), 6000);
    }

    void noIdleResetByDefault()
    {
        m_form = startForm();
        TForm1 &f = *m_form;
        QCOMPARE(f.displaySettings().idleResetS, 0);
        QTest::keyClicks(f.Edit1, QStringLiteral("8690504012345"));
        QTest::keyClick(f.Edit1, Qt::Key_Return);
        QTRY_COMPARE(f.Label3->text(), QStringLiteral("Sütaş Yağlı Süt 1 L"));
        QVERIFY(!f.idleTimer().isActive());
        QTest::qWait(1200);
        QCOMPARE(f.Label5->text(), QStringLiteral("8690504012345"));
        QCOMPARE(f.Label3->text(), QStringLiteral("Sütaş Yağlı Süt 1 L"));
        QCOMPARE(f.Label4->text(), QStringLiteral("12,5 ₺"));
    }

    void typedAfterEnterIsErased()
    {
        m_form = startForm();
        TForm1 &f = *m_form;
        QTest::keyClicks(f.Edit1, QStringLiteral("8690504012345"));
        QTest::keyClick(f.Edit1, Qt::Key_Return);
        QTest::keyClicks(f.Edit1, QStringLiteral("869"));  // before the display step runs
        QCOMPARE(f.Edit1->text(), QStringLiteral("8690504012345869"));
        QTRY_COMPARE(f.Label3->text(), QStringLiteral("Sütaş Yağlı Süt 1 L"));
        QCOMPARE(f.Edit1->text(), QString());
    }

    // Names and prices in windows of two sizes, read back from the labels:
    // what fits is drawn as ever (the label's own size, one line); a wider
    // name shrinks to no less than 40 px, then takes two lines, and only then
    // loses its end to "…", never its start; a price shrinks and is never cut.
    void namesAndPricesFit_data()
    {
        QTest::addColumn<QString>("barcode");
        QTest::addColumn<QSize>("window");
        QTest::addColumn<bool>("nameAsIs");
        QTest::addColumn<int>("nameLines");
        QTest::addColumn<bool>("nameElided");
        QTest::addColumn<bool>("priceAsIs");
        for (const QSize window : {QSize(1024, 768), QSize(1920, 1080)}) {
            const bool small = window.width() < 1500;
            const auto row = [&](const char *name) {
                return &QTest::newRow(QStringLiteral("%1 at %2x%3")
                                          .arg(name)
                                          .arg(window.width())
                                          .arg(window.height())
                                          .toUtf8()
                                          .constData());
            };
            *row("a short name") << "8690504012345" << window << true << 1 << false << true;
            // 47 and 52 characters: one line at 60 px in 1920 pixels, two
            // lines at 40 px in 1024.
            *row("a long name, a seven-digit price")
                << "8698888888801" << window << !small << (small ? 2 : 1) << false << true;
            *row("a long name") << "8698888888802" << window << !small << (small ? 2 : 1) << false
                                << true;
            *row("a name for two lines and more")
                << "8698888888803" << window << false << 2 << true << true;
            *row("one word wider than the window")
                << "8698888888804" << window << false << (small ? 2 : 1) << false << true;
            // 922337203685478 ₺: 108 px in 1024 pixels.
            *row("the largest price") << "8693333333334" << window << true << 1 << false << !small;
        }
    }
    void namesAndPricesFit()
    {
        QFETCH(QString, barcode);
        QFETCH(QSize, window);
        QFETCH(bool, nameAsIs);
        QFETCH(int, nameLines);
        QFETCH(bool, nameElided);
        QFETCH(bool, priceAsIs);
        m_form = startForm();
        TForm1 &f = *m_form;
        f.showNormal();
        f.resize(window);
        QTRY_COMPARE(f.size(), window);
        QTest::keyClicks(f.Edit1, barcode);
        QTest::keyClick(f.Edit1, Qt::Key_Return);
        QTRY_VERIFY(f.Edit1->text().isEmpty());
        QCoreApplication::processEvents();

        const QString name = f.Label3->text();
        const TFitLabel::Fit nameFit = f.Label3->currentFit();
        const int width = f.Label3->contentsRect().width();
        QCOMPARE(nameFit.asIs, nameAsIs);
        QCOMPARE(nameFit.lines.size(), nameLines);
        QCOMPARE(nameFit.elided, nameElided);
        if (nameAsIs) {
            QCOMPARE(nameFit.pixelSize, 60);
            QCOMPARE(nameFit.lines, QStringList{name});
        } else {
            QVERIFY2(nameFit.pixelSize >= TForm1::kNameFloorPx && nameFit.pixelSize < 60,
                     qPrintable(QString::number(nameFit.pixelSize)));
            QVERIFY(nameLines == 1 || nameFit.pixelSize == TForm1::kNameFloorPx);
        }
        QFont font = f.Label3->font();
        font.setPixelSize(nameFit.pixelSize);
        const QFontMetrics metrics(font);
        QString shown;
        for (const QString &line : nameFit.lines) {
            QVERIFY2(metrics.horizontalAdvance(line) <= width, qPrintable(line));
            shown += line;
        }
        // The start is never cut: what shows is the name from its first
        // character on (blanks at line breaks aside), "…" only at the end.
        QString compact = name;
        compact.remove(u' ');
        QString seen = shown;
        seen.remove(u' ');
        if (nameElided) {
            QVERIFY(seen.endsWith(u'…'));
            seen.chop(1);
        }
        QVERIFY2(compact.startsWith(seen), qPrintable(shown));
        QVERIFY(nameElided || seen == compact);
        // The label is as high as its lines: the price moves down, not over it.
        QLabel plain(name);
        plain.setFont(f.Label3->font());
        QCOMPARE(f.Label3->height(),
                 nameAsIs ? plain.sizeHint().height() : metrics.lineSpacing() * nameLines);
        QVERIFY(f.Label4->geometry().top() >= f.Label3->geometry().bottom());

        const TFitLabel::Fit priceFit = f.Label4->currentFit();
        QCOMPARE(priceFit.asIs, priceAsIs);
        QCOMPARE(priceFit.lines, QStringList{f.Label4->text()});
        QVERIFY(!priceFit.elided);
        QFont priceFont = f.Label4->font();
        priceFont.setPixelSize(priceFit.pixelSize);
        QVERIFY(QFontMetrics(priceFont).horizontalAdvance(f.Label4->text()) <=
                f.Label4->contentsRect().width());
        QCOMPARE(priceFit.pixelSize == 150, priceAsIs);
    }

    void clearButtonLeavesLabelsAndBarkod()
    {
        m_form = startForm();
        TForm1 &f = *m_form;
        QTest::keyClicks(f.Edit1, QStringLiteral("8690504012345"));
        QTest::keyClick(f.Edit1, Qt::Key_Return);
        QTRY_COMPARE(f.Label3->text(), QStringLiteral("Sütaş Yağlı Süt 1 L"));
        QTest::keyClicks(f.Edit1, QStringLiteral("12345"));
        QTest::mouseClick(f.FlatRectButton2, Qt::LeftButton);
        QCOMPARE(f.Edit1->text(), QString());
        QVERIFY(f.Edit1->hasFocus());
        QCOMPARE(barkod, QStringLiteral("8690504012345"));
        QCOMPARE(f.Label5->text(), QStringLiteral("8690504012345"));
        QCOMPARE(f.Label3->text(), QStringLiteral("Sütaş Yağlı Süt 1 L"));
        QCOMPARE(f.Label4->text(), QStringLiteral("12,5 ₺"));
    }

    void serverDownIsReported()
    {
        // A port nobody listens on: the connection is refused at once.
        TestServer dead;
        QString error;
        QVERIFY2(
            dead.start(QStringLiteral("sqlite:") + m_server.dir() + QStringLiteral("/catalogue.db"),
                       {}, &error),
            qPrintable(error));
        dead.writeClientIni(m_dir->path());
        dead.stop();
        m_form = startForm();
        TForm1 &f = *m_form;
        QTest::keyClicks(f.Edit1, QStringLiteral("8690504012345"));
        const QString report = catchReport([&] { QTest::keyClick(f.Edit1, Qt::Key_Return); });
        QVERIFY2(report.contains(QStringLiteral("127.0.0.1:%1").arg(dead.port())),
                 qPrintable(report));
        QCoreApplication::processEvents();
        QCOMPARE(f.Label5->text(), QStringLiteral("Barkodu"));
        QCOMPARE(f.Label3->text(), QStringLiteral("Ürün Adı.."));
        QCOMPARE(f.Label4->text(), QStringLiteral("0 .TL"));
        QCOMPARE(f.Edit1->text(), QStringLiteral("8690504012345"));
        QCOMPARE(f.Label2->text(), QStringLiteral("SNC IP: 127.0.0.1"));
        QVERIFY(!QApplication::overrideCursor());
    }

    // The report as the program shows it: a line for the shopper first, in
    // the configured language, then the detail for IT (the address and the
    // system's error). The window's own texts stay as they are.
    void reportInTheWindowsLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("headline");
        QTest::addColumn<QString>("detail");
        QTest::newRow("tr") << "tr"
                            << "Fiyat sunucusuna ulaşılamıyor. Lütfen bir görevli çağırın."
                            << "127.0.0.1:%1 adresindeki fiyat sunucusuna bağlanılamıyor: ";
        QTest::newRow("en") << "en"
                            << "The price server cannot be reached. Please call a member of staff."
                            << "cannot connect to the price server at 127.0.0.1:%1: ";
    }
    void reportInTheWindowsLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, headline);
        QFETCH(QString, detail);
        QVERIFY(installLanguage(language));
        etikon::runtime::ExceptionReport::setDescriber(&ErrorText::describe);
        const auto restore = qScopeGuard([] {
            installLanguage(QStringLiteral("en"));
            etikon::runtime::ExceptionReport::setDescriber({});
        });
        TestServer dead;
        QString error;
        QVERIFY2(
            dead.start(QStringLiteral("sqlite:") + m_server.dir() + QStringLiteral("/catalogue.db"),
                       {}, &error),
            qPrintable(error));
        dead.writeClientIni(m_dir->path());
        dead.stop();
        m_form = startForm();
        TForm1 &f = *m_form;
        QTest::keyClicks(f.Edit1, QStringLiteral("8690504012345"));
        const QString report = catchReport([&] { QTest::keyClick(f.Edit1, Qt::Key_Return); });
        const QStringList lines = report.split(u'\n');
        QVERIFY2(lines.size() == 3, qPrintable(report));
        QCOMPARE(lines[0], headline);
        QCOMPARE(lines[1], QString());
        QVERIFY2(lines[2].startsWith(detail.arg(dead.port())), qPrintable(lines[2]));
        // A not-found scan shows the window's texts, whatever the language.
        m_server.writeClientIni(m_dir->path());
        m_form = startForm();
        QTest::keyClicks(m_form->Edit1, QStringLiteral("8699999999999"));
        QTest::keyClick(m_form->Edit1, Qt::Key_Return);
        QTRY_COMPARE(m_form->Label4->text(), QStringLiteral("0.-TL"));
        QCOMPARE(m_form->Label3->text(), QStringLiteral("Ürün Bulunamadı"));
    }

    void unreadableRowChangesNoLabel()
    {
        // The third column is text that is no amount: reading it fails after
        // the first two columns were read, and no label may change.
        m_form = startForm();
        TForm1 &f = *m_form;
        QTest::keyClicks(f.Edit1, QStringLiteral("8690504012345"));
        QTest::keyClick(f.Edit1, Qt::Key_Return);
        QTRY_COMPARE(f.Label3->text(), QStringLiteral("Sütaş Yağlı Süt 1 L"));
        QTest::keyClicks(f.Edit1, QStringLiteral("8691111111116"));
        f.cds.close();
        f.cds.setCommandText(
            QStringLiteral("select ubarkod, uad, 'on iki' from urunler where uid = 3"));
        const QString report = catchReport([&] {
            f.cds.open();
            QTest::qWait(100);
        });
        QVERIFY2(!report.isEmpty(), "the failure was not reported");
        QCOMPARE(f.Label5->text(), QStringLiteral("8690504012345"));
        QCOMPARE(f.Label3->text(), QStringLiteral("Sütaş Yağlı Süt 1 L"));
        QCOMPARE(f.Label4->text(), QStringLiteral("12,5 ₺"));
        QCOMPARE(f.Edit1->text(), QStringLiteral("8691111111116"));
    }

    // The display step runs from the event loop. A second Enter handled before
    // it ran may leave the dataset closed (its own lookup failed): the first
    // step's result is gone. Only the lookup's own failure is reported (one
    // box, one OK); the display step ends quietly, changes no label and
    // leaves the field alone.
    void displayStepOnAClosedDataset()
    {
        // A server with a small request limit: a very long barcode makes a
        // request it refuses, and the second lookup fails after its close.
        TestServer small;
        QString error;
        QVERIFY2(small.start(
                     QStringLiteral("sqlite:") + m_server.dir() + QStringLiteral("/catalogue.db"),
                     {QStringLiteral("--max-request-bytes"), QStringLiteral("4096")}, &error),
                 qPrintable(error));
        small.writeClientIni(m_dir->path());
        m_form = startForm();
        TForm1 &f = *m_form;
        QTest::keyClicks(f.Edit1, QStringLiteral("8690504012345"));
        QTest::keyClick(f.Edit1, Qt::Key_Return);  // found; its display step waits in the queue
        QVERIFY(f.cds.active());
        const QString tooLong(5000, u'7');
        f.Edit1->setText(tooLong);
        const QStringList reports = catchReports([&] {
            QTest::keyClick(f.Edit1, Qt::Key_Return);
            QTest::qWait(100);
        });
        QVERIFY(!f.cds.active());
        QVERIFY2(reports.size() == 1, qPrintable(reports.join(u'\n')));
        QVERIFY2(reports.first().contains(QStringLiteral("frame")) ||
                     reports.first().contains(QStringLiteral("request")),
                 qPrintable(reports.first()));
        QCOMPARE(f.Label5->text(), QStringLiteral("Barkodu"));
        QCOMPARE(f.Label3->text(), QStringLiteral("Ürün Adı.."));
        QCOMPARE(f.Label4->text(), QStringLiteral("0 .TL"));
        QCOMPARE(f.Edit1->text(), tooLong);  // Enter tries again
    }

    // A second lookup that succeeds before the first display step ran: both
    // steps show the rows the dataset holds when each runs (the later
    // product), and nothing is reported.
    void displayStepOnAReopenedDataset()
    {
        m_form = startForm();
        TForm1 &f = *m_form;
        QTest::keyClicks(f.Edit1, QStringLiteral("8690504012345"));
        QTest::keyClick(f.Edit1, Qt::Key_Return);
        f.Edit1->setText(QStringLiteral("8691111111116"));
        QTest::keyClick(f.Edit1, Qt::Key_Return);  // both display steps wait in the queue
        QStringList reports;
        reports = catchReports([&] { QTest::qWait(100); });
        QVERIFY2(reports.isEmpty(), qPrintable(reports.join(u'\n')));
        QCOMPARE(f.Label5->text(), QStringLiteral("8691111111116"));
        QCOMPARE(f.Label3->text(), QStringLiteral("Eti Burçak Bisküvi"));
        QCOMPARE(f.Label4->text(), QStringLiteral("-3,25 ₺"));
        QCOMPARE(f.Edit1->text(), QString());
    }

    void showResetsButtonsAndPlaceholders()
    {
        m_form = startForm();
        TForm1 &f = *m_form;
        for (TFlatRectButton *b :
             {f.FlatRectButton2, f.FlatRectButton3, f.FlatRectButton4, f.FlatRectButton5})
            QCOMPARE(b->Text(), QString());
        QCOMPARE(f.windowTitle(), QStringLiteral("Kalvio - Etikon"));
        QVERIFY(f.windowState() & Qt::WindowMaximized);
        QCOMPARE(f.Label5->text(), QStringLiteral("Barkodu"));
        QVERIFY(f.Edit1->hasFocus());
        // A second show (after a save) changes nothing visible and refocuses the field.
        f.Edit2->setFocus();
        f.FormShow();
        QVERIFY(f.Edit1->hasFocus());
        QVERIFY(f.windowState() & Qt::WindowMaximized);
    }

    // The focus highlight on grabbed pictures of the window: the address field
    // glows in the glow colour just outside its frame while it has the focus
    // (its panel must not clip the glow away); the barcode field shows no
    // highlight at all: frame and surroundings are the same focused or not.
    void focusHighlight()
    {
        m_form = startForm();
        TForm1 &f = *m_form;
        QTest::mouseClick(f.FlatRectButton4, Qt::LeftButton);  // opens the panel with Edit2
        QVERIFY(f.rr4->isVisible());
        auto frameOf = [&](QWidget *edit) {
            return QRect(edit->mapTo(&f, QPoint(0, 0)), edit->size());
        };
        auto grabWithFocus = [&](QWidget *edit) -> QImage {
            edit->setFocus();
            if (!QTest::qWaitFor([&] { return edit->hasFocus(); }))
                return QImage();
            QCoreApplication::processEvents();
            return f.grab().toImage().convertToFormat(QImage::Format_RGB32);
        };
        const QImage edit1Focused = grabWithFocus(f.Edit1);
        const QImage edit2Focused = grabWithFocus(f.Edit2);
        const QImage edit1Again = grabWithFocus(f.Edit1);
        QVERIFY(!edit1Focused.isNull() && !edit2Focused.isNull() && !edit1Again.isNull());
        const qreal dpr = edit1Focused.devicePixelRatio();
        QCOMPARE(dpr, 1.0);

        // Edit2: a point one and two pixels out from the middle of each side.
        const QRect e2 = frameOf(f.Edit2);
        const QList<QPoint> outside = {
            {e2.left() - 1, e2.center().y()},   {e2.left() - 2, e2.center().y()},
            {e2.center().x(), e2.top() - 1},    {e2.center().x(), e2.top() - 2},
            {e2.center().x(), e2.bottom() + 1}, {e2.center().x(), e2.bottom() + 2},
            {e2.right() + 1, e2.center().y()},  {e2.right() + 2, e2.center().y()},
        };
        for (const QPoint &p : outside) {
            const QColor on = edit2Focused.pixelColor(p);
            const QColor off = edit1Focused.pixelColor(p);
            const QByteArray where = QStringLiteral("(%1,%2) focused %3, not focused %4")
                                         .arg(p.x())
                                         .arg(p.y())
                                         .arg(on.name(), off.name())
                                         .toUtf8();
            // #6BD2EE over the dark background: blue over green over red, and bright.
            QVERIFY2(on.blue() >= 90 && on.green() >= 80 && on.red() < on.green() &&
                         on.green() < on.blue(),
                     where.constData());
            QVERIFY2(off.blue() < 70 && off.green() < 70, where.constData());
        }
        // Without the focus the glow is gone again.
        for (const QPoint &p : outside)
            QCOMPARE(edit1Again.pixel(p), edit1Focused.pixel(p));

        // Edit1: its frame and a band of 8 pixels around it are the same with
        // and without the focus (the caret inside it blinks, so the inside is left out).
        const QRect e1 = frameOf(f.Edit1);
        const QRect band = e1.adjusted(-8, -8, 8, 8);
        const QRect inside = e1.adjusted(2, 2, -2, -2);
        int differing = 0;
        for (int y = band.top(); y <= band.bottom(); ++y)
            for (int x = band.left(); x <= band.right(); ++x)
                if (!inside.contains(x, y) && edit1Focused.pixel(x, y) != edit2Focused.pixel(x, y))
                    ++differing;
        QCOMPARE(differing, 0);
    }

    // What the window shows (its backing store, repainted partly from the
    // copy of its background) against the same window repainted whole with
    // the background painted anew, in each state the background can be in
    // and after the partial repaints of scans. Only the inside of an edit
    // with the focus is left out: its caret blinks.
    void backdropShowsWhatAFreshPaintShows()
    {
        m_form = startForm();
        TForm1 &f = *m_form;
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        const auto shown = [&] {
            QCoreApplication::processEvents();
            return f.screen()->grabWindow(f.winId()).toImage().convertToFormat(
                QImage::Format_RGB32);
        };
        const auto differing = [&]() -> int {
            const QImage copied = shown();
            f.setBackdropCopy(false);
            f.repaint();
            const QImage fresh = shown();
            f.setBackdropCopy(true);
            if (copied.size() != fresh.size() || copied.isNull())
                return -1;
            QList<QRect> caret;
            for (QWidget *edit : {static_cast<QWidget *>(f.Edit1), static_cast<QWidget *>(f.Edit2)})
                if (edit->hasFocus())
                    caret.append(
                        QRect(edit->mapTo(&f, QPoint(0, 0)), edit->size()).adjusted(2, 2, -2, -2));
            int count = 0;
            for (int y = 0; y < copied.height(); ++y)
                for (int x = 0; x < copied.width(); ++x)
                    if (copied.pixel(x, y) != fresh.pixel(x, y) &&
                        std::none_of(caret.begin(), caret.end(),
                                     [&](const QRect &r) { return r.contains(x, y); }))
                        ++count;
            return count;
        };
        QCOMPARE(differing(), 0);  // at start, the barcode field glowing
        const char *const barcodes[] = {"8690504012345", "2000000000005", "8697777777773"};
        for (const char *barcode : barcodes) {
            QTest::keyClicks(f.Edit1, QString::fromLatin1(barcode));
            QTest::keyClick(f.Edit1, Qt::Key_Return);
            QTRY_VERIFY(f.Edit1->text().isEmpty());
            QCOMPARE(differing(), 0);  // after the repaint of the labels
        }
        QTest::mouseClick(f.FlatRectButton4, Qt::LeftButton);  // opens the panel with Edit2
        f.Edit2->setFocus();
        QTRY_VERIFY(f.Edit2->hasFocus());
        QCOMPARE(differing(), 0);  // the glow moved to Edit2
        f.Edit1->setFocus();
        QTRY_VERIFY(f.Edit1->hasFocus());
        QCOMPARE(differing(), 0);  // and back
    }

    void exitButtonQuits()
    {
        m_form = startForm();
        QTimer::singleShot(0, [&] { QTest::mouseClick(m_form->FlatRectButton3, Qt::LeftButton); });
        QTimer::singleShot(5000,
                           [] { QCoreApplication::exit(2); });  // a bound, not the expected path
        QCOMPARE(QCoreApplication::exec(), 0);
    }

private:
    TestServer m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TForm1> m_form;
};

QTEST_MAIN(TestMainForm)
#include "tst_mainform.moc"
