// The window's run-time pieces: the text-file handle (first-line rules,
// I/O errors with the system's codes, the atomic replace), the general
// number format, and the POSIX platform file's process and signal parts (a
// keyboard program that will not end when asked, the termination watch in a
// child process). Each behaviour is one table; files live in a fresh folder.
#include "InOutError.h"
#include "NumberFormat.h"
#include "Platform.h"
#include "TextFile.h"

#include <QElapsedTimer>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <limits>
#include <memory>

using namespace etikon::runtime;

namespace {

// Gives the text "<missing>" when the file can't be opened, so a comparison tells a missing file
// from an empty one, which reads as an empty array.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The file is closed, and its buffer written out, when f goes out of scope, so the bytes are on
// disk before the caller goes on. A failed check returns from this helper only; the test is marked
// as failed but runs on.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

}  // namespace

// Qt Test runs the private slots as tests: a slot ending in _data fills the table, and the slot of
// the same name without the ending runs once per row. The tests share nothing but the current
// folder, which init() changes.
class TestRuntime : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again before each table row, so relative
    // names such as ip.snc never meet files of an earlier row. The new folder exists before the
    // assignment destroys the old QTemporaryDir, which removes its folder.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        QVERIFY(QDir::setCurrent(m_dir->path()));
    }

    void firstLine_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("line");
        QTest::newRow("LF") << QByteArray("10.0.0.5\n") << "10.0.0.5";
        QTest::newRow("CR LF") << QByteArray("10.0.0.5\r\n") << "10.0.0.5";
        QTest::newRow("no line end") << QByteArray("10.0.0.5") << "10.0.0.5";
        // A CR is dropped wherever it stands, not only in front of an LF: "10.0", CR, ".0.5" joins
        // to 10.0.0.5.
        QTest::newRow("lone CR dropped") << QByteArray("10.0\r.0.5\r\n") << "10.0.0.5";
        QTest::newRow("CR at the end") << QByteArray("10.0.0.5\r") << "10.0.0.5";
        // The byte 0x1a counts as the end of the file, so the line end and the xx behind it play
        // no part.
        QTest::newRow("Ctrl-Z ends the file") << QByteArray("10.0.0.5\x1a\r\nxx") << "10.0.0.5";
        // The literal is in two pieces because a hex escape takes in every hex digit that follows:
        // written as one, the 10 of the address would become part of the escape.
        QTest::newRow("Ctrl-Z first") << QByteArray(
                                             "\x1a"
                                             "10.0.0.5")
                                      << "";
        // Reading a line from an empty file gives an empty text and raises no error.
        QTest::newRow("empty file") << QByteArray() << "";
        QTest::newRow("empty first line") << QByteArray("\r\n10.0.0.5\r\n") << "";
        QTest::newRow("only the first line")
            << QByteArray("10.0.0.5\r\n10.0.0.6\r\n") << "10.0.0.5";
        QTest::newRow("blanks kept") << QByteArray(" 10.0.0.5 \r\n") << " 10.0.0.5 ";
        QTest::newRow("host name") << QByteArray("fiyat-sunucu.local\n") << "fiyat-sunucu.local";
    }
    void firstLine()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, line);
        writeBytes(QStringLiteral("ip.snc"), content);
        TextFile txt;
        txt.assign(QStringLiteral("ip.snc"));
        txt.reset();
        QCOMPARE(txt.readLine(), line);
        txt.close();
        QVERIFY(!txt.isOpen());
    }

    // Pins down when the disk changes: rewrite() empties the file at once, but text given to
    // write() is held until close(). The check in between reads through a second handle, so it
    // sees what is really on disk.
    void writesBytesAtClose()
    {
        TextFile txt;
        txt.assign(QStringLiteral("verek.txt"));
        // 26 bytes of old content against 6 new ones: without truncation a tail of the old text
        // would remain after 202401.
        writeBytes(QStringLiteral("verek.txt"), "old content that is longer");
        txt.rewrite();
        txt.write(QStringLiteral("202401"));
        QCOMPARE(readAll(QStringLiteral("verek.txt")), QByteArray());  // truncated, not yet written
        txt.close();
        QCOMPARE(readAll(QStringLiteral("verek.txt")), QByteArray("202401"));
    }

    // The code column holds the system's errno value where the system refused the call, and
    // InOutError's own kFileNotOpen where close() finds no open file.
    void errors_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<int>("code");
        QTest::newRow("create in a missing folder") << "rewrite"
                                                    << "nowhere/verek.txt" << ENOENT;
        QTest::newRow("create over a folder") << "rewrite"
                                              << "folder" << EISDIR;
        QTest::newRow("read a missing file") << "reset"
                                             << "ip.snc" << ENOENT;
        QTest::newRow("read a folder") << "reset"
                                       << "folder" << EISDIR;
        QTest::newRow("close what never opened") << "close"
                                                 << "ip.snc" << InOutError::kFileNotOpen;
        // Two steps in one row: the create fails with ENOENT, and the close after it must report
        // kFileNotOpen, not repeat ENOENT.
        QTest::newRow("close after a failed create")
            << "rewrite+close"
            << "nowhere/verek.txt" << InOutError::kFileNotOpen;
    }
    void errors()
    {
        QFETCH(QString, operation);
        QFETCH(QString, fileName);
        QFETCH(int, code);
        // Made for the rows that need an existing folder; "nowhere" is never made, which gives the
        // ENOENT of the create rows.
        QVERIFY(QDir().mkpath(QStringLiteral("folder")));
        TextFile txt;
        // Stands outside the try: assign() has to accept a name that can't be opened, and the
        // error is due only from the operation.
        txt.assign(fileName);
        try {
            if (operation == u"rewrite")
                txt.rewrite();
            else if (operation == u"reset")
                txt.reset();
            else if (operation == u"close")
                txt.close();
            else {
                // Swallows the error of the create, so the outer handler sees only the one that
                // close() raises.
                try {
                    txt.rewrite();
                } catch (const InOutError &) {
                }
                txt.close();
            }
            QFAIL("no error raised");
        } catch (const InOutError &e) {
            QCOMPARE(e.code(), code);
            const QString message = QString::fromUtf8(e.what());
            // Looks for the last part of the path only, so "nowhere/verek.txt" needs just
            // verek.txt in the message.
            QVERIFY2(message.contains(QFileInfo(fileName).fileName()), qPrintable(message));
            QVERIFY2(message.contains(QString::number(code)), qPrintable(message));
            if (operation == u"rewrite+close")  // the reason of the failed create travels along
                QVERIFY2(message.contains(QStringLiteral("No such file")), qPrintable(message));
        }
    }

    void atomicReplace()
    {
        replaceFileAtomically(QStringLiteral("ip.snc"), "10.0.0.5\r\n");
        QCOMPARE(readAll(QStringLiteral("ip.snc")), QByteArray("10.0.0.5\r\n"));
        replaceFileAtomically(QStringLiteral("ip.snc"), "10.0.0.66\r\n");
        QCOMPARE(readAll(QStringLiteral("ip.snc")), QByteArray("10.0.0.66\r\n"));
        // Hidden files are listed too, so a temporary file left over from the replace would show
        // up here.
        QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden), QStringList{"ip.snc"});
    }

    void failedReplaceKeepsTheOldFile()
    {
        writeBytes(QStringLiteral("ip.snc"), "10.0.0.5\r\n");
        // A file-size limit makes the write fail even for root, the way a full disk would.
        struct rlimit old;
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit tight = old;
        // Only the soft limit is lowered, so the process may raise it again afterwards. At 4 bytes
        // the 17 bytes of the new content can't be written in full.
        tight.rlim_cur = 4;
        // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond
        // the limit fails with EFBIG instead, so this has to come before the limit is set.
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &tight), 0);
        // Stays 0 when no error is raised, which then fails the comparison with EFBIG.
        int code = 0;
        try {
            replaceFileAtomically(QStringLiteral("ip.snc"), "192.168.100.200\r\n");
        } catch (const InOutError &e) {
            code = e.code();
        }
        // Limit and handler are put back before the checks: a failed QCOMPARE returns at once, and
        // the limit would then stay in force for the tests that follow.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
        QCOMPARE(code, EFBIG);
        QCOMPARE(readAll(QStringLiteral("ip.snc")), QByteArray("10.0.0.5\r\n"));
        QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden), QStringList{"ip.snc"});
    }

    void generalFormat_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("separator");
        QTest::addColumn<QString>("text");
        QTest::newRow("12.5 comma") << 12.5 << ","
                                    << "12,5";
        QTest::newRow("12.5 point") << 12.5 << "."
                                    << "12.5";
        QTest::newRow("whole") << 12.0 << ","
                               << "12";
        QTest::newRow("negative") << -3.25 << ","
                                  << "-3,25";
        // Small values stay in plain decimal form, without an exponent.
        QTest::newRow("smallest") << 0.0001 << ","
                                  << "0,0001";
        QTest::newRow("zero") << 0.0 << ","
                              << "0";
        QTest::newRow("no thousands separator") << 1234567.8901 << ","
                                                << "1234567,8901";
        // There are 15 digits before the point, so none are left for decimals, and .5807 rounds
        // the final 7 up to 8.
        QTest::newRow("15 significant digits") << 922337203685477.5807 << ","
                                               << "922337203685478";
        // The sum as a double is about 0.30000000000000004; rounded to 15 digits it is 0.3, and
        // the trailing zeros are not shown.
        QTest::newRow("round to 15") << 0.1 + 0.2 << "."
                                     << "0.3";
    }
    void generalFormat()
    {
        QFETCH(double, value);
        QFETCH(QString, separator);
        QFETCH(QString, text);
        FormatSettings settings;
        // The column is a string but only its first character is used, so a row must not leave it
        // empty.
        settings.decimalSeparator = separator.at(0);
        QCOMPARE(formatGeneral(value, settings), text);
    }

    // A program that ignores SIGTERM is ended by force after the wait.
    void stubbornProgramIsEndedByForce()
    {
        etikon::platform::ChildProcess child;
        const auto status = etikon::platform::ChildProcess::start(
            "/bin/sh", {"-c", "trap '' TERM; while :; do sleep 0.05; done"}, &child);
        QVERIFY2(status.ok(), status.reason.c_str());
        QVERIFY(child.running());
        // A SIGTERM that came before the shell had run its trap would end it by the default
        // action, and the test would not reach the forced end.
        QTest::qWait(100);  // the trap is set
        QElapsedTimer timer;
        timer.start();
        // Asks first, waits up to 300 ms, then uses force. The program must be gone when the call
        // returns, as running() is checked right after it.
        child.end(300);
        QVERIFY(!child.running());
        QVERIFY2(timer.elapsed() >= 300, "ended before the wait was over: SIGTERM was not ignored");
    }

    // The first termination signal is only noted on the watch's descriptor;
    // the second one ends the process at once. Run in a child process, whose
    // signal handling this changes.
    void terminationWatchNotesTheFirstSignalOnly_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGHUP") << SIGHUP;
    }
    void terminationWatchNotesTheFirstSignalOnly()
    {
        QFETCH(int, signalNumber);
        // Carries the child's word that it outlived the first signal. Without it, a death by the
        // first signal would look the same to waitpid() as a death by the second.
        int report[2];
        QCOMPARE(pipe(report), 0);
        const pid_t pid = fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            // The child: only async-signal-safe calls and the platform layer.
            ::close(report[0]);
            // The child leaves through _exit(), so it runs none of the exit handlers or buffered
            // output it inherited from the test program. The codes 10 to 13 each name the step
            // that went wrong.
            std::intptr_t fd = -1;
            if (!etikon::platform::installTerminationWatch(&fd).ok())
                _exit(10);
            ::raise(signalNumber);
            // The watch's descriptor becomes readable once the signal is noted; poll() gives 1
            // then and 0 if 2 seconds pass without it.
            pollfd p{int(fd), POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1)
                _exit(11);  // the first signal was not noted
            etikon::platform::acknowledgeTermination();
            p.revents = 0;
            // With a timeout of 0 this only looks: the acknowledgement must have emptied the
            // descriptor already.
            if (::poll(&p, 1, 0) != 0)
                _exit(12);  // still readable after the acknowledgement
            // Has to be sent before the second signal, since the process is not expected to get
            // past that.
            [[maybe_unused]] auto n = ::write(report[1], "noted", 5);
            ::raise(signalNumber);  // the second one ends the process
            _exit(13);
        }
        ::close(report[1]);
        char buffer[8] = {};
        // Waits for the child's word or for the end of the pipe. The parent's own write end must
        // be closed by now, or a child that died early would leave this read waiting forever.
        const auto n = ::read(report[0], buffer, sizeof buffer);
        ::close(report[0]);
        int status = 0;
        QCOMPARE(waitpid(pid, &status, 0), pid);
        // read() gives 0 when the child sent nothing and -1 on an error; both are taken as length
        // 0, so the comparison fails cleanly instead of using a negative length.
        QCOMPARE(QByteArray(buffer, int(qMax<qsizetype>(n, 0))), QByteArray("noted"));
        // If the child left by itself, the message shows its exit code, which tells the failed
        // step.
        QVERIFY2(WIFSIGNALED(status),
                 qPrintable(QStringLiteral("exit code %1").arg(WEXITSTATUS(status))));
        QCOMPARE(WTERMSIG(status), signalNumber);
    }

    // Values are whole numbers of ten-thousandths: 125000 stands for 12.5. Halves round away from
    // zero, and the number of decimals is kept even when they are zeros.
    void fixedFormat_data()
    {
        QTest::addColumn<qint64>("tenThousandths");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<QString>("separator");
        QTest::addColumn<QString>("text");
        QTest::newRow("12.5 two decimals comma") << qint64(125000) << 2 << ","
                                                 << "12,50";
        QTest::newRow("12.5 two decimals point") << qint64(125000) << 2 << "."
                                                 << "12.50";
        QTest::newRow("12.5 no decimals rounds up") << qint64(125000) << 0 << ","
                                                    << "13";
        QTest::newRow("12.4999 no decimals") << qint64(124999) << 0 << ","
                                             << "12";
        QTest::newRow("12 four decimals") << qint64(120000) << 4 << ","
                                          << "12,0000";
        QTest::newRow("0.0049 two decimals") << qint64(49) << 2 << ","
                                             << "0,00";
        // 50 ten-thousandths are exactly half a hundredth and round up to 0,01; the 49 of the row
        // above falls just short.
        QTest::newRow("0.005 two decimals half up") << qint64(50) << 2 << ","
                                                    << "0,01";
        QTest::newRow("-3.255 two decimals away from zero") << qint64(-32550) << 2 << ","
                                                            << "-3,26";
        // The value is negative but rounds to zero hundredths, so the sign must be decided after
        // rounding.
        QTest::newRow("-0.004 no minus for zero") << qint64(-40) << 2 << ","
                                                  << "0,00";
        QTest::newRow("0.0001 one decimal") << qint64(1) << 1 << ","
                                            << "0,0";
        QTest::newRow("no thousands separator") << qint64(12345678901) << 2 << ","
                                                << "1234567,89";
        // The largest qint64: adding half a step before dividing would overflow here.
        QTest::newRow("largest") << std::numeric_limits<qint64>::max() << 2 << ","
                                 << "922337203685477,58";
        // The smallest qint64 has no positive counterpart in the same type, so a formatter that
        // simply negates it would overflow. Its last digits .5808 round to ,581.
        QTest::newRow("smallest") << std::numeric_limits<qint64>::min() << 3 << ","
                                  << "-922337203685477,581";
        QTest::newRow("smallest four") << std::numeric_limits<qint64>::min() << 4 << ","
                                       << "-922337203685477,5808";
    }
    void fixedFormat()
    {
        QFETCH(qint64, tenThousandths);
        QFETCH(int, decimals);
        QFETCH(QString, separator);
        QFETCH(QString, text);
        FormatSettings settings;
        settings.decimalSeparator = separator.at(0);
        QCOMPARE(formatFixed(tenThousandths, decimals, settings), text);
    }

private:
    // Owns the folder that is the current one; init() replaces it, and the last one goes with the
    // test object.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestRuntime)
#include "tst_runtime.moc"
