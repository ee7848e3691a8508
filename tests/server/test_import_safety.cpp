// Imports that cannot break serving and that catch till-export mistakes, run
// as the real etikon-server executable on real SQLite files (and a real
// PostgreSQL cluster where the behaviour is the backend's):
// - the spreadsheet mistakes table: each file refused with its line and
//   column, or imported with its warning, the catalogue unchanged on refusal;
// - --replace refusing a header-only file and a shrink, --allow-shrink;
// - a last line without a line end;
// - an import killed with SIGKILL at several points: the served file as it
//   was, lookups answered, the next import cleans up;
// - a hot journal beside the served file: rolled back by the server when it
//   may write the file, else a refusal naming `repair`, which check repeats;
// - an import --replace under four terminals, every lookup checked.

#include "Backends.h"
#include "RawClient.h"
#include "ServedCatalogue.h"
#include "TestData.h"
#include "TestServer.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <thread>

using namespace etikon;
using namespace etikon::test;

namespace {

const QByteArray kHeader = "ubarkod;uad;usonsatfiy;obrk2\n";

// Every row of a SQLite catalogue as "ubarkod|uad|usonsatfiy", in uid order.
QStringList rowsOf(const QString &path)
{
    // The list stays empty both when the file cannot be opened and when the table has no rows, so
    // a caller that needs rows has to check for them before taking one.
    QStringList rows;
    sqlite3 *db = nullptr;
    // Opening read-only means that asking for the rows of a missing catalogue does not create one,
    // which would spoil later checks that the file is absent.
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt *stmt = nullptr;
        // In SQL a NULL operand makes the whole || result NULL, so without the coalesce a product
        // without a price would lose its barcode and name here too. The order by uid is what lets
        // the tests take an entry by its position.
        if (sqlite3_prepare_v2(db,
                               "SELECT ubarkod || '|' || uad || '|' || coalesce(usonsatfiy, "
                               "'<null>') FROM urunler ORDER BY uid",
                               -1, &stmt, nullptr) == SQLITE_OK)
            while (sqlite3_step(stmt) == SQLITE_ROW)
                rows.append(QString::fromUtf8(
                    reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0))));
        sqlite3_finalize(stmt);
    }
    // SQLite can hand out a connection handle even when opening fails, so the close stands outside
    // the success branch; closing a null handle does nothing.
    sqlite3_close(db);
    return rows;
}

// Runs the tool to its end. The options in more follow the file name, and without --replace among
// them the import is an append.
ToolRun import(const QString &spec, const QString &csv, const QStringList &more = {})
{
    return runTool(QStringList{QStringLiteral("import"), QStringLiteral("--catalogue"), spec, csv} +
                   more);
}

// The files an import left beside a catalogue (its lock excepted).
QStringList leftovers(const QString &catalogue)
{
    // For catalogue.db the pattern is ".catalogue.db.import-*". The leading dot makes these files
    // hidden, so without QDir::Hidden the list would always come back empty and the checks on it
    // would prove nothing.
    const QFileInfo info(catalogue);
    QStringList names =
        info.dir().entryList({QStringLiteral(".") + info.fileName() + QStringLiteral(".import-*")},
                             QDir::Files | QDir::Hidden);
    // The lock's own name matches the pattern as well, so it has to be taken out by hand; it may
    // stay after an import.
    names.removeAll(QStringLiteral(".") + info.fileName() + QStringLiteral(".import-lock"));
    return names;
}

