// Import files as tills export them, and the demo catalogue's prices.
//
// - PriceFormats: one table of price fields through parseProductCsv (the
//   function the import runs), each row the stored text or the refusal.
// - Duplicates and the summary: the real etikon-server import on both
//   backends; every repeated main barcode is a warning naming both lines.
// - Progress: shown on a terminal (a pseudo-terminal made by script(1)) for a
//   large file only, never in captured output.
// - Demo prices: two decimals, mostly the endings shops use.

#include "Backends.h"
#include "RawClient.h"
#include "ServedCatalogue.h"
#include "TestData.h"
#include "TestServer.h"
#include "catalogue/ProductCsv.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace etikon;
using namespace etikon::test;

namespace {

// Checks price parsing, imports and demo generation at two depths. The price table calls the
// parser in process, while the other tests start the server tool and judge its exit code, its
// output and the rows that end up stored. Those tests each own a temporary directory for their CSV
// files and SQLite databases, so no test depends on what another left there. The duplicate tests
// run once per backend; the progress test needs a terminal and goes through a helper that supplies
// one, and the demo test reads its database directly with SQLite.
const QByteArray kHeader = "ubarkod;uad;usonsatfiy;obrk2\n";

TEST(ImportFormats, PriceFormats)
{
    // A case fills either expected or refusal. An empty refusal selects the success branch, so a
    // case meant to fail must carry some text there.
    struct Case
    {
        const char *name;
        QByteArray rows;   // after the header
        QString expected;  // the stored price of the last row, or ...
        QString refusal;   // ... the start of the message after "x.csv "
    };
    const Case cases[] = {
        {"decimal point", "1;a;12.50;\n", QStringLiteral("12.50"), {}},
        {"decimal comma", "1;a;12,50;\n", QStringLiteral("12.50"), {}},
        {"whole lira", "1;a;7;\n", QStringLiteral("7"), {}},
        {"negative with comma", "1;a;-3,25;\n", QStringLiteral("-3.25"), {}},
        {"four decimals with comma", "1;a;0,0001;\n", QStringLiteral("0.0001"), {}},
        {"commas on every row", "1;a;12,50;\n2;b;1,99;\n", QStringLiteral("1.99"), {}},
        {"whole prices beside a comma", "1;a;12,50;\n2;b;3;\n", QStringLiteral("3"), {}},
        {"grouping with comma decimals",
         "1;a;1.234,50;\n",
         {},
         QStringLiteral("line 2: usonsatfiy \"1.234,50\" has digit grouping; export prices "
                        "without thousands separators, e.g. 1234,50 or 1234.50")},
        {"grouping with point decimals",
         "1;a;1,234.50;\n",
         {},
         QStringLiteral("line 2: usonsatfiy \"1,234.50\" has digit grouping")},
        {"grouping points only",
         "1;a;1.234.567;\n",
         {},
         QStringLiteral("line 2: usonsatfiy \"1.234.567\" has digit grouping")},
        {"a point after commas",
         "1;a;12,50;\n2;b;3;\n3;c;1.234;\n",
         {},
         QStringLiteral("line 4: usonsatfiy \"1.234\" has a decimal point but line 2 has a "
                        "decimal comma")},
        {"a comma after points",
         "1;a;12.50;\n2;b;1,5;\n",
         {},
         QStringLiteral("line 3: usonsatfiy \"1,5\" has a decimal comma but line 2 has a "
                        "decimal point")},
        {"exponent",
         "1;a;1e3;\n",
         {},
         QStringLiteral("line 2: usonsatfiy \"1e3\" is not a price such as 12.50 or 12,50")},
        {"blank inside",
         "1;a;12, 50;\n",
         {},
         QStringLiteral("line 2: usonsatfiy \"12, 50\" is not a price")},
        {"comma alone", "1;a;,;\n", {}, QStringLiteral("line 2: usonsatfiy \",\" is not a price")},
        {"currency sign",
         "1;a;12,50 TL;\n",
         {},
         QStringLiteral("line 2: usonsatfiy \"12,50 TL\" is not a price")},
    };
    for (const Case &c : cases) {
        server::ProductCsv csv;
        QString error;
        const bool ok =
            server::parseProductCsv(kHeader + c.rows, QStringLiteral("x.csv"), &csv, &error);
        // The ASSERT checks end the whole test at the first accepted case that breaks, which also
        // keeps last() from being called on an empty list. The EXPECT checks let the later cases
        // run.
        if (c.refusal.isEmpty()) {
            ASSERT_TRUE(ok) << c.name << ": " << error.toStdString();
            ASSERT_FALSE(csv.rows.isEmpty()) << c.name;
            // The price is optional; "<null>" stands in for a missing one so that it shows up as a
            // plain text mismatch.
            EXPECT_EQ(csv.rows.last().usonsatfiy.value_or(QStringLiteral("<null>")), c.expected)
                << c.name;
        } else {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_TRUE(error.startsWith(QStringLiteral("x.csv ") + c.refusal))
                << c.name << ": " << error.toStdString();
        }
    }
}

// Carries only the backend as its parameter and keeps no state; each test builds its own
// catalogue.
class ImportDuplicates : public ::testing::TestWithParam<Backend>
{
};

// Imports one small file, checks the warnings and the summary in the tool's output, then queries
// the same catalogue through a server to see what was stored.
TEST_P(ImportDuplicates, AreImportedAndEachIsReportedWithBothLines)
{
    SKIP_WITHOUT_POSTGRES(GetParam());
    QTemporaryDir dir;
    // Declared after dir, so it is destroyed first, while the directory still exists.
    const BackendCatalogue catalogue(GetParam(), dir.path(), {});
    const QString csv = dir.filePath(QStringLiteral("kasa.csv"));
    // A Turkish till's export: decimal commas, CRLF, a barcode on three rows.
    writeBytes(csv,
               "ubarkod;uad;usonsatfiy;obrk2\r\n"
               "8690000000001;Süt 1 L;12,50;\r\n"
               "8690000000002;Ekmek;7,25;\r\n"
               "8690000000001;Süt 1 L (kampanya);9,90;\r\n"
               "8690000000003;Çay;89,00;\r\n"
               "8690000000001;Süt 1 L (eski);11,00;\r\n");
    const ToolRun run = runTool({QStringLiteral("import"), QStringLiteral("--catalogue"),
                                 catalogue.spec(), csv, QStringLiteral("--replace")});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    // Trimming first drops the final newline; otherwise split would yield an empty last item and
    // the summary checks would look at that.
    const QStringList lines = run.output.trimmed().split(u'\n');
    const QStringList expected = {
        csv + QStringLiteral(" line 4: warning: ubarkod \"8690000000001\" is on line 2 too; both "
                             "rows are imported and a scan shows line 2's product"),
        csv + QStringLiteral(" line 6: warning: ubarkod \"8690000000001\" is on line 2 too; both "
                             "rows are imported and a scan shows line 2's product"),
    };
    // A lower bound, two warnings and the summary, so further lines between them do not fail the
    // test.
    ASSERT_GE(lines.size(), 3) << run.output.toStdString();
    EXPECT_EQ(lines.mid(0, 2), expected) << run.output.toStdString();
    // The summary is the last line and counts them.
    EXPECT_TRUE(lines.last().startsWith(QStringLiteral("imported 5 products into ")))
        << lines.last().toStdString();
    // The first row of a barcode is not counted: three rows with the same one make 2 duplicates.
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral("(0 removed, 2 duplicate main barcodes)")))
        << lines.last().toStdString();
    EXPECT_FALSE(run.output.contains(u'\r')) << "progress in captured output";

    // All five rows are in, in file order, prices stored with a point: the
    // first row of a repeated barcode comes first, so a scan shows it.
    ServedCatalogue served;
    QString error;
    ASSERT_TRUE(served.serve(catalogue.spec(), {}, &error)) << error.toStdString();
    // The repeated rows match through ubarkod, as obrk2 is empty in this file. The query has no
    // ORDER BY, so the order checked below is the one the server gives.
    const auto reply = served.client().query(QStringLiteral(
        "Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '8690000000001' or obrk2 "
        "like '%8690000000001%'"));
    ASSERT_TRUE(reply) << describe(reply);
    const QJsonArray rows = reply->value(QStringLiteral("rows")).toArray();
    ASSERT_EQ(rows.size(), 3) << describe(reply);
    EXPECT_EQ(rows[0].toArray()[1].toString(), QStringLiteral("Süt 1 L"));
    // The served price has four decimals: "12,50" in the file comes back as "12.5000".
    EXPECT_EQ(rows[0].toArray()[2].toString(), QStringLiteral("12.5000"));
    EXPECT_EQ(rows[1].toArray()[2].toString(), QStringLiteral("9.9000"));
}

