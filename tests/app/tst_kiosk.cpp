// Kiosk mode: the staff PIN's key (made, checked, read from etikon.ini), the
// back-off after wrong PINs on a clock of the test's own, and the window in
// kiosk mode on the offscreen platform: full screen without a frame, deaf to
// close requests, the exit and save buttons behind the on-screen PIN pad.
// Without --kiosk the window closes and exits as it always has.
#include "ConfigError.h"
#include "FormHarness.h"
#include "Kiosk.h"
#include "RectangleButton.h"
#include "TestServer.h"
#include "VirtualKeyboard.h"

#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>

using etikon::test::readAll;
using etikon::test::TestServer;
using etikon::test::writeBytes;
using namespace std::chrono_literals;

namespace {

// Few rounds: the tests check many PINs.
constexpr int kTestRounds = 1000;

kiosk::PinDialog *openPinDialog()
{
    return qobject_cast<kiosk::PinDialog *>(QApplication::activeModalWidget());
}

// Taps the keys of the open PIN pad: digits, "Erase", "Ok", "Cancel".
bool tap(const QStringList &keys)
{
    auto *dialog = openPinDialog();
    if (!dialog)
        return false;
    for (const QString &k : keys) {
        auto *button = dialog->findChild<QPushButton *>(QLatin1String(dialog->kKeyPrefix) + k);
        if (!button)
            return false;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    return true;
}

QStringList digits(const QString &pin)
{
    QStringList keys;
    for (const QChar c : pin)
        keys << QString(c);
    return keys;
}

}  // namespace

class TestKiosk : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const QString catalogue = m_server.dir() + QStringLiteral("/catalogue.db");
        etikon::test::writeSqliteCatalogue(
            catalogue, {{"8690504012345", "Sütaş Yağlı Süt 1 L", "12.5", std::nullopt}});
        QString error;
        // TLS, as a shop runs: the checker pins the certificate on first use.
        QVERIFY2(m_server.setTls(QStringLiteral("required"), &error), qPrintable(error));
        QVERIFY2(m_server.start(QStringLiteral("sqlite:") + catalogue, {}, &error),
                 qPrintable(error));
        m_pinHash = kiosk::hashPin(QStringLiteral("2468"), kTestRounds);
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir::setCurrent(m_dir->path()));
        m_server.writeClientIni(m_dir->path());
        writeBytes(QStringLiteral("ip.snc"), "127.0.0.1\r\n");
    }

    void cleanup()
    {
        m_form.reset();
        QDir::setCurrent(QDir::tempPath());
    }

    void pinKeys_data()
    {
        QTest::addColumn<QString>("pin");
        QTest::addColumn<QString>("tried");
        QTest::addColumn<bool>("matches");
        QTest::newRow("right") << "2468"
                               << "2468" << true;
        QTest::newRow("one digit off") << "2468"
                                       << "2469" << false;
        QTest::newRow("one digit more") << "2468"
                                        << "24680" << false;
        QTest::newRow("empty") << "2468"
                               << "" << false;
        QTest::newRow("twelve digits") << "123456789012"
                                       << "123456789012" << true;
    }
    void pinKeys()
    {
        QFETCH(QString, pin);
        QFETCH(QString, tried);
        QFETCH(bool, matches);
        const QString hash = kiosk::hashPin(pin, kTestRounds);
        QString error;
        QVERIFY2(kiosk::parsePinHash(hash, &error), qPrintable(error));
        QVERIFY(!hash.contains(pin));
        QCOMPARE(kiosk::verifyPin(hash, tried), matches);
        // Salted: the same PIN never gives the same key twice.
        QVERIFY(kiosk::hashPin(pin, kTestRounds) != hash);
    }

    void validPins_data()
    {
        QTest::addColumn<QString>("pin");
        QTest::addColumn<bool>("valid");
        QTest::newRow("four digits") << "0000" << true;
        QTest::newRow("three digits") << "123" << false;
        QTest::newRow("thirteen digits") << "1234567890123" << false;
        QTest::newRow("a letter") << "12a4" << false;
        QTest::newRow("a blank") << "12 34" << false;
        QTest::newRow("Arabic-Indic digits") << "١٢٣٤" << false;
    }
    void validPins()
    {
        QFETCH(QString, pin);
        QFETCH(bool, valid);
        QCOMPARE(kiosk::validPin(pin), valid);
    }

    // [kiosk] pin as the file holds it; a value that is no key stops start-up.
    void settingsFromTheFile_data()
    {
        QTest::addColumn<QByteArray>("section");
        QTest::addColumn<bool>("hasPin");
        QTest::addColumn<QString>("error");
        QTest::newRow("no section") << QByteArray() << false << "";
        QTest::newRow("empty pin") << QByteArray("[kiosk]\npin=\n") << false << "";
        QTest::newRow("a key") << QByteArray("[kiosk]\npin=KEY\n") << true << "";
        QTest::newRow("the PIN itself")
            << QByteArray("[kiosk]\npin=2468\n") << false
            << "etikon.ini line 4, [kiosk] pin: not a PIN key made with etikon --hash-pin "
               "(pbkdf2-sha256$...)";
        QTest::newRow("too few rounds")
            << QByteArray("[kiosk]\npin=pbkdf2-sha256$10$AAAAAAAAAAA=$AAAA\n") << false
            << "etikon.ini line 4, [kiosk] pin: the rounds must be a number of at least 1000";
        QTest::newRow("a key cut short")
            << QByteArray("[kiosk]\npin=pbkdf2-sha256$1000$AAAAAAAAAAA=$AAAA\n") << false
            << "etikon.ini line 4, [kiosk] pin: the salt or the key is not base64 of the right "
               "length";
    }
    void settingsFromTheFile()
    {
        QFETCH(QByteArray, section);
        QFETCH(bool, hasPin);
        QFETCH(QString, error);
        section.replace("KEY", m_pinHash.toUtf8());
        writeBytes(QStringLiteral("etikon.ini"), "[server]\nuser=sysdba\n" + section);
        try {
            const kiosk::Settings s = kiosk::Settings::load();
            QVERIFY2(error.isEmpty(), "no error");
            QCOMPARE(!s.pinHash.isEmpty(), hasPin);
        } catch (const etikon::config::ConfigError &e) {
            QCOMPARE(QString::fromUtf8(e.what()), error);
        }
    }

    // Wrong PINs in a row on the guard's clock: three free, then locks of
    // 5 s, 10 s, 20 s ... (at most 300 s), during which no PIN is checked;
    // the right PIN after a lock starts the count again.
    void backOff()
    {
        auto now = std::chrono::steady_clock::time_point(1000s);
        kiosk::PinGuard guard(m_pinHash, [&] { return now; });
        using R = kiosk::PinGuard::Result;
        const QString wrong = QStringLiteral("1111");
        const QString right = QStringLiteral("2468");
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(guard.check(wrong), R::Wrong);
            QCOMPARE(guard.lockedFor(), 0ms);
        }
        QCOMPARE(guard.check(wrong), R::Wrong);  // the fourth: locked for 5 s
        QCOMPARE(guard.lockedFor(), 5000ms);
        QCOMPARE(guard.check(right), R::Locked);  // not even the right one
        now += 4999ms;
        QCOMPARE(guard.check(right), R::Locked);
        now += 1ms;
        QCOMPARE(guard.check(wrong), R::Wrong);  // the fifth: 10 s
        QCOMPARE(guard.lockedFor(), 10000ms);
        now += 10s;
        QCOMPARE(guard.check(wrong), R::Wrong);  // the sixth: 20 s
        QCOMPARE(guard.lockedFor(), 20000ms);
        for (int i = 0; i < 10; ++i) {
            now += guard.lockedFor();
            QCOMPARE(guard.check(wrong), R::Wrong);
        }
        QCOMPARE(guard.lockedFor(), 300000ms);  // never more than five minutes
        now += 300s;
        QCOMPARE(guard.check(right), R::Accepted);
        QCOMPARE(guard.check(wrong), R::Wrong);  // the count starts again: free
        QCOMPARE(guard.lockedFor(), 0ms);
    }

    void hashPinCommand_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("status");
        QTest::newRow("four digits") << QByteArray("2468\n") << 0;
        QTest::newRow("CR LF") << QByteArray("2468\r\n") << 0;
        QTest::newRow("letters") << QByteArray("24ab\n") << 2;
        QTest::newRow("nothing") << QByteArray() << 2;
    }
    void hashPinCommand()
    {
        QFETCH(QByteArray, input);
        QFETCH(int, status);
        QProcess etikon;
        etikon.start(QStringLiteral(ETIKON_BINARY), {QStringLiteral("--hash-pin")});
        QVERIFY(etikon.waitForStarted(10000));
        etikon.write(input);
        etikon.closeWriteChannel();
        QVERIFY(etikon.waitForFinished(30000));
        QCOMPARE(etikon.exitCode(), status);
        const QString out = QString::fromUtf8(etikon.readAllStandardOutput()).trimmed();
        if (status != 0) {
            QVERIFY(out.isEmpty());
            QVERIFY(etikon.readAllStandardError().contains("4 to 12 digits"));
            return;
        }
        QVERIFY2(out.startsWith(QStringLiteral("pin=pbkdf2-sha256$100000$")), qPrintable(out));
        QVERIFY(kiosk::verifyPin(out.mid(4), QStringLiteral("2468")));
        QVERIFY(!kiosk::verifyPin(out.mid(4), QStringLiteral("2469")));
    }

    // Without --kiosk: a frame, maximised, and a close request closes it.
    void withoutKioskAsAlways()
    {
        m_form = startForm({});
        QVERIFY(!(m_form->windowFlags() & Qt::FramelessWindowHint));
        QVERIFY(!(m_form->windowFlags() & Qt::WindowStaysOnTopHint));
        QVERIFY(m_form->windowState() & Qt::WindowMaximized);
        QVERIFY(m_form->close());
        QVERIFY(!m_form->isVisible());
    }

    void kioskWindow()
    {
        m_form = startForm(kiosk::Settings{true, QString()});
        QVERIFY(m_form->windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(m_form->windowFlags() & Qt::WindowStaysOnTopHint);
        QVERIFY(m_form->windowState() & Qt::WindowFullScreen);
        QVERIFY(!m_form->close());  // what the window manager's close and Alt+F4 ask
        QVERIFY(m_form->isVisible());
        // A second show (after a save) keeps it full screen.
        m_form->FormShow();
        QVERIFY(m_form->windowState() & Qt::WindowFullScreen);
    }

    // The settings panel opened with the wrench and left alone: a kiosk
    // closes it (dropping what was typed, the scans going to the barcode
    // field again); a checker without --kiosk and a kiosk without a saved
    // address keep it open.
    void settingsPanelLeftAlone_data()
    {
        QTest::addColumn<bool>("kioskOn");
        QTest::addColumn<bool>("addressSaved");
        QTest::addColumn<bool>("closes");
        QTest::newRow("kiosk") << true << true << true;
        QTest::newRow("without --kiosk") << false << true << false;
        QTest::newRow("kiosk without an address") << true << false << false;
    }
    void settingsPanelLeftAlone()
    {
        QFETCH(bool, kioskOn);
        QFETCH(bool, addressSaved);
        QFETCH(bool, closes);
        if (!addressSaved)
            QVERIFY(QFile::remove(QStringLiteral("ip.snc")));
        m_form = startForm(kiosk::Settings{kioskOn, QString()});
        TForm1 &f = *m_form;
        f.setKioskPanelIdleMs(1500);
        QTest::mouseClick(f.FlatRectButton4, Qt::LeftButton);
        QVERIFY(f.rr4->isVisible());
        const QString before = f.Edit2->text();
        f.Edit2->setFocus();
        QTest::keyClicks(f.Edit2, QStringLiteral("10.9.9.9"));
        // Typing keeps it open: each key starts the wait again (together the
        // two waits are longer than one).
        QTest::qWait(900);
        QTest::keyClicks(f.Edit2, QStringLiteral("9"));
        QTest::qWait(900);
        QCOMPARE(f.rr4->isVisible(), true);
        if (closes) {
            QTRY_VERIFY_WITH_TIMEOUT(!f.rr4->isVisible(), 5000);
            QVERIFY(f.Label2->isVisible());
            QCOMPARE(f.Edit2->text(), before);
            QTRY_VERIFY(f.Edit1->hasFocus());
            QCOMPARE(readAll(QStringLiteral("ip.snc")), QByteArray("127.0.0.1\r\n"));
        } else {
            QTest::qWait(2000);
            QVERIFY(f.rr4->isVisible());
            QCOMPARE(f.Edit2->text(), before + QStringLiteral("10.9.9.99"));
        }
    }

    // The exit button of a kiosk: the end it gives, after the PIN taps.
    void exitButton_data()
    {
        QTest::addColumn<bool>("withPin");
        QTest::addColumn<QStringList>("taps");  // on the PIN pad, in turn
        QTest::addColumn<int>("status");        // -1: still running
        QTest::addColumn<QString>("message");   // the pad's line after the taps
        QTest::newRow("no PIN: ends with 0, etikon-kiosk starts it again")
            << false << QStringList() << 0 << "";
        QTest::newRow("the right PIN: staff exit")
            << true << (digits("2468") << "Ok") << kiosk::kStaffExitCode << "";
        QTest::newRow("a typo erased") << true
                                       << (digits("24689") << "Erase"
                                                           << "Ok")
                                       << kiosk::kStaffExitCode << "";
        QTest::newRow("a wrong PIN: nothing")
            << true << (digits("1357") << "Ok") << -1 << "Wrong PIN.";
        QTest::newRow("cancel: nothing") << true << (digits("2468") << "Cancel") << -1 << "";
    }
    void exitButton()
    {
        QFETCH(bool, withPin);
        QFETCH(QStringList, taps);
        QFETCH(int, status);
        QFETCH(QString, message);
        m_form = startForm(kiosk::Settings{true, withPin ? m_pinHash : QString()});
        QString seen;
        bool padSeen = false;
        QObject scope;  // its timers go with the test
        QTimer::singleShot(0, &scope,
                           [&] { QTest::mouseClick(m_form->FlatRectButton3, Qt::LeftButton); });
        QTimer::singleShot(200, &scope, [&] {
            if (auto *dialog = openPinDialog()) {
                padSeen = true;
                tap(taps);
                seen = dialog->message()->text();
                if (dialog->isVisible())
                    dialog->reject();
            }
        });
        // A bound, not the expected path: the checker still runs.
        QTimer::singleShot(1500, &scope, [] { QCoreApplication::exit(-1); });
        QCOMPARE(QCoreApplication::exec(), status);
        QCOMPARE(padSeen, withPin);
        QCOMPARE(seen, message);
        QVERIFY(m_form->isVisible() || status != -1);
    }

    // The save button of a kiosk with a PIN: the address is saved only after it.
    void saveButton_data()
    {
        QTest::addColumn<QStringList>("taps");
        QTest::addColumn<QByteArray>("saved");
        QTest::newRow("right PIN") << (digits("2468") << "Ok") << QByteArray("10.0.0.7\r\n");
        QTest::newRow("wrong PIN") << (digits("8642") << "Ok"
                                                      << "Cancel")
                                   << QByteArray("127.0.0.1\r\n");
    }
    void saveButton()
    {
        QFETCH(QStringList, taps);
        QFETCH(QByteArray, saved);
        m_form = startForm(kiosk::Settings{true, m_pinHash});
        TForm1 &f = *m_form;
        QTest::mouseClick(f.FlatRectButton4, Qt::LeftButton);
        f.Edit2->setText(QStringLiteral("10.0.0.7"));
        bool padSeen = false;
        QObject scope;
        QTimer::singleShot(100, &scope, [&] {
            padSeen = openPinDialog() != nullptr;
            // The pad's field brings up the on-screen keyboard, as the address field does.
            if (padSeen)
                QCOMPARE(f.keyboard()->mode(),
                         f.keyboard()->available()
                             ? etikon::runtime::VirtualKeyboard::Mode::Always
                             : etikon::runtime::VirtualKeyboard::Mode::Default);
            tap(taps);
        });
        QTest::mouseClick(f.FlatRectButton5, Qt::LeftButton);
        QVERIFY(padSeen);
        QCOMPARE(readAll(QStringLiteral("ip.snc")), saved);
        QCOMPARE(f.rr4->isVisible(), saved.startsWith("127"));
    }

private:
    std::unique_ptr<TForm1> startForm(const kiosk::Settings &kiosk)
    {
        etikon::runtime::FormatSettings format;
        format.decimalSeparator = u',';
        auto form = std::make_unique<TForm1>(etikon::remote::ClientConfig::load(), format,
                                             DisplaySettings::load(), kiosk);
        form->FormCreate();
        form->show();
        form->FormShow();
        QApplication::setActiveWindow(form.get());
        return form;
    }

    TestServer m_server;
    QString m_pinHash;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TForm1> m_form;
};

QTEST_MAIN(TestKiosk)
#include "tst_kiosk.moc"