// Each case goes through the same steps: a catalogue with one old product, an import of the case's
// file, then either the refusal text and unchanged rows, or exit code 0 and the first row as
// stored.
TEST(ImportSafety, SpreadsheetMistakes)
{
    struct Case
    {
        const char *name;
        QByteArray csv;
        QStringList options;
        QString refusal;  // after "FILE ", empty when imported
        QString warning;  // in the output when imported
        QString stored;   // the first imported row, "ubarkod|uad|price"
    };
    const Case cases[] = {
        {"scientific with comma",
         kHeader + "8690000000017;a;1;\n8,69E+12;b;2;\n",
         {},
         QStringLiteral("line 3: ubarkod \"8,69E+12\" (column 1 (ubarkod)) is a number in "
                        "scientific notation"),
         {},
         {}},
        {"scientific with point",
         kHeader + "8.69e12;b;2;\n",
         {},
         QStringLiteral("line 2: ubarkod \"8.69e12\" (column 1 (ubarkod)) is a number in "
                        "scientific notation"),
         {},
         {}},
        {"scientific whole",
         kHeader + "8E+12;b;2;\n",
         {},
         QStringLiteral("line 2: ubarkod \"8E+12\""),
         {},
         {}},
        {"blanks around a barcode",
         kHeader + " 8690001000004 ;Süt;1;\n",
         {},
         {},
         QStringLiteral("line 2: warning: ubarkod \" 8690001000004 \" has blanks around it; "
                        "imported as \"8690001000004\""),
         QStringLiteral("8690001000004|Süt|1")},
        {"only blanks",
         kHeader + "   ;a;1;\n",
         {},
         QStringLiteral("line 2: ubarkod holds only blanks (column 1 (ubarkod))"),
         {},
         {}},
        {"internal code",
         kHeader + "RAF-12;Poşet;0,25;\n",
         {},
         {},
         QStringLiteral("line 2: warning: ubarkod \"RAF-12\" is not only digits"),
         QStringLiteral("RAF-12|Poşet|0.25")},
        {"comma-separated",
         "ubarkod,uad,usonsatfiy,obrk2\r\n8690001000004,Süt,\"12,50\",\r\n",
         {},
         {},
         QStringLiteral("the file is comma-separated"),
         QStringLiteral("8690001000004|Süt|12.50")},
        {"tab-separated",
         "ubarkod\tuad\tusonsatfiy\tobrk2\n1\ta\t1\t\n",
         {},
         QStringLiteral("line 1: the first line is separated by tabs; export the file with ';'"),
         {},
         {}},
        {"Windows-1254 without the option",
         kHeader + "8690001000004;S\xfct \xe7"
                   "ay;1;\n",
         {},
         QStringLiteral("line 2: the text is not valid UTF-8 in column 2 (uad); it is most likely "
                        "Windows-1254, which a Turkish spreadsheet on Windows writes for plain "
                        "\"CSV\": import it again with --encoding windows-1254"),
         {},
         {}},
        {"Windows-1254",
         kHeader + "8690001000004;S\xfct \xe7"
                   "ay \xd0\xdd\xde\x80;1;\n",
         {QStringLiteral("--encoding"), QStringLiteral("windows-1254")},
         {},
         {},
         QStringLiteral("8690001000004|Süt çay ĞİŞ€|1")},
        {"ISO-8859-9",
         kHeader + "8690001000004;\xfd\xf0\xfe;1;\n",
         {QStringLiteral("--encoding"), QStringLiteral("iso-8859-9")},
         {},
         {},
         QStringLiteral("8690001000004|ığş|1")},
        {"bad price names its column",
         kHeader + "1;a;12 TL;\n",
         {},
         QStringLiteral("line 2: usonsatfiy \"12 TL\" is not a price such as 12.50 or 12,50 "
                        "(column 3 (usonsatfiy))"),
         {},
         {}},
    };
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("catalogue.db"));
    const QString csv = dir.filePath(QStringLiteral("kasa.csv"));
    for (const Case &c : cases) {
        // Written again for every case, so that the result of one import is not the starting point
        // of the next. The old product's barcode occurs in none of the files.
        writeSqliteCatalogue(db, {{QStringLiteral("8690504012345"), QStringLiteral("Eski"),
                                   QStringLiteral("1"), std::nullopt}});
        const QStringList before = rowsOf(db);
        writeBytes(csv, c.csv);
        // With --replace the old product goes away, so the first row left is the imported one.
        // --allow-shrink keeps the limit on removed products from refusing a file before the
        // mistake under test is seen.
        const ToolRun run = import(QStringLiteral("sqlite:") + db, csv,
                                   c.options + QStringList{"--replace", "--allow-shrink"});
        if (!c.refusal.isEmpty()) {
            EXPECT_EQ(run.exitCode, 1) << c.name << ": " << run.output;
            // The path is part of the expected text, so the line number has to follow directly
            // after the name of the file it belongs to.
            EXPECT_TRUE(run.output.contains(csv + u' ' + c.refusal))
                << c.name << ": " << run.output;
            EXPECT_EQ(rowsOf(db), before) << c.name;
        } else {
            ASSERT_EQ(run.exitCode, 0) << c.name << ": " << run.output;
            EXPECT_TRUE(run.output.contains(c.warning)) << c.name << ": " << run.output;
            // This must be an ASSERT, because first() on an empty list in the next check would end
            // the whole test program instead of failing one case.
            ASSERT_FALSE(rowsOf(db).isEmpty()) << c.name;
            EXPECT_EQ(rowsOf(db).first(), c.stored) << c.name;
        }
        // Checked after both outcomes: a refused import has to remove its working files just as a
        // successful one does.
        EXPECT_TRUE(leftovers(db).isEmpty()) << c.name << ": " << leftovers(db).join(u' ');
    }
}

// The parameter is the backend; it holds no state of its own, and each test builds its catalogue
// from GetParam().
class ImportShrink : public ::testing::TestWithParam<Backend>
{
};

INSTANTIATE_TEST_SUITE_P(Backends,
                         ImportShrink,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         BackendParamName());