// Past the warnings listed word for word the repeats are still counted, and
// a barcode already in the catalogue before an append is not a repeat of the
// file's.
TEST_P(ImportDuplicates, ManyAreCountedPastTheListedOnes)
{
    SKIP_WITHOUT_POSTGRES(GetParam());
    QTemporaryDir dir;
    const BackendCatalogue catalogue(GetParam(), dir.path(), {});
    const QString first = dir.filePath(QStringLiteral("first.csv"));
    writeBytes(first, "ubarkod;uad;usonsatfiy;obrk2\n8690000000009;Un;20,00;\n");
    ASSERT_EQ(runTool({QStringLiteral("import"), QStringLiteral("--catalogue"), catalogue.spec(),
                       first, QStringLiteral("--replace")})
                  .exitCode,
              0);
    const QString csv = dir.filePath(QStringLiteral("kasa.csv"));
    QByteArray rows = "ubarkod;uad;usonsatfiy;obrk2\n8690000000009;Un (yeni);21,00;\n";
    for (int i = 0; i < 150; ++i)
        rows += "8690000000001;Süt " + QByteArray::number(i) + ";12,50;\n";
    writeBytes(csv, rows);
    // Without --replace this import appends, which keeps the earlier product in place and makes
    // the summary say 0 removed.
    const ToolRun run =
        runTool({QStringLiteral("import"), QStringLiteral("--catalogue"), catalogue.spec(), csv});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    const QStringList lines = run.output.trimmed().split(u'\n');
    // Of the 149 repeats 100 are written out, which leaves the 49 expected in the closing "more
    // warnings" line.
    EXPECT_EQ(
        lines.filter(QStringLiteral("warning: ubarkod \"8690000000001\" is on line 3 too")).size(),
        100)
        << run.output.toStdString();
    EXPECT_FALSE(run.output.contains(QStringLiteral("\"8690000000009\" is on")))
        << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("... and 49 more warnings")))
        << run.output.toStdString();
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral("(0 removed, 149 duplicate main barcodes)")))
        << lines.last().toStdString();
}

