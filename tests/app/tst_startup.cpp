// Start-up and the settings panel: a table of ip.snc contents and the
// address they give, the parameter list the address builds, the panel's
// buttons and the bytes a save leaves, a save that fails, and the on-screen
// keyboard with a stand-in keyboard program that records its starts and ends.
// Each test runs in a fresh current folder.
#include "FormHarness.h"
#include "RectangleButton.h"
#include "TestServer.h"
#include "VirtualKeyboard.h"

#include <QFile>
#include <QSettings>
#include <QTest>

#include <sys/resource.h>
#include <csignal>

using etikon::test::catchReport;
using etikon::test::startForm;
using etikon::test::TestServer;

using etikon::test::readAll;
using etikon::test::writeBytes;

// Starts the real form against one shared test server and checks what start-up and the settings
// panel do with files in the current folder. The files are named relative to that folder, so
// init() makes a fresh one current and writes the client settings there before each test. A test
// then writes ip.snc or edits etikon.ini, and only afterwards creates the form, since both are
// read at start-up. cleanup() destroys the form before leaving the folder, while m_server keeps
// running for the whole class.
class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const QString catalogue = m_server.dir() + QStringLiteral("/catalogue.db");
        // The catalogue holds a single product. Its barcode is what the tests type as a scan, and
        // its name showing up in Label3 proves that the scan reached the server.
        etikon::test::writeSqliteCatalogue(
            catalogue, {{"8690504012345", "Sütaş Yağlı Süt 1 L", "12.5", std::nullopt}});
        QString error;
        // A failure here stops the whole class, because Qt Test runs no test function after a
        // failed initTestCase().
        QVERIFY2(m_server.start(QStringLiteral("sqlite:") + catalogue, {}, &error),
                 qPrintable(error));
    }

    void init()
    {
        // Replacing m_dir deletes the previous test's folder. cleanup() has already moved out of
        // it, so the folder being deleted is no longer the current one.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir::setCurrent(m_dir->path()));
        m_server.writeClientIni(m_dir->path());
    }

    void cleanup()
    {
        // The form goes while its folder is still current, so relative file names keep their
        // meaning until it is destroyed.
        m_form.reset();
        QDir::setCurrent(QDir::tempPath());
    }

    void addressFile_data()
    {
        // A separate column is needed because empty content alone cannot tell an absent file from
        // an empty one. Both must give an empty address.
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("address");
        QTest::newRow("no file") << false << QByteArray() << "";
        QTest::newRow("empty file") << true << QByteArray() << "";
        QTest::newRow("CR LF") << true << QByteArray("127.0.0.1\r\n") << "127.0.0.1";
        QTest::newRow("LF") << true << QByteArray("127.0.0.1\n") << "127.0.0.1";
        // A CR inside the line is dropped and does not end it: "127.0", CR, ".0.1" reads as
        // 127.0.0.1.
        QTest::newRow("lone CR") << true << QByteArray("127.0\r.0.1\r\n") << "127.0.0.1";
        // Ctrl-Z ends the text, so the second address is ignored. The literal is split because a
        // hex escape takes in all hex digits that follow, and "\x1a" would otherwise swallow the
        // "10".
        QTest::newRow("Ctrl-Z") << true
                                << QByteArray(
                                       "127.0.0.1\x1a"
                                       "10.0.0.9\r\n")
                                << "127.0.0.1";
        QTest::newRow("first of several lines")
            << true << QByteArray("127.0.0.1\r\n10.0.0.9\r\n") << "127.0.0.1";
        // Only the first line counts. When it is empty there is no address, even though the second
        // line holds one.
        QTest::newRow("empty first line") << true << QByteArray("\r\n127.0.0.1\r\n") << "";
        QTest::newRow("blanks kept") << true << QByteArray(" 127.0.0.1 \r\n") << " 127.0.0.1 ";
    }
    void addressFile()
    {
        QFETCH(bool, exists);
        QFETCH(QByteArray, content);
        QFETCH(QString, address);
        if (exists)
            writeBytes(QStringLiteral("ip.snc"), content);
        m_form = startForm();
        TForm1 &f = *m_form;
        QCOMPARE(f.satir1, address);
        // Start-up leaves these six bytes without a line end, whatever ip.snc holds.
        QCOMPARE(readAll(QStringLiteral("verek.txt")), QByteArray("202401"));
        QCOMPARE(f.Edit2->text(), QString());
        // Without an address the panel opens by itself and the connection keeps its design-time
        // parameters. With one, the panel stays closed and both host parameters carry the text
        // unchanged, blanks included.
        if (address.isEmpty()) {
            QVERIFY(f.rr4->isVisible());
            QCOMPARE(f.Label2->text(), QStringLiteral("IP"));
            QCOMPARE(f.SQLConnection1->params(),
                     etikon::remote::SQLConnection::designTimeParams(f.SQLConnection1->config()));
        } else {
            QVERIFY(!f.rr4->isVisible());
            QCOMPARE(f.Label2->text(), QStringLiteral("SNC IP: ") + address);
            QCOMPARE(f.SQLConnection1->paramValue(QStringLiteral("HostName")), address);
            QCOMPARE(f.SQLConnection1->paramValue(QStringLiteral("DBHostName")), address);
        }
        // Either way a scan reaches the server: the design-time address or the file's.
        QTest::keyClicks(f.Edit1, QStringLiteral("8690504012345"));
        // Return completes the scan. The answer arrives through the event loop, so the next check
        // polls for the name instead of comparing once.
        QTest::keyClick(f.Edit1, Qt::Key_Return);
        QTRY_COMPARE(f.Label3->text(), QStringLiteral("Sütaş Yağlı Süt 1 L"));
    }

    void addressBuildsTheParameterList()
    {
        writeBytes(QStringLiteral("ip.snc"), " 10.1.2.3 \r\n");
        m_form = startForm();
        const etikon::remote::ClientConfig &config = m_form->SQLConnection1->config();
        // The lists are compared entry by entry, so order counts as well as content. The blanks
        // around the address must survive in both HostName and DBHostName.
        const QStringList expected = {
            QStringLiteral("DriverUnit=Data.DBXDataSnap"),
            QStringLiteral("CommunicationProtocol=tcp/ip"),
            QStringLiteral("DatasnapContext=datasnap/"),
            QStringLiteral("DriverAssemblyLoader=") +
                etikon::remote::SQLConnection::driverAssemblyLoader(),
            QStringLiteral("DriverName=DataSnap"),
            QStringLiteral("HostName= 10.1.2.3 "),
            QStringLiteral("port=%1").arg(m_server.port()),
            QStringLiteral("User_Name=") + config.user,
            QStringLiteral("Password=") + config.password,
            QStringLiteral("DBHostName= 10.1.2.3 "),
            QStringLiteral("Filters="),
        };
        QCOMPARE(m_form->SQLConnection1->params(), expected);
        QVERIFY(!m_form->SQLConnection1->connected());  // applying the address does not connect
    }

    void portDefaultsTo211()
    {
        QSettings ini(QStringLiteral("etikon.ini"), QSettings::IniFormat);
        ini.remove(QStringLiteral("server/port"));
        // The settings object is still alive when the form starts, so the removal has to be
        // written out explicitly here.
        ini.sync();
        writeBytes(QStringLiteral("ip.snc"), "10.1.2.3\r\n");
        m_form = startForm();
        QCOMPARE(m_form->SQLConnection1->paramValue(QStringLiteral("port")), QStringLiteral("211"));
    }

    void settingsPanelSavesTheAddress()
    {
        // The old address differs from the one typed later, which lets the checks tell the running
        // connection's address from the saved one.
        writeBytes(QStringLiteral("ip.snc"), "10.9.9.9\r\n");
        m_form = startForm();
        TForm1 &f = *m_form;
        QVERIFY(!f.rr4->isVisible());
        QTest::mouseClick(f.FlatRectButton4, Qt::LeftButton);
        QVERIFY(f.rr4->isVisible());
        QVERIFY(!f.Label2->isVisible());
        QCOMPARE(f.Edit2->text(), QString());  // the current address is not shown
        // Moves the focus away from Edit1, so that finding it there after the save shows that
        // saving gave it back.
        f.Edit2->setFocus();
        QTest::keyClicks(f.Edit2, QStringLiteral("127.0.0.1"));
        QTest::mouseClick(f.FlatRectButton5, Qt::LeftButton);
        QCOMPARE(readAll(QStringLiteral("ip.snc")), QByteArray("127.0.0.1\r\n"));
        QVERIFY(!f.rr4->isVisible());
        QVERIFY(f.Label2->isVisible());
        QVERIFY(f.Edit1->hasFocus());
        QCOMPARE(f.Label3->text(), QStringLiteral("Ürün Adı.."));
        // The running connection keeps the old address until the next start.
        QCOMPARE(f.satir1, QStringLiteral("10.9.9.9"));
        QCOMPARE(f.Label2->text(), QStringLiteral("SNC IP: 10.9.9.9"));

        // Destroys the old form first. Assigning directly would create the second form while the
        // first still exists.
        m_form.reset();
        m_form = startForm();
        QCOMPARE(m_form->Label2->text(), QStringLiteral("SNC IP: 127.0.0.1"));
        QTest::keyClicks(m_form->Edit1, QStringLiteral("8690504012345"));
        QTest::keyClick(m_form->Edit1, Qt::Key_Return);
        QTRY_COMPARE(m_form->Label3->text(), QStringLiteral("Sütaş Yağlı Süt 1 L"));
    }

    void savedTextIsExact_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("address") << "192.168.1.20" << QByteArray("192.168.1.20\r\n");
        QTest::newRow("blanks kept") << " 10.0.0.1 " << QByteArray(" 10.0.0.1 \r\n");
        // Saving an empty field still writes a line end. Such a file has an empty first line,
        // which addressFile() shows is read as no address.
        QTest::newRow("empty") << "" << QByteArray("\r\n");
    }
    void savedTextIsExact()
    {
        QFETCH(QString, typed);
        QFETCH(QByteArray, bytes);
        // No ip.snc exists yet, so the panel is open from the start and needs no click on
        // FlatRectButton4.
        m_form = startForm();
        QVERIFY(m_form->rr4->isVisible());
        m_form->Edit2->setText(typed);
        QTest::mouseClick(m_form->FlatRectButton5, Qt::LeftButton);
        QCOMPARE(readAll(QStringLiteral("ip.snc")), bytes);
    }

    void failedSaveKeepsOldFileAndPanel()
    {
        writeBytes(QStringLiteral("ip.snc"), "10.9.9.9\r\n");
        m_form = startForm();
        TForm1 &f = *m_form;
        QTest::mouseClick(f.FlatRectButton4, Qt::LeftButton);
        f.Edit2->setText(QStringLiteral("192.168.100.200"));
        // A file-size limit makes the write fail even for root, as a full disk would.
        struct rlimit old;
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit tight = old;
        // Neither the old content (10 bytes) nor the new one (17 bytes) fits in 4 bytes. Only the
        // soft limit is lowered, so it can be raised again afterwards.
        tight.rlim_cur = 4;
        // By default SIGXFSZ ends the process. When it is ignored, the write returns an error that
        // the form can report.
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &tight), 0);
        const QString report =
            catchReport([&] { QTest::mouseClick(f.FlatRectButton5, Qt::LeftButton); });
        // The limit covers every file the process writes, and a failing check leaves the function
        // at once, so limit and handler are restored before any result is checked.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
        QVERIFY2(report.contains(QStringLiteral("ip.snc")), qPrintable(report));
        // The old file must be whole, neither emptied nor cut to the first 4 bytes of the new
        // address.
        QCOMPARE(readAll(QStringLiteral("ip.snc")), QByteArray("10.9.9.9\r\n"));
        QVERIFY(f.rr4->isVisible());
        QVERIFY(!f.Label2->isVisible());
    }

    void keyboardFollowsTheFields()
    {
        // A stand-in keyboard program that writes "start" when it starts and
        // "end" when it is told to stop.
        const QString log = m_dir->path() + QStringLiteral("/keyboard.log");
        const QString script = m_dir->path() + QStringLiteral("/keyboard.sh");
        // The script appends, so a second start would show as a second line. The shell runs the
        // trap only between commands, so the short sleep lets it answer TERM within about 0.05
        // seconds.
        writeBytes(script,
                   "#!/bin/sh\n"
                   "echo start >> \"$1\"\n"
                   "trap 'echo end >> \"$1\"; exit 0' TERM\n"
                   "while :; do sleep 0.05; done\n");
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        {
            // The inner scope makes the settings object write etikon.ini before the form reads it.
            QSettings ini(QStringLiteral("etikon.ini"), QSettings::IniFormat);
            ini.setValue(QStringLiteral("keyboard/command"),
                         QStringLiteral("%1 %2").arg(script, log));
        }
        m_form = startForm();  // no ip.snc: the panel is open
        TForm1 &f = *m_form;
        QVERIFY(f.keyboard()->available());
        // That nothing happens cannot be polled for, so the test waits a fixed time before
        // looking.
        QTest::qWait(100);
        // readAll() gives "<missing>" for a file that does not exist, so the script has not run at
        // all.
        QCOMPARE(readAll(log), QByteArray("<missing>"));  // the barcode field never brings it up

        f.Edit2->setFocus();
        QTRY_COMPARE(readAll(log), QByteArray("start\n"));
        QTRY_VERIFY(f.keyboard()->keyboardRunning());

        f.Edit1->setFocus();  // leaves it on screen, starts none
        QTest::qWait(100);
        QCOMPARE(readAll(log), QByteArray("start\n"));
        QVERIFY(f.keyboard()->keyboardRunning());

        f.Edit2->setFocus();
        QTest::keyClicks(f.Edit2, QStringLiteral("127.0.0.1"));
        QTest::mouseClick(f.FlatRectButton5, Qt::LeftButton);
        QTest::qWait(100);
        // Neither returning to Edit2 nor closing the panel starts a second keyboard or ends the
        // first.
        QCOMPARE(readAll(log), QByteArray("start\n"));

        m_form.reset();  // the program ends: the keyboard it started goes with it
        // Compared once without polling, so destroying the form must not return before the script
        // has written its last line.
        QCOMPARE(readAll(log), QByteArray("start\nend\n"));
    }

    // The [display] section: defaults without it, each value's range, and a
    // value out of range ends start-up with a message naming file, key and value.
    void displaySettings_data()
    {
        QTest::addColumn<QByteArray>("section");
        QTest::addColumn<int>("idle");
        QTest::addColumn<int>("decimals");  // -1: unset
        QTest::addColumn<QString>("error");
        QTest::newRow("no section") << QByteArray() << 0 << -1 << "";
        QTest::newRow("both") << QByteArray("idle_reset_s=30\nprice_decimals=2\n") << 30 << 2 << "";
        QTest::newRow("never and none")
            << QByteArray("idle_reset_s=0\nprice_decimals=0\n") << 0 << 0 << "";
        QTest::newRow("a day, four decimals")
            << QByteArray("idle_reset_s=86400\nprice_decimals=4\n") << 86400 << 4 << "";
        // Blanks around a number are ignored here, unlike those around the address in ip.snc.
        QTest::newRow("blanks around") << QByteArray("idle_reset_s= 5 \n") << 5 << -1 << "";
        QTest::newRow("negative seconds") << QByteArray("idle_reset_s=-1\n") << 0 << -1
                                          << "etikon.ini line 10, [display] idle_reset_s: \"-1\" "
                                             "is not a number of seconds (0-86400)";
        QTest::newRow("more than a day") << QByteArray("idle_reset_s=86401\n") << 0 << -1
                                         << "etikon.ini line 10, [display] idle_reset_s: \"86401\" "
                                            "is not a number of seconds (0-86400)";
        QTest::newRow("seconds in words") << QByteArray("idle_reset_s=soon\n") << 0 << -1
                                          << "etikon.ini line 10, [display] idle_reset_s: \"soon\" "
                                             "is not a number of seconds (0-86400)";
        QTest::newRow("fraction of a second") << QByteArray("idle_reset_s=1.5\n") << 0 << -1
                                              << "etikon.ini line 10, [display] idle_reset_s: "
                                                 "\"1.5\" is not a number of seconds (0-86400)";
        QTest::newRow("five decimals") << QByteArray("price_decimals=5\n") << 0 << -1
                                       << "etikon.ini line 10, [display] price_decimals: \"5\" is "
                                          "not a number of decimals (0-4)";
        // A key with no value is an error, whereas leaving the key out means unset.
        QTest::newRow("empty decimals") << QByteArray("price_decimals=\n") << 0 << -1
                                        << "etikon.ini line 10, [display] price_decimals: \"\" is "
                                           "not a number of decimals (0-4)";
        QTest::newRow("decimals with a comma") << QByteArray("price_decimals=2,5\n") << 0 << -1
                                               << "etikon.ini line 10, [display] price_decimals: "
                                                  "\"2,5\" is not a number of decimals (0-4)";
    }
    void displaySettings()
    {
        QFETCH(QByteArray, section);
        QFETCH(int, idle);
        QFETCH(int, decimals);
        QFETCH(QString, error);
        QFile ini(QStringLiteral("etikon.ini"));
        // Appending keeps the server settings that init() wrote.
        QVERIFY(ini.open(QIODevice::Append));
        if (!section.isEmpty())
            ini.write("\n[display]\n" + section);
        ini.close();
        writeBytes(QStringLiteral("ip.snc"), "127.0.0.1\r\n");
        try {
            // Called directly so that the exception from a bad value arrives here. The idle and
            // decimals columns are checked only when creation succeeds.
            m_form = TForm1::create();
            QVERIFY2(error.isEmpty(), "start-up did not fail");
            QCOMPARE(m_form->displaySettings().idleResetS, idle);
            // An unset value becomes -1, the table's mark for it, and so stays distinct from a
            // valid 0.
            QCOMPARE(m_form->displaySettings().priceDecimals.value_or(-1), decimals);
        } catch (const std::exception &e) {
            // This also catches a good row that throws, since its expected text is empty and
            // cannot match the message.
            QCOMPARE(QString::fromUtf8(e.what()), error);
        }
    }

    void noKeyboardProgramMeansNoEffect()
    {
        {
            QSettings ini(QStringLiteral("etikon.ini"), QSettings::IniFormat);
            ini.setValue(QStringLiteral("keyboard/command"),
                         QStringLiteral("no-such-keyboard-program"));
        }
        m_form = startForm();
        QVERIFY(!m_form->keyboard()->available());
        // The same step starts a keyboard in keyboardFollowsTheFields(). Here it must change
        // neither the running state nor the mode.
        m_form->Edit2->setFocus();
        QTest::qWait(100);
        QVERIFY(!m_form->keyboard()->keyboardRunning());
        QCOMPARE(m_form->keyboard()->mode(), etikon::runtime::VirtualKeyboard::Mode::Default);
    }

private:
    // Members are destroyed in reverse order: the form goes first, then its folder, and the server
    // last.
    TestServer m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TForm1> m_form;
};

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