// Ten products; a --replace with fewer is refused past the share allowed.
TEST_P(ImportShrink, RefusesAnEmptyFileAndAShrinkUnlessAllowed)
{
    SKIP_WITHOUT_POSTGRES(GetParam());
    // The catalogue and the file are built with the same ten barcodes, 8690000000000 to
    // 8690000000009, so a file with the first n rows differs from the full set only by the
    // products it lacks. The names and prices differ: "Ürün 3" at 1 in the catalogue, "Yeni" at 2
    // in the file.
    QList<Product> ten;
    QByteArray all = kHeader;
    for (int i = 0; i < 10; ++i) {
        ten.append({QStringLiteral("86900000000%1").arg(i, 2, 10, QLatin1Char('0')),
                    QStringLiteral("Ürün %1").arg(i), QStringLiteral("1"), std::nullopt});
        all += "86900000000" + QByteArray::number(i).rightJustified(2, '0') + ";Yeni;2;\n";
    }
    QTemporaryDir dir;
    const BackendCatalogue catalogue(GetParam(), dir.path(), ten);
    const QString csv = dir.filePath(QStringLiteral("kasa.csv"));
    // Gives the header and the first n product rows, with n passed as text. Splitting all yields
    // the header at index 0, the ten rows at 1 to 10 and an empty piece after the last line break;
    // mid(1, 7) therefore takes the first seven rows. More than 10 would add the empty piece as a
    // blank line.
    const auto rowsIn = [&](const QByteArray &rows) {
        QByteArray text = kHeader;
        QList<QByteArray> lines = all.split('\n').mid(1, rows.toInt());
        for (const QByteArray &l : lines)
            text += l + '\n';
        return text;
    };
    struct Case
    {
        const char *name;
        QByteArray csv;
        QStringList options;
        int exitCode;
        QString message;
    };
    // The order matters, because all cases work on one catalogue and each starts from what the
    // last success left. The catalogue has 10 products until the import with --max-shrink 50
    // brings it to 7: 3 of 10 is 30 %, over the default 20 % but under 50 %. The eight rows then
    // meet 7 and are growth, the two rows remove 6 of 8 and need --allow-shrink, and the last file
    // brings back ten.
    const Case cases[] = {
        {"header only",
         kHeader,
         {},
         1,
         QStringLiteral("the file holds no products (only its first line)")},
        {"header only, even allowed",
         kHeader,
         {QStringLiteral("--allow-shrink")},
         1,
         QStringLiteral("the file holds no products")},
        {"seven of ten",
         rowsIn("7"),
         {},
         1,
         QStringLiteral("the file holds 7 products but the catalogue has 10: --replace would "
                        "remove 30 % of them, more than 20 %")},
        {"seven of ten with a higher share",
         rowsIn("7"),
         {QStringLiteral("--max-shrink"), QStringLiteral("50")},
         0,
         QStringLiteral("imported 7 products")},
        {"eight of ten", rowsIn("8"), {}, 0, QStringLiteral("imported 8 products")},
        {"two of ten allowed",
         rowsIn("2"),
         {QStringLiteral("--allow-shrink")},
         0,
         QStringLiteral("imported 2 products")},
        {"ten again", all, {}, 0, QStringLiteral("imported 10 products")},
    };
    // Asks a newly started server instead of reading the file, so the same check works for
    // PostgreSQL. When the server does not start, its error text is returned in place of the
    // number and appears in the failed comparison. The count is expected as a JSON string;
    // toString() on a JSON number would give an empty text.
    const auto count = [&] {
        ServedCatalogue served;
        QString error;
        if (!served.serve(catalogue.spec(), {}, &error))
            return QString(error);
        const auto reply = served.client().query(QStringLiteral("select count(*) from urunler"));
        return reply
                   ? reply->value(QStringLiteral("rows")).toArray().at(0).toArray().at(0).toString()
                   : QString();
    };
    // The number of products the catalogue must hold after each case, starting with the ten it was
    // made with.
    QString expected = QStringLiteral("10");
    for (const Case &c : cases) {
        writeBytes(csv, c.csv);
        const ToolRun run =
            import(catalogue.spec(), csv, QStringList{QStringLiteral("--replace")} + c.options);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.output;
        EXPECT_TRUE(run.output.contains(c.message)) << c.name << ": " << run.output;
        // The second word of the success message is the new count: "imported 7 products" gives
        // "7". A message of another shape for a successful case would break this. After a refusal
        // the old value stays, which is how the test proves that nothing was removed.
        if (c.exitCode == 0)
            expected = c.message.section(u' ', 1, 1);
        EXPECT_EQ(count(), expected) << c.name;
    }
    // An append of a header-only file adds nothing and is no error.
    writeBytes(csv, kHeader);
    // No --replace here. The same file was refused twice above because replacing with it would
    // empty the catalogue.
    const ToolRun append = import(catalogue.spec(), csv);
    EXPECT_EQ(append.exitCode, 0) << append.output;
    EXPECT_EQ(count(), expected);
}