// Runs both duplicate tests against each of the two backends, four tests in all.
INSTANTIATE_TEST_SUITE_P(Backends,
                         ImportDuplicates,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         BackendParamName());

// Runs etikon-server on a pseudo-terminal (script(1)), so that its standard
// error is a terminal; returns all it wrote there.
QString runOnTerminal(const QStringList &args, const QString &dir)
{
    // script takes the command as one string for a shell, so each argument is put in single
    // quotes. A quote inside closes the string, adds an escaped quote and reopens it: a'b becomes
    // 'a'\''b'.
    QStringList quoted;
    for (const QString &a : QStringList{TestServer::serverBinary()} + args)
        quoted.append(u'\'' + QString(a).replace(u'\'', QStringLiteral("'\\''")) + u'\'');
    QProcess script;
    script.setWorkingDirectory(dir);
    // The options silence script's own messages, pass on the exit status and give the command. The
    // typescript goes to /dev/null because the same text arrives on standard output, where it is
    // read below.
    script.start(QStringLiteral("script"),
                 {QStringLiteral("-qec"), quoted.join(u' '), QStringLiteral("/dev/null")});
    // Also false when script could not be started. The marker text returned then matches no
    // expected summary, so the calling case fails instead of hanging. The second wait lets the
    // killed process end before QProcess is destroyed.
    if (!script.waitForFinished(120000)) {
        script.kill();
        script.waitForFinished(5000);
        return QStringLiteral("<timed out>");
    }
    // The pseudo-terminal merges the command's standard output and standard error, and turns each
    // newline into "\r\n".
    return QString::fromUtf8(script.readAllStandardOutput());
}

