// etikon-lookup as a person runs it: the built program started with QProcess
// in a temporary folder that holds etikon.ini, against the real price server.
// One table: arguments and folder set-up, then the exit code, the exact
// standard output and a part of standard error.
#include "TestServer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using etikon::test::Product;
using etikon::test::TestServer;

namespace {

// Both tests write these rows to their catalogue. The empty third field of Fiyatsız is the missing
// price of the null price cases. A search for 777777 must find Birinci through X777777 and İkinci
// through 777777Y. Benzer is a decoy for EF_2222222: were the underscore a one-character wildcard,
// as in SQL LIKE, it would match EFX2222222 and the search would not end with status 1.
const QList<Product> kProducts = {
    {QStringLiteral("8690504012345"), QStringLiteral("Çay 1 kg"), QStringLiteral("12.5"), {}},
    {QStringLiteral("1000000000004"), QStringLiteral("Fiyatsız"), {}, {}},
    {QStringLiteral("3000000000001"), QStringLiteral("Birinci"), QStringLiteral("0.0001"),
     QStringLiteral("X777777")},
    {QStringLiteral("3000000000002"), QStringLiteral("İkinci"), QStringLiteral("-3.25"),
     QStringLiteral("777777Y")},
    {QStringLiteral("2000000000005"), QStringLiteral("Benzer"), QStringLiteral("5"),
     QStringLiteral("EFX2222222")},
};

struct ToolRun
{
    // Stays -1 when the tool does not start or finish in time. No case expects -1, so such a run
    // fails the comparison and err tells why.
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the tool in folder with the regional format locale (LC_ALL).
ToolRun runLookup(const QString &folder, const QStringList &args, const QString &locale)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    // Starts from the full environment because setProcessEnvironment replaces the child's whole
    // set. LC_ALL then outranks LANG and the other LC_ variables of the test machine.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), locale);
    process.setProcessEnvironment(env);
    // No shell is involved, so the empty host and the host with blanks around it each arrive as
    // one unchanged argument.
    process.start(QStringLiteral(ETIKON_LOOKUP_BINARY), args);
    ToolRun r;
    // A hung tool costs at most 10 s for the start and 30 s for the run. The second wait lets the
    // killed process end before QProcess is destroyed.
    if (!process.waitForStarted(10000) || !process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
        r.err = QStringLiteral("etikon-lookup did not finish: ") + process.errorString();
        return r;
    }
    // A crash has no usable exit code; -2 keeps it apart from the -1 of an unfinished run and from
    // the tool's own 0, 1 and 2.
    r.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    r.out = QString::fromUtf8(process.readAllStandardOutput());
    r.err = QString::fromUtf8(process.readAllStandardError());
    return r;
}

// Port 0 makes the system pick a free port. The probe's destructor closes it on return, after
// serverPort() has been read, so connections to it are refused as long as no other program starts
// listening there.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Only the first line of the usage text: the --help case checks how the output begins, so later
// lines can change without a change here.
const char *const kExpectedUsage = "Usage: etikon-lookup [--raw] HOST BARCODE\n";

TEST(LookupTool, ExitCodesAndOutput)
{
    TestServer server;
    const QString catalogue = server.dir() + QStringLiteral("/prices.db");
    etikon::test::writeSqliteCatalogue(catalogue, kProducts);
    QString error;
    ASSERT_TRUE(server.start(QStringLiteral("sqlite:") + catalogue, {}, &error))
        << error.toStdString();
    // Taken after the server has started, so the server cannot pick this port for itself
    // afterwards.
    const quint16 refusedPort = closedPort();

    using Setup = std::function<void(QSettings &)>;
    struct Case
    {
        const char *name;
        QStringList args;
        Setup setup;  // changes to etikon.ini; nullptr: no etikon.ini at all
        int exitCode;
        QString out;
        // An empty string demands an empty standard error. There is room for one substring only,
        // so the run without etikon.ini takes two cases, one for the address and one for the hint.
        QString errPart;
    };
    // Does nothing, yet counts as a set function, so the loop still writes etikon.ini; nullptr
    // would skip the file.
    const Setup asWritten = [](QSettings &) {};
    const QString host = QStringLiteral("127.0.0.1");
    const QString raw = QStringLiteral("--raw");
    // A stored 12.5 prints as 12,5 ₺, as 12,50 ₺ once display/price_decimals is 2, and as 12.5000
    // with --raw, which keeps the point even under the Turkish format. A missing price counts as 0
    // units and prints 0 ₺, while --raw leaves the field after the last tab empty.
    const QList<Case> cases = {
        {"one row, as the window shows it",
         {host, QStringLiteral("8690504012345")},
         asWritten,
         0,
         QStringLiteral("8690504012345\tÇay 1 kg\t12,5 ₺\n"),
         QString()},
        {"one row, raw",
         {raw, host, QStringLiteral("8690504012345")},
         asWritten,
         0,
         QStringLiteral("8690504012345\tÇay 1 kg\t12.5000\n"),
         QString()},
        {"two decimals from etikon.ini",
         {host, QStringLiteral("8690504012345")},
         [](QSettings &s) { s.setValue(QStringLiteral("display/price_decimals"), 2); },
         0,
         QStringLiteral("8690504012345\tÇay 1 kg\t12,50 ₺\n"),
         QString()},
        {"null price",
         {host, QStringLiteral("1000000000004")},
         asWritten,
         0,
         QStringLiteral("1000000000004\tFiyatsız\t0 ₺\n"),
         QString()},
        {"null price, raw",
         {raw, host, QStringLiteral("1000000000004")},
         asWritten,
         0,
         QStringLiteral("1000000000004\tFiyatsız\t\n"),
         QString()},
        {"rows in the server's order",
         {host, QStringLiteral("777777")},
         asWritten,
         0,
         QStringLiteral("3000000000001\tBirinci\t0,0001 ₺\n3000000000002\tİkinci\t-3,25 ₺\n"),
         QString()},
        {"rows in the server's order, raw",
         {raw, host, QStringLiteral("777777")},
         asWritten,
         0,
         QStringLiteral("3000000000001\tBirinci\t0.0001\n3000000000002\tİkinci\t-3.2500\n"),
         QString()},
        {"blanks around the host",
         {raw, QStringLiteral(" 127.0.0.1 "), QStringLiteral("8690504012345")},
         asWritten,
         0,
         QStringLiteral("8690504012345\tÇay 1 kg\t12.5000\n"),
         QString()},
        {"the host named in etikon.ini is not used",
         {raw, host, QStringLiteral("8690504012345")},
         [](QSettings &s) {
             s.setValue(QStringLiteral("server/host"), QStringLiteral("10.255.0.1"));
         },
         0,
         QStringLiteral("8690504012345\tÇay 1 kg\t12.5000\n"),
         QString()},
        {"not found",
         {host, QStringLiteral("0000000000000")},
         asWritten,
         1,
         QString(),
         QStringLiteral("etikon-lookup: 0000000000000: not found (the checker shows \"Ürün "
                        "Bulunamadı\")")},
        {"underscore matches only itself",
         {host, QStringLiteral("EF_2222222")},
         asWritten,
         1,
         QString(),
         QStringLiteral("EF_2222222: not found")},
        {"connection refused",
         {host, QStringLiteral("8690504012345")},
         [&](QSettings &s) { s.setValue(QStringLiteral("server/port"), refusedPort); },
         2,
         QString(),
         QStringLiteral("cannot connect to the price server at 127.0.0.1:%1: Connection refused")
             .arg(refusedPort)},
        {"no etikon.ini: default port 211, no password",
         {host, QStringLiteral("8690504012345")},
         nullptr,
         2,
         QString(),
         QStringLiteral("127.0.0.1:211")},
        {"no etikon.ini: the hint",
         {host, QStringLiteral("8690504012345")},
         nullptr,
         2,
         QString(),
         QStringLiteral("hint: there is no etikon.ini in ")},
        {"no password: refused, with the hint",
         {host, QStringLiteral("8690504012345")},
         [](QSettings &s) { s.remove(QStringLiteral("server/password")); },
         2,
         QString(),
         QStringLiteral("names no password ([server] password=...)")},
        {"wrong password",
         {host, QStringLiteral("8690504012345")},
         [](QSettings &s) {
             // The end of the loop searches standard error for this same text; change both
             // together.
             s.setValue(QStringLiteral("server/password"), QStringLiteral("wrong-secret-5150"));
         },
         2,
         QString(),
         QStringLiteral("log-in refused")},
        {"bad port in etikon.ini",
         {host, QStringLiteral("8690504012345")},
         [](QSettings &s) { s.setValue(QStringLiteral("server/port"), QStringLiteral("x")); },
         2,
         QString(),
         QStringLiteral("etikon.ini line 5, [server] port: \"x\" is not a port number (1-65535)")},
        {"--help",
         {QStringLiteral("--help")},
         asWritten,
         0,
         QString::fromUtf8(kExpectedUsage),
         QString()},
        {"--version",
         {QStringLiteral("--version")},
         asWritten,
         0,
         QStringLiteral("etikon-lookup " ETIKON_VERSION "\n"),
         QString()},
        {"an unknown option",
         {QStringLiteral("--rwa"), host, QStringLiteral("8690504012345")},
         asWritten,
         2,
         QString(),
         QStringLiteral("Usage: etikon-lookup")},
        {"no arguments", {}, asWritten, 2, QString(), QStringLiteral("Usage: etikon-lookup")},
        {"one argument", {host}, asWritten, 2, QString(), QStringLiteral("Usage: etikon-lookup")},
        {"empty host",
         {QString(), QStringLiteral("8690504012345")},
         asWritten,
         2,
         QString(),
         QStringLiteral("Usage: etikon-lookup")},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps one case's settings from reaching the next.
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        if (c.setup) {
            const QString ini = server.writeClientIni(folder.path());
            // Without the file the tool would fall back to its defaults and the case would test
            // something else.
            ASSERT_TRUE(QFile::exists(folder.filePath(QStringLiteral("etikon.ini"))))
                << ini.toStdString();
            // Opened after writeClientIni, so setup changes or removes single keys on top of the
            // settings written there.
            QSettings settings(folder.filePath(QStringLiteral("etikon.ini")), QSettings::IniFormat);
            c.setup(settings);
            settings.sync();
        }
        const ToolRun r = runLookup(folder.path(), c.args, QStringLiteral("tr_TR.UTF-8"));
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
        // Chosen by the case's name, so renaming the --help row would turn the prefix check into a
        // full comparison.
        if (QString::fromUtf8(c.name) == u"--help")
            EXPECT_TRUE(r.out.startsWith(c.out)) << r.out.toStdString();
        else
            EXPECT_EQ(r.out, c.out);
        if (c.errPart.isEmpty())
            EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
        else
            EXPECT_TRUE(r.err.contains(c.errPart)) << r.err.toStdString();
        // Checked for every case, not only the refused log-ins, since other errors also print text
        // about the settings.
        EXPECT_FALSE(r.err.contains(server.password()));
        EXPECT_FALSE(r.err.contains(QStringLiteral("wrong-secret-5150")));
    }
}

// The decimal separator follows the regional format the tool runs with.
TEST(LookupTool, DecimalSeparatorOfTheLocale)
{
    TestServer server;
    const QString catalogue = server.dir() + QStringLiteral("/prices.db");
    etikon::test::writeSqliteCatalogue(catalogue, kProducts);
    QString error;
    ASSERT_TRUE(server.start(QStringLiteral("sqlite:") + catalogue, {}, &error))
        << error.toStdString();
    QTemporaryDir folder;
    server.writeClientIni(folder.path());
    // Same product and unchanged settings as the first case of the table, where tr_TR gives 12,5
    // ₺; only the separator may differ.
    const ToolRun r =
        runLookup(folder.path(), {QStringLiteral("127.0.0.1"), QStringLiteral("8690504012345")},
                  QStringLiteral("C.UTF-8"));
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("8690504012345\tÇay 1 kg\t12.5 ₺\n"));
}

}  // namespace