TEST(ImportSafety, LastLineWithoutLineEnd)
{
    struct Case
    {
        const char *name;
        QByteArray csv;
        QString message;
        int rows;  // after the import; -1 when refused
    };
    const Case cases[] = {
        {"complete", kHeader + "1;a;1;\n2;b;2;x",
         QStringLiteral("its last line (3) has no line "
                        "end and was taken as complete"),
         2},
        {"complete, empty last field", kHeader + "1;a;1;\n2;b;2;",
         QStringLiteral("its last line (3) has no line end"), 2},
        {"cut in the third field", kHeader + "1;a;1;\n2;b;2",
         QStringLiteral("line 3: expected 4 "
                        "fields separated by "
                        "';', found 3 (the "
                        "last line has no "
                        "line end: the file "
                        "looks cut off)"),
         -1},
        {"cut in a quoted field", kHeader + "1;a;1;\n2;\"Sü",
         QStringLiteral("line 3: a quoted "
                        "field is not "
                        "closed"),
         -1},
        {"with a line end", kHeader + "1;a;1;\n2;b;2;\n", QStringLiteral("(0 removed)"), 2},
    };
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("catalogue.db"));
    const QString csv = dir.filePath(QStringLiteral("kasa.csv"));
    for (const Case &c : cases) {
        // Each import starts without a catalogue, so the row count comes from this file alone, and
        // a refusal can be checked by the database file not having been created at all.
        QFile::remove(db);
        writeBytes(csv, c.csv);
        const ToolRun run = import(QStringLiteral("sqlite:") + db, csv);
        EXPECT_EQ(run.exitCode, c.rows < 0 ? 1 : 0) << c.name << ": " << run.output;
        EXPECT_TRUE(run.output.contains(c.message)) << c.name << ": " << run.output;
        if (c.rows >= 0) {
            EXPECT_EQ(rowsOf(db).size(), c.rows) << c.name;
        } else {
            EXPECT_FALSE(QFile::exists(db)) << c.name;
        }
        // The notice about the missing line end must also be the last thing printed, after the
        // summary, which is why the end of the output is compared and not only its contents.
        if (c.rows >= 0 && !c.csv.endsWith('\n')) {
            EXPECT_TRUE(run.output.trimmed().endsWith(u"complete")) << c.name << ": " << run.output;
        }
    }
}

// Declared ahead because the test of the killed import uses it before its definition further down.
QString nameOf(RawClient &client, const QString &barcode);

// A CSV of n products "8690000xxxxxx;Name i;price;" with names tagged.
QByteArray bigFile(int n, const QByteArray &tag)
{
    // Row 17 with the tag "Eski" is "8690000000017;Eski 17;1,25;200017". The barcode depends on
    // the row number alone, so two files with different tags hold the same products and the name
    // tells which import a row came from. The numbers start at 0.
    QByteArray text = kHeader;
    // Room for all rows at once, to spare repeated growth: with a four-letter tag and 150,000
    // products the longest row takes 42 bytes.
    text.reserve(n * 48);
    for (int i = 0; i < n; ++i)
        text += "86900" + QByteArray::number(i).rightJustified(8, '0') + ';' + tag + ' ' +
                QByteArray::number(i) + ";1,25;2000" + QByteArray::number(i) + "\n";
    return text;
}