// The first three cases share one database and depend on their order: the large import fills it,
// the small one appends two rows, and the captured one replaces the contents. The demo case writes
// a database of its own.
TEST(ImportProgress, OnATerminalForLargeFilesOnly)
{
    if (QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty())
        GTEST_SKIP() << "script(1) (bsdutils) is not installed";
    QTemporaryDir dir;
    const QString big = dir.filePath(QStringLiteral("big.csv"));
    const QString small = dir.filePath(QStringLiteral("small.csv"));
    QByteArray rows = kHeader;
    // The barcodes run from 8690000000000 to 8690000119999 without a repeat, so no duplicate
    // warnings mix with the progress. Prices cycle with i % 500: row 501 costs "1,90".
    for (int i = 0; i < 120'000; ++i)
        rows += QByteArray::number(8690000000000LL + i) + ";Ürün " + QByteArray::number(i) + ";" +
                QByteArray::number(i % 500) + ",90;\n";
    writeBytes(big, rows);
    writeBytes(small, kHeader + "1;a;1,00;\n2;b;2,50;\n");
    const QString db = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("c.db"));

    struct Case
    {
        const char *name;
        QStringList args;
        // Chooses the runner: a pseudo-terminal when true, plain captured output when false. The
        // next field says whether both the progress text and its erase sequence must appear or
        // both be absent.
        bool terminal;
        bool progress;
        QString summary;
    };
    const Case cases[] = {
        {"large import on a terminal",
         {QStringLiteral("import"), QStringLiteral("--catalogue"), db, big},
         true,
         true,
         QStringLiteral("imported 120000 products into")},
        {"small import on a terminal",
         {QStringLiteral("import"), QStringLiteral("--catalogue"), db, small},
         true,
         false,
         QStringLiteral("imported 2 products into")},
        {"large import captured",
         {QStringLiteral("import"), QStringLiteral("--catalogue"), db, big,
          QStringLiteral("--replace")},
         false,
         false,
         QStringLiteral("imported 120000 products into")},
        {"large demo on a terminal",
         {QStringLiteral("demo"), QStringLiteral("--catalogue"),
          QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("d.db")),
          QStringLiteral("--products"), QStringLiteral("100000")},
         true,
         true,
         QStringLiteral("wrote 100000 products to")},
    };
    for (const Case &c : cases) {
        const QString output =
            c.terminal ? runOnTerminal(c.args, dir.path()) : runTool(c.args).output;
        // The leading carriage return is part of the pattern, so only a line drawn in place
        // counts, such as "\rimporting (bytes read): 42% (".
        static const QRegularExpression progress(
            QStringLiteral("\r(importing \\(bytes read\\)|writing demo "
                           "products): [0-9]+% \\("));
        EXPECT_EQ(progress.match(output).hasMatch(), c.progress)
            << c.name << ": " << output.left(300).toStdString();
        // Whatever came before, the summary is the last line: the progress
        // line is erased ("\r", then ESC [K) and the summary written over it.
        QString last = QString(output)
                           .replace(QStringLiteral("\r\n"), QStringLiteral("\n"))
                           .trimmed()
                           .split(u'\n')
                           .last();
        // Keeps what was written after the last carriage return. Without one, lastIndexOf gives -1
        // and the whole line is kept.
        last = last.mid(last.lastIndexOf(u'\r') + 1);
        // The erase sequence is three characters, ESC, "[" and "K", hence mid(3).
        if (last.startsWith(QStringLiteral("\x1b[K")))
            last = last.mid(3);
        EXPECT_EQ(output.contains(QStringLiteral("\r\x1b[K")), c.progress) << c.name;
        EXPECT_TRUE(last.startsWith(c.summary)) << c.name << ": " << last.toStdString();
    }
}

// Appends the first column of each result row to values and returns the number of rows, or -1 if
// the database cannot be opened. A statement that fails to prepare gives 0 and leaves values as it
// was.
int sqliteRows(const QString &path, const char *sql, QStringList *values)
{
    sqlite3 *db = nullptr;
    // Read-only mode makes a missing file an error instead of creating an empty database.
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and it has to be released;
        // closing a null one does nothing.
        sqlite3_close(db);
        return -1;
    }
    sqlite3_stmt *stmt = nullptr;
    int n = 0;
    // The text pointer is valid only until the next step, so each value is copied into a QString
    // at once.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK)
        for (; sqlite3_step(stmt) == SQLITE_ROW; ++n)
            values->append(
                QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0))));
    // The statement must go before the connection: sqlite3_close refuses while one is still open.
    // Finalizing a null statement is harmless.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
}

// Reads the stored price text straight from the SQLite file, with no server in between to reformat
// it, then checks the samples in the tool's output against the same pattern.
TEST(DemoPrices, LookLikeAShopsPrices)
{
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("demo.db"));
    const ToolRun run = runTool({QStringLiteral("demo"), QStringLiteral("--catalogue"),
                                 QStringLiteral("sqlite:") + db, QStringLiteral("--products"),
                                 QStringLiteral("5000")});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    QStringList prices;
    ASSERT_EQ(sqliteRows(db, "SELECT usonsatfiy FROM urunler ORDER BY uid", &prices), 5000);
    // Demands a nonzero first digit as well as two decimals, so "0.50" and "12.5" both fail and
    // the lowest price that passes is 1.00.
    static const QRegularExpression twoDecimals(QStringLiteral("^[1-9][0-9]*\\.[0-9]{2}$"));
    int usual = 0;
    for (const QString &price : prices) {
        EXPECT_TRUE(twoDecimals.match(price).hasMatch()) << price.toStdString();
        // contains gives a bool, which adds 1 for a usual ending and 0 otherwise. The total must
        // lie from 4001 to 4999 of the 5000 prices.
        usual += QStringList{QStringLiteral("00"), QStringLiteral("50"), QStringLiteral("90"),
                             QStringLiteral("95"), QStringLiteral("99")}
                     .contains(price.right(2));
    }
    // Most, not all: a few prices end otherwise, as in a real shop.
    EXPECT_GT(usual, 4000) << usual;
    EXPECT_LT(usual, 5000) << usual;
    // The samples printed for a person carry the same prices.
    static const QRegularExpression sample(QStringLiteral("^  \\d{13}  .+  (\\S+)$"),
                                           QRegularExpression::MultilineOption);
    // With no matching line the loop body never runs and checks nothing, so the count afterwards
    // is what proves that samples were printed.
    int samples = 0;
    for (auto it = sample.globalMatch(run.output); it.hasNext(); ++samples)
        EXPECT_TRUE(twoDecimals.match(it.next().captured(1)).hasMatch());
    EXPECT_EQ(samples, 5) << run.output.toStdString();
}

}  // namespace