TEST(ImportSafety, KilledImportLeavesTheServedFileAndIsCleanedUp)
{
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("catalogue.db"));
    const QString csv = dir.filePath(QStringLiteral("kasa.csv"));
    writeBytes(csv, bigFile(1000, "Eski"));
    ASSERT_EQ(import(QStringLiteral("sqlite:") + db, csv).exitCode, 0);
    QFile original(db);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    // The whole content is kept, because the promise tested is that a killed import leaves the
    // served file the same byte for byte, not merely readable.
    const QByteArray before = original.readAll();
    original.close();
    // Many more rows than the first import had, so that the process runs long enough for the kills
    // to meet it at work.
    writeBytes(csv, bigFile(150000, "Yeni"));

    // This one server stays up through all the kills and the last import, so its lookups show what
    // a running till would see.
    ServedCatalogue served;
    QString error;
    ASSERT_TRUE(served.serve(QStringLiteral("sqlite:") + db, {}, &error)) << error;
    // Killed early (reading), in the middle (rows), late (indexes).
    for (const int delayMs : {30, 250, 700, 1200}) {
        // A QProcess of its own instead of the import helper, which returns only when the tool has
        // ended and gives no chance to kill it midway.
        QProcess process;
        process.setProgram(QStringLiteral(ETIKON_SERVER_BINARY));
        process.setArguments({QStringLiteral("import"), QStringLiteral("--catalogue"),
                              QStringLiteral("sqlite:") + db, csv, QStringLiteral("--replace")});
        process.start();
        ASSERT_TRUE(process.waitForStarted(10000));
        QThread::msleep(delayMs);
        const bool finished = process.state() == QProcess::NotRunning;
        ::kill(pid_t(process.processId()), SIGKILL);
        process.waitForFinished(10000);
        QFile after(db);
        ASSERT_TRUE(after.open(QIODevice::ReadOnly));
        // Any difference counts as replaced. The check that follows then accepts nothing but the
        // full 150,000 products, so a half-written file would fail.
        const bool replaced = after.readAll() != before;
        if (finished || replaced) {
            // The machine is faster than the delays: the import ended, or had
            // put the new catalogue in place (its last step) when the kill
            // came. Then the file must be the whole new catalogue.
            if (replaced) {
                const ToolRun check =
                    runTool({QStringLiteral("check"), QStringLiteral("--catalogue"),
                             QStringLiteral("sqlite:") + db, QStringLiteral("--users"),
                             served.server().usersFile()});
                EXPECT_TRUE(
                    check.output.contains(QStringLiteral("opens read-only: 150000 products")))
                    << "killed after " << delayMs << " ms: " << check.output;
            }
            // Once the new catalogue may be in place, the comparison with the old bytes and the
            // 1000 products expected below no longer hold, so the longer delays are given up.
            break;
        }
        QString code;
        // Product 17 is in the old catalogue, so exactly one row must come back from the server
        // that has been running all along.
        EXPECT_EQ(served.client().lookUp(QStringLiteral("8690000000017"), &code), 1)
            << "killed after " << delayMs << " ms: " << code;
        // The same file is also opened by a separate process, which shows that it can be opened
        // afresh and not only through the connection the server already holds.
        const ToolRun check = runTool({QStringLiteral("check"), QStringLiteral("--catalogue"),
                                       QStringLiteral("sqlite:") + db, QStringLiteral("--users"),
                                       served.server().usersFile()});
        EXPECT_TRUE(check.output.contains(QStringLiteral("opens read-only: 1000 products")))
            << check.output;
    }
    // The next import removes what the killed ones left and puts the new
    // rows in place; the server serves them.
    const ToolRun run = import(QStringLiteral("sqlite:") + db, csv, {QStringLiteral("--replace")});
    // Nothing was tidied by hand after the kills, so this import has to get past whatever they
    // left, the lock included.
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(leftovers(db).isEmpty()) << leftovers(db).join(u' ');
    EXPECT_EQ(rowsOf(db).size(), 150000);
    // The server was started on the old catalogue and not restarted, so the new name proves that
    // it has moved on to the replaced file.
    EXPECT_EQ(nameOf(served.client(), QStringLiteral("8690000000017")), QStringLiteral("Yeni 17"));
}

// A hot journal: a writer's transaction that had written pages into the
// file, caught as a crash leaves it (the file and its journal copied while
// the transaction is open).
void makeHotJournal(const QString &source, const QString &crashed)
{
    // Works on a copy so that the source can be used again. The ASSERT lines need a function
    // returning void, and a failure in one ends only this function, not the test that called it.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(source.toUtf8().constData(), &db), SQLITE_OK);
    // A cache of one page forces SQLite to write changed pages into the file before the commit,
    // after their old content has gone into the journal. With the usual cache the changes could
    // stay in memory, and the copied file would need no rollback. The update touches every row, so
    // any product looked up later shows whether it was undone.
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA cache_size = 1; BEGIN; UPDATE urunler SET uad = 'Yarım', "
                           "obrk2 = NULL",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(QFileInfo(source + QStringLiteral("-journal")).size() > 0);
    // QFile::copy refuses to overwrite, so older copies have to go first.
    QFile::remove(crashed);
    QFile::remove(crashed + QStringLiteral("-journal"));
    ASSERT_TRUE(QFile::copy(source, crashed));
    // SQLite finds a journal only by the database's name with "-journal" added, so the copy has to
    // follow the new name.
    ASSERT_TRUE(
        QFile::copy(source + QStringLiteral("-journal"), crashed + QStringLiteral("-journal")));
    // Puts the source back as it was, since the next call starts from it again.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

QString nameOf(RawClient &client, const QString &barcode)
{
    // The barcode goes into the SQL text as it is, so callers must pass plain digits. Without a
    // matching row the JSON lookups yield an empty text; without a reply the text says so, and
    // either fails a comparison with a name.
    const auto reply =
        client.query(QStringLiteral("select uad from urunler where ubarkod = '%1'").arg(barcode));
    return reply ? reply->value(QStringLiteral("rows")).toArray().at(0).toArray().at(0).toString()
                 : QStringLiteral("(no reply)");
}

TEST(ImportSafety, HotJournalIsRolledBackOrNamesTheRepair)
{
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("source.db"));
    const QString csv = dir.filePath(QStringLiteral("kasa.csv"));
    writeBytes(csv, bigFile(3000, "Eski"));
    ASSERT_EQ(import(QStringLiteral("sqlite:") + source, csv).exitCode, 0);

    // The server may write the file: it rolls the journal back and serves.
    const QString writable = dir.filePath(QStringLiteral("writable.db"));
    // The copy now holds "Yarım" in pages already written, with the old names only in the journal;
    // reading "Eski 17" later means the journal was applied.
    makeHotJournal(source, writable);
    {
        // The block ends the server before the journal is looked for, so the file is checked after
        // everything has been closed.
        ServedCatalogue served;
        QString error;
        ASSERT_TRUE(served.serve(QStringLiteral("sqlite:") + writable, {}, &error)) << error;
        EXPECT_EQ(nameOf(served.client(), QStringLiteral("8690000000017")),
                  QStringLiteral("Eski 17"));
        EXPECT_TRUE(
            served.server().log().contains(QStringLiteral("rolled back an unfinished "
                                                          "write")))
            << served.server().log();
    }
    EXPECT_FALSE(QFile::exists(writable + QStringLiteral("-journal")));

    // It may not (a read-only folder; run as another user when this test
    // runs as root, whom no permission stops): the refusal names the
    // command, check says the same, the command repairs.
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) |
                                                      QFileDevice::ReadOther |
                                                      QFileDevice::ExeOther));
    // QTemporaryDir gives its folder to the owner alone. The permission added above lets another
    // user pass through it to this subfolder, without which that user would fail on the path and
    // not on the journal.
    const QString sub = dir.filePath(QStringLiteral("ro"));
    ASSERT_TRUE(QDir().mkpath(sub));
    const QString locked = sub + QStringLiteral("/catalogue.db");
    // The copies and the user file have to be made before the folder loses its write permission
    // further down.
    makeHotJournal(source, locked);
    const QString users = sub + QStringLiteral("/users");
    ASSERT_EQ(
        runTool({QStringLiteral("adduser"), QStringLiteral("--users"), users,
                 QStringLiteral("--iterations"), QStringLiteral("1000"), QStringLiteral("sysdba")},
                "test-secret\n")
            .exitCode,
        0);
    // Others may read these files. The owner keeps write permission, so when the test does not run
    // as root it is the folder alone that stands in the way.
    for (const QString &f : {locked, locked + QStringLiteral("-journal"), users})
        ASSERT_TRUE(QFile::setPermissions(
            f, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    // No one gets write permission on the folder, and that is what blocks the rollback: SQLite
    // finishes it by deleting the journal, which is a change to the folder.
    ASSERT_TRUE(QFile::setPermissions(sub, QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                               QFileDevice::ReadOther | QFileDevice::ExeOther));
    // Runs etikon-server as a user that may read the folder but not write it.
    const auto runReadOnly = [](const QStringList &args) {
        QProcess p;
        // Root passes over file permissions, so the program is started through setpriv under
        // another user and group id, with the extra groups dropped. Any other user is already held
        // back by the folder.
        if (::geteuid() == 0) {
            p.setProgram(QStringLiteral("setpriv"));
            p.setArguments(QStringList{QStringLiteral("--reuid=65534"),
                                       QStringLiteral("--regid=65534"),
                                       QStringLiteral("--clear-groups"),
                                       QStringLiteral(ETIKON_SERVER_BINARY)} +
                           args);
        } else {
            p.setProgram(QStringLiteral(ETIKON_SERVER_BINARY));
            p.setArguments(args);
        }
        // The advice is looked for in one text, whichever of the two output streams carries it.
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start();
        ToolRun run;
        // A serve that wrongly accepted the catalogue would run on without end, so it is killed
        // after 20 seconds. Only a normal exit sets the exit code; otherwise it keeps the value a
        // new ToolRun has.
        if (p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit)
            run.exitCode = p.exitCode();
        else
            p.kill();
        run.output = QString::fromUtf8(p.readAll());
        return run;
    };
    // The command is expected with the full path of this catalogue, so that it can be copied and
    // run as printed. Both serve and check are held to this one text.
    const QString advice =
        QStringLiteral(
            "run \"etikon-server repair --catalogue sqlite:%1\" as the user that "
            "owns the file")
            .arg(locked);
    const ToolRun serve =
        runReadOnly({QStringLiteral("serve"), QStringLiteral("--catalogue"),
                     QStringLiteral("sqlite:") + locked, QStringLiteral("--users"), users,
                     QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
    EXPECT_NE(serve.exitCode, 0) << serve.output;
    EXPECT_TRUE(serve.output.contains(advice)) << serve.output;
    const ToolRun check =
        runReadOnly({QStringLiteral("check"), QStringLiteral("--catalogue"),
                     QStringLiteral("sqlite:") + locked, QStringLiteral("--users"), users});
    EXPECT_NE(check.exitCode, 0);
    EXPECT_TRUE(check.output.contains(advice)) << check.output;
    // Neither refusal may have touched the journal. It holds the only copy of the old pages, and
    // the repair below depends on it.
    EXPECT_TRUE(QFileInfo(locked + QStringLiteral("-journal")).size() > 0);
    // The owner repairs it.
    ASSERT_TRUE(QFile::setPermissions(
        sub, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    // The folder has just been given back its write permission, and runTool works as the user of
    // the test, who owns the files.
    const ToolRun repair = runTool({QStringLiteral("repair"), QStringLiteral("--catalogue"),
                                    QStringLiteral("sqlite:") + locked});
    EXPECT_EQ(repair.exitCode, 0) << repair.output;
    EXPECT_TRUE(
        repair.output.contains(QStringLiteral("the unfinished write is rolled back; 3000 "
                                              "products")))
        << repair.output;
    EXPECT_FALSE(QFile::exists(locked + QStringLiteral("-journal")));
    // Rows are numbered from 0 and come in uid order, so index 17 is product 17, with the price
    // "1,25" stored as 1.25. value() gives an empty text instead of aborting when there are fewer
    // rows.
    EXPECT_EQ(rowsOf(locked).value(17), QStringLiteral("8690000000017|Eski 17|1.25"));
}

// An import --replace of 100,000 rows while four terminals look up: every
// answer is the old product or the new one, none fails.
class ImportWhileServing : public ::testing::TestWithParam<Backend>
{
};

INSTANTIATE_TEST_SUITE_P(Backends,
                         ImportWhileServing,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         BackendParamName());

// The main thread runs the import while four threads send lookups until it tells them to stop.
// Their results are judged only after all have been joined.
TEST_P(ImportWhileServing, UnderFourTerminalsEveryLookupIsAnswered)
{
    SKIP_WITHOUT_POSTGRES(GetParam());
    QTemporaryDir dir;
    const BackendCatalogue catalogue(GetParam(), dir.path());
    const QString spec = catalogue.spec();
    const QString csv = dir.filePath(QStringLiteral("kasa.csv"));
    // PostgreSQL's import of 100,000 rows under four terminals can pass the
    // tool runner's 60 s bound on a loaded machine: 20,000 there.
    const int products = GetParam() == Backend::Sqlite ? 100000 : 20000;
    writeBytes(csv, bigFile(products, "Eski"));
    ASSERT_EQ(import(spec, csv).exitCode, 0);
    writeBytes(csv, bigFile(products, "Yeni"));
    // Started on the old names, before the import, so the change to the new ones happens under
    // open connections.
    ServedCatalogue served;
    QString error;
    ASSERT_TRUE(served.serve(spec, {}, &error)) << error;
    std::atomic<bool> importing{true};
    std::atomic<int> checked{0};
    std::atomic<qint64> slowestMs{0};
    // One list for each terminal, so the threads need no lock; the main thread reads them only
    // after the joins.
    QStringList failures[4];
    std::vector<std::thread> terminals;
    for (int t = 0; t < 4; ++t)
        terminals.emplace_back([&, t] {
            // Each thread makes its own client inside itself and shares none, so every terminal
            // has its own connection and log-in.
            RawClient client;
            QString why;
            if (!client.logIn(served.port(), served.server().user(), served.server().password(),
                              &why)) {
                failures[t].append(QStringLiteral("log-in: ") + why);
                return;
            }
            int i = t;
            while (importing.load()) {
                // The factor 7919 spreads the lookups over the catalogue, and as it shares no
                // divisor with 100,000 or 20,000, no product is repeated before all have had their
                // turn. For i = 3 the product is 23757 of 100,000, or 23757 - 20000 = 3757 of
                // 20,000, which gives barcode 8690000003757.
                const QString barcode =
                    QStringLiteral("86900%1").arg(i * 7919 % products, 8, 10, QLatin1Char('0'));
                QElapsedTimer timer;
                timer.start();
                // The terminal's lookup, as kLookup spells it.
                const auto reply = client.query(QString(kLookup).replace(kBarcode, barcode));
                const qint64 ms = timer.elapsed();
                qint64 seen = slowestMs.load();
                // Raises the shared maximum without a lock. When another thread gets in first, the
                // exchange fails and loads the newer value into seen, and the loop goes on only
                // while this time is still larger.
                while (ms > seen && !slowestMs.compare_exchange_weak(seen, ms)) {
                }
                // A missing reply becomes an empty array. Reading row 0 of it gives an empty name,
                // so the case falls into the failure below without a crash.
                const QJsonArray rows =
                    reply ? reply->value(QStringLiteral("rows")).toArray() : QJsonArray();
                const QString name = rows.at(0).toArray().at(1).toString();
                const QString number = QString::number(i * 7919 % products);
                // An answer counts as good only if it is a result with exactly one row whose name
                // is the old or the new one for this very number. No row, two rows or another
                // product's name is a failure.
                if (replyType(reply) != QLatin1String("result") || rows.size() != 1 ||
                    (name != QStringLiteral("Eski ") + number &&
                     name != QStringLiteral("Yeni ") + number))
                    failures[t].append(barcode + QStringLiteral(": ") + describe(reply));
                ++checked;
                ++i;
            }
        });
    const ToolRun run = import(spec, csv, {QStringLiteral("--replace")});
    QThread::msleep(300);  // lookups after the rename too
    importing = false;
    // The joins must come before the first ASSERT: it would return from the test, and destroying a
    // thread that has not been joined ends the program. The threads also use local variables of
    // this function.
    for (std::thread &t : terminals)
        t.join();
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Up to five failures are printed for each terminal, so that a broken run stays readable.
    for (const QStringList &f : failures)
        EXPECT_TRUE(f.isEmpty()) << f.mid(0, 5).join(u'\n');
    // Without a lower bound the test would also pass if the terminals had hardly asked anything
    // during the import.
    EXPECT_GT(checked.load(), 40);
    EXPECT_EQ(nameOf(served.client(), QStringLiteral("8690000000017")), QStringLiteral("Yeni 17"));
    std::printf("%s: lookups checked during the import: %d, slowest %lld ms\n",
                GetParam() == Backend::Sqlite ? "sqlite" : "postgresql", checked.load(),
                static_cast<long long>(slowestMs.load()));
}

}  // namespace

namespace {

// The record of the last import beside a SQLite catalogue: what the status
// page reads, after a success and after a refusal.
TEST(ImportSafety, LastImportRecord)
{
    // The three cases share one catalogue and one record, in this order: the good file creates
    // both, and each refusal then has to overwrite the record of the import before it.
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("catalogue.db"));
    const QString csv = dir.filePath(QStringLiteral("kasa.csv"));
    const QString recordPath = db + QStringLiteral(".last-import.json");
    // Reads the record from disk on each call. A missing or unreadable file gives an empty object,
    // which the default values in the checks below turn into failures.
    const auto record = [&] {
        QFile f(recordPath);
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object()
                                           : QJsonObject();
    };
    struct Case
    {
        const char *name;
        QByteArray csv;
        bool success;
        qint64 imported, duplicates, warnings;
        QString error;  // contained in the record's error
    };
    // In the good file barcode 1 stands twice and " 3 " has blanks around it. All three rows count
    // as imported, one of them as a duplicate, and there are two warnings.
    const Case cases[] = {
        {"good file", kHeader + "1;a;1;\n1;b;2;\n 3 ;c;3;\n", true, 3, 1, 2, {}},
        {"header only", kHeader, false, 0, 0, 0, QStringLiteral("the file holds no products")},
        {"scientific barcode", kHeader + "8,69E+12;a;1;\n", false, 0, 0, 0,
         QStringLiteral("line 2: ubarkod \"8,69E+12\"")},
    };
    for (const Case &c : cases) {
        writeBytes(csv, c.csv);
        // Taken in whole seconds before the import starts, so a record left over from an earlier
        // second fails the comparison, as does a missing time, which reads as 0.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const ToolRun run =
            import(QStringLiteral("sqlite:") + db, csv, {QStringLiteral("--replace")});
        EXPECT_EQ(run.exitCode, c.success ? 0 : 1) << c.name << ": " << run.output;
        const QJsonObject r = record();
        // The default is the opposite of what is expected, so a record without this field fails
        // for either outcome.
        EXPECT_EQ(r.value(QStringLiteral("success")).toBool(!c.success), c.success) << c.name;
        EXPECT_GE(qint64(r.value(QStringLiteral("finished_unix")).toDouble()), before) << c.name;
        // A refusal must record 0 explicitly. The default of -1 tells a missing field from a
        // recorded zero.
        EXPECT_EQ(qint64(r.value(QStringLiteral("imported")).toDouble(-1)), c.imported) << c.name;
        if (c.success) {
            EXPECT_EQ(qint64(r.value(QStringLiteral("duplicates")).toDouble(-1)), c.duplicates)
                << c.name;
            EXPECT_EQ(qint64(r.value(QStringLiteral("warnings")).toDouble(-1)), c.warnings)
                << c.name;
        }
        EXPECT_TRUE(r.value(QStringLiteral("error")).toString().contains(c.error))
            << c.name << ": " << r.value(QStringLiteral("error")).toString();
        EXPECT_EQ(r.value(QStringLiteral("file")).toString(), csv) << c.name;
        EXPECT_TRUE(leftovers(db).isEmpty()) << c.name;
    }
}

}  // namespace
