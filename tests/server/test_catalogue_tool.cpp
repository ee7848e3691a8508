// The catalogue tool and the server's process-level behaviour, run as the
// real etikon-server executable: CSV import (good file, bad rows), adduser,
// the demo catalogue, argument checking, the connection limit and a clean
// stop on SIGTERM. Bad inputs are tables walked in a loop.

#include "Backends.h"
#include "Currency.h"
#include "RawClient.h"
#include "ServedCatalogue.h"
#include "TestData.h"
#include "TestServer.h"
#include "catalogue/DemoProducts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

using namespace etikon;
using namespace etikon::test;

namespace {

// Every row of a catalogue as text, in uid order; NULL as "<null>".
QList<QStringList> dump(const QString &path, const char *sql = "SELECT * FROM urunler ORDER BY uid")
{
    // A file that cannot be opened and a query that cannot be prepared both give an empty list, so
    // the caller's comparison reports the failure. Rows come back as text in column order, for the
    // default query uid, ubarkod, uad, usonsatfiy, obrk2, and the tests index them by that
    // position.
    QList<QStringList> rows;
    sqlite3 *db = nullptr;
    // Read-only without the create flag: looking at a path must not make a database there.
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it has to be closed as
        // well.
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            QStringList row;
            // The marker keeps NULL apart from an empty text. The import test below needs the
            // difference: a blank uad is stored as "" while a blank price is stored as NULL.
            for (int i = 0; i < sqlite3_column_count(stmt); ++i)
                row.append(sqlite3_column_type(stmt, i) == SQLITE_NULL
                               ? QStringLiteral("<null>")
                               : QString::fromUtf8(
                                     reinterpret_cast<const char *>(sqlite3_column_text(stmt, i))));
            rows.append(row);
        }
    }
    // Finalizing comes before closing, since sqlite3_close refuses a connection that still has a
    // statement. After a failed prepare stmt is null, and finalizing null does nothing.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// Walks one file through the accepted forms of the CSV, then imports a smaller file twice, first
// adding to the rows and then replacing them. The rows are compared as stored text, so a price or
// a name that was reformatted on its way in would show.
TEST(CsvImport, GoodFileWithQuotesAndUtf8)
{
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("urunler.csv"));
    const QString db = dir.filePath(QStringLiteral("catalogue.db"));
    // The text mixes a byte order mark, CRLF and LF line ends, a separator and doubled quotes
    // inside quotes, a line break inside quotes and an empty line. The empty line makes no row and
    // takes no uid: the rows after it are 3 and 4.
    writeBytes(csv,
               "\xEF\xBB\xBF"
               "ubarkod;uad;usonsatfiy;obrk2\r\n"
               "8690504012345;Sütaş Yağlı Süt 1 L;12.50;\r\n"
               "8690000000017;\"Çaykur; Rize Çayı \"\"Tiryaki\"\" 500 g\";89.9;8690000000024 "
               "8690000000031\r\n"
               "\r\n"
               "8690000000048;\"İki\nsatır\";;\"8690000000055,8690000000062\"\n"
               "8690000000079;;922337203685477.5807;\n");
    const ToolRun run = runTool({QStringLiteral("import"), QStringLiteral("--catalogue"),
                                 QStringLiteral("sqlite:") + db, csv});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Prices keep the digits they were written with, so 12.50 keeps its zero and 89.9 gains none.
    // The digits of 922337203685477.5807 without the point are 2^63 - 1, more than a double can
    // hold exactly. The further barcodes keep their own separators, a space in one row and a comma
    // in another.
    const QList<QStringList> expected = {
        {QStringLiteral("1"), QStringLiteral("8690504012345"),
         QStringLiteral("Sütaş Yağlı Süt 1 L"), QStringLiteral("12.50"), QStringLiteral("<null>")},
        {QStringLiteral("2"), QStringLiteral("8690000000017"),
         QStringLiteral("Çaykur; Rize Çayı \"Tiryaki\" 500 g"), QStringLiteral("89.9"),
         QStringLiteral("8690000000024 8690000000031")},
        {QStringLiteral("3"), QStringLiteral("8690000000048"), QStringLiteral("İki\nsatır"),
         QStringLiteral("<null>"), QStringLiteral("8690000000055,8690000000062")},
        {QStringLiteral("4"), QStringLiteral("8690000000079"), QString(),
         QStringLiteral("922337203685477.5807"), QStringLiteral("<null>")},
    };
    EXPECT_EQ(dump(db), expected);

    // A second import appends; --replace swaps the rows (one row for five:
    // a shrink that needs --allow-shrink).
    writeBytes(csv, "ubarkod;uad;usonsatfiy;obrk2\n1111111111116;Yeni;1;\n");
    ASSERT_EQ(runTool({QStringLiteral("import"), QStringLiteral("--catalogue"),
                       QStringLiteral("sqlite:") + db, csv})
                  .exitCode,
              0);
    // The four rows of the first import and the one just added.
    EXPECT_EQ(dump(db).size(), 5);
    ASSERT_EQ(runTool({QStringLiteral("import"), QStringLiteral("--catalogue"),
                       QStringLiteral("sqlite:") + db, csv, QStringLiteral("--replace"),
                       QStringLiteral("--allow-shrink")})
                  .exitCode,
              0);
    // The uid is left out of the query, so the test does not fix which number a replaced row gets.
    EXPECT_EQ(dump(db, "SELECT ubarkod, uad FROM urunler"),
              (QList<QStringList>{{QStringLiteral("1111111111116"), QStringLiteral("Yeni")}}));
}

TEST(CsvImport, GivesAnOlderCatalogueItsSearchIndex)
{
    // A catalogue made before the search index existed: the table and the
    // barcode index only. An import adds the index, for the old rows too.
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("old.db"));
    {
        // The table is made by hand through SQLite, because the point is a file that lacks what
        // the tool itself would have added. The handle is closed before the tool, another process,
        // works on the file.
        sqlite3 *handle = nullptr;
        ASSERT_EQ(sqlite3_open(db.toUtf8().constData(), &handle), SQLITE_OK);
        ASSERT_EQ(
            sqlite3_exec(
                handle,
                "CREATE TABLE urunler (uid INTEGER PRIMARY KEY, ubarkod TEXT NOT NULL,"
                " uad TEXT NOT NULL DEFAULT '', usonsatfiy CURRENCY TEXT, obrk2 TEXT);"
                "CREATE INDEX urunler_ubarkod ON urunler(ubarkod);"
                "INSERT INTO urunler VALUES (1, '8690000000017', 'Eski', '1', '2000000000015');",
                nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(handle);
    }
    const QString csv = dir.filePath(QStringLiteral("new.csv"));
    // The further barcode has the same shape as the old row's: one digit, ten zeros, two digits.
    // Four of its 11 grams are therefore equal and are stored once for the row, which leaves 11 -
    // 3 = 8 entries, the count expected for both rows.
    writeBytes(csv, "ubarkod;uad;usonsatfiy;obrk2\n8690504012345;Yeni;2;3000000000012\n");
    const ToolRun run = runTool({QStringLiteral("import"), QStringLiteral("--catalogue"),
                                 QStringLiteral("sqlite:") + db, csv});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Both rows are indexed, the old one as well as the imported one: of the
    // 13 positions, 11 start a gram of 3 characters or more, of which
    // "0000000" four times. An entry is its gram packed with the row's uid
    // (the low 24 bits of an integer, the end of a text).
    EXPECT_EQ(dump(db,
                   "SELECT u, count(*) FROM (SELECT CASE WHEN typeof(entry) = 'integer' "
                   "THEN entry & 16777215 ELSE CAST(substr(entry, instr(entry, ' ') + 1) AS "
                   "INTEGER) END AS u FROM urunler_obrk2) GROUP BY u ORDER BY u"),
              (QList<QStringList>{{QStringLiteral("1"), QStringLiteral("8")},
                                  {QStringLiteral("2"), QStringLiteral("8")}}));
}

// Each bad file is imported three times: into a catalogue with one row, into the same one with
// --replace, and into a path where no file exists. Because a refused import must leave the
// catalogue as it was, all the cases can share one database.
TEST(CsvImport, BadRowIsReportedWithItsLineAndNothingChanges)
{
    struct Case
    {
        const char *name;
        QByteArray csv;
        QString message;  // after "FILE line "
    };
    const QByteArray header = "ubarkod;uad;usonsatfiy;obrk2\n";
    const Case cases[] = {
        {"bad price", header + "1;a;1;\n2;b;1.234,50;\n",
         QStringLiteral("line 3: usonsatfiy \"1.234,50\"")},
        {"price with exponent", header + "1;a;1e3;\n",
         QStringLiteral("line 2: usonsatfiy \"1e3\"")},
        {"empty barcode", header + "1;a;1;\n2;b;2;\n;c;3;\n",
         QStringLiteral("line 4: ubarkod is empty")},
        {"too few fields", header + "1;a;1\n", QStringLiteral("line 2: expected 4 fields")},
        {"too many fields", header + "1;\"x\ny\";1;;extra\n2;b;2;\n",
         QStringLiteral("line 2: expected 4 fields")},
        {"field count after a multi-line field", header + "1;\"x\ny\";1;\n2;b\n",
         QStringLiteral("line 4: expected 4 fields")},
        {"bad header", "barkod;ad;fiyat;obrk2\n1;a;1;\n",
         QStringLiteral("line 1: the first line must be exactly ubarkod;uad;usonsatfiy;obrk2")},
        {"header only partly right", "ubarkod;uad;usonsatfiy\n1;a;1\n", QStringLiteral("line 1:")},
        {"unclosed quote", header + "1;\"never closed;1;\n",
         QStringLiteral("line 2: a quoted field")},
        {"invalid UTF-8", header + "1;S\xfct;1;\n",
         QStringLiteral("line 2: the text is not valid UTF-8")},
    };
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("catalogue.db"));
    // No step may create this file. Each case imports into it and then checks that it is still
    // missing.
    const QString absent = dir.filePath(QStringLiteral("absent.db"));
    writeSqliteCatalogue(db, {{QStringLiteral("8690504012345"), QStringLiteral("Süt"),
                               QStringLiteral("12.5"), std::nullopt}});
    const QList<QStringList> before = dump(db);
    for (const Case &c : cases) {
        const QString csv = dir.filePath(QStringLiteral("bad.csv"));
        writeBytes(csv, c.csv);
        // With --replace, a tool that removed the old rows before it had read the whole file would
        // be caught by the comparison with the rows from before.
        for (const bool replace : {false, true}) {
            QStringList args{QStringLiteral("import"), QStringLiteral("--catalogue"),
                             QStringLiteral("sqlite:") + db, csv};
            if (replace)
                args.append(QStringLiteral("--replace"));
            const ToolRun run = runTool(args);
            EXPECT_NE(run.exitCode, 0) << c.name;
            // The expected text starts with the path of the CSV, so the message has to name the
            // file as well as the line.
            EXPECT_TRUE(run.output.contains(csv + u' ' + c.message))
                << c.name << ": " << run.output;
            EXPECT_EQ(dump(db), before) << c.name << (replace ? " with --replace" : "");
        }
        // Nor is a new catalogue left behind.
        EXPECT_NE(runTool({QStringLiteral("import"), QStringLiteral("--catalogue"),
                           QStringLiteral("sqlite:") + absent, csv})
                      .exitCode,
                  0)
            << c.name;
        EXPECT_FALSE(QFile::exists(absent)) << c.name;
    }
}

// The server is started first and keeps running while its users file is edited, so the log-ins
// further down also show that no restart is needed. The refused calls come last and are measured
// against the bytes read after the two good ones.
TEST(AddUser, ReplacesAnEntryAndNeverStoresThePassword)
{
    TestServer server;
    const QString catalogue = QDir(server.dir()).filePath(QStringLiteral("c.db"));
    writeSqliteCatalogue(catalogue, {});
    QString error;
    ASSERT_TRUE(server.start(catalogue, {}, &error)) << error;
    const QString users = server.usersFile();
    // The password travels on standard input, ended by a line break, and is not among the
    // arguments. The iteration count given here is the 1000 expected in the stored lines.
    const auto addUser = [&](const QString &name, const QByteArray &password) {
        return runTool({QStringLiteral("adduser"), QStringLiteral("--users"), users,
                        QStringLiteral("--iterations"), QStringLiteral("1000"), name},
                       password + "\n");
    };
    // One call adds a name and the other changes a name the file already has. Done in this order,
    // they show that a changed entry keeps its place: sysdba is still the first line afterwards,
    // and there are two lines, not three.
    ASSERT_EQ(addUser(QStringLiteral("kasa1"), "ilk-parola").exitCode, 0);
    ASSERT_EQ(addUser(QStringLiteral("sysdba"), "yeni-parola").exitCode, 0);

    QFile file(users);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    struct stat info = {};
    ASSERT_EQ(::stat(QFile::encodeName(users).constData(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const QList<QByteArray> lines = content.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2) << content.constData();
    EXPECT_TRUE(lines[0].startsWith("sysdba:pbkdf2-sha256:1000:")) << lines[0].constData();
    EXPECT_TRUE(lines[1].startsWith("kasa1:pbkdf2-sha256:1000:")) << lines[1].constData();
    // The replaced password is looked for too, so the old entry must be gone and not merely
    // overridden by a later line.
    for (const QByteArray &secret :
         {QByteArray("yeni-parola"), QByteArray("ilk-parola"), QByteArray("test-secret")})
        EXPECT_FALSE(content.contains(secret));

    // The running server reads the file at each log-in.
    struct Case
    {
        const char *name;
        QString user;
        QString password;
        bool accepted;
    };
    // The middle case matters as much as the others: after a replacement the old password has to
    // stop working, which would fail if the server still used the entries it started with.
    const Case cases[] = {
        {"replaced password", QStringLiteral("sysdba"), QStringLiteral("yeni-parola"), true},
        {"old password", QStringLiteral("sysdba"), QStringLiteral("test-secret"), false},
        {"added user", QStringLiteral("kasa1"), QStringLiteral("ilk-parola"), true},
    };
    for (const Case &c : cases) {
        // A new connection for each attempt, so that a refused log-in cannot influence the next
        // one.
        RawClient client;
        EXPECT_EQ(client.logIn(server.port(), c.user, c.password), c.accepted) << c.name;
    }

    struct Bad
    {
        const char *name;
        QStringList args;
        QByteArray input;
    };
    // The first two differ in what arrives on standard input: an empty line in one, the end of
    // input without any line in the other. Both must be refused.
    const Bad bad[] = {
        {"empty password", {QStringLiteral("kasa2")}, "\n"},
        {"no input", {QStringLiteral("kasa2")}, ""},
        {"colon in name", {QStringLiteral("ka:sa")}, "x\n"},
        {"too few iterations",
         {QStringLiteral("--iterations"), QStringLiteral("10"), QStringLiteral("kasa2")},
         "x\n"},
    };
    for (const Bad &b : bad) {
        const ToolRun run = runTool(
            QStringList{QStringLiteral("adduser"), QStringLiteral("--users"), users} + b.args,
            b.input);
        EXPECT_NE(run.exitCode, 0) << b.name;
        EXPECT_FALSE(run.output.isEmpty()) << b.name;
    }
    // The path is opened anew. The first QFile has been read to its end, and it would still refer
    // to the old file if the tool had put a new one in its place.
    QFile again(users);
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(again.readAll(), content) << "a refused adduser changed the file";
}

// Makes the same catalogue twice and compares them, then checks the printed samples and every row
// of the first one, and at last overwrites it with a shorter one. The rows kept from the start
// serve as the reference for that last step.
TEST(Demo, IsDeterministicWithValidBarcodes)
{
    QTemporaryDir dir;
    const QString a = dir.filePath(QStringLiteral("a.db"));
    const QString b = dir.filePath(QStringLiteral("b.db"));
    const auto demo = [](const QString &path, const QString &count, bool force = false) {
        QStringList args{QStringLiteral("demo"), QStringLiteral("--catalogue"),
                         QStringLiteral("sqlite:") + path, QStringLiteral("--products"), count};
        if (force)
            args.append(QStringLiteral("--force"));
        return runTool(args);
    };
    const ToolRun first = demo(a, QStringLiteral("2000"));
    ASSERT_EQ(first.exitCode, 0) << first.output;
    ASSERT_EQ(demo(b, QStringLiteral("2000")).exitCode, 0);
    const QList<QStringList> rows = dump(a);
    ASSERT_EQ(rows.size(), 2000);
    EXPECT_EQ(dump(b), rows) << "same count, different catalogue";

    // The printed samples are real barcodes of the catalogue.
    static const QRegularExpression sample(QStringLiteral("^  (\\d{13})  "),
                                           QRegularExpression::MultilineOption);
    // The multiline option lets the pattern match at the start of each output line. A sample is
    // two spaces, 13 digits and two more spaces; the loop counts them, and exactly five are
    // expected.
    int samples = 0;
    for (auto it = sample.globalMatch(first.output); it.hasNext(); ++samples) {
        const QString code = it.next().captured(1);
        // The code can be put into the SQL text directly because the pattern lets only digits
        // through.
        EXPECT_EQ(dump(a, QStringLiteral("SELECT uid FROM urunler WHERE ubarkod = '%1'")
                              .arg(code)
                              .toUtf8()
                              .constData())
                      .size(),
                  1)
            << code;
    }
    EXPECT_EQ(samples, 5) << first.output;

    // The length is tested first because code[12] exists only in a text of 13 characters. In
    // EAN-13 the first twelve digits weigh 1 and 3 in turn and the last one fills the sum up to a
    // multiple of ten: twelve ones give 6 + 18 = 24, so 1111111111116 ends in 6.
    const auto validEan13 = [](const QString &code) {
        if (code.size() != 13)
            return false;
        for (const QChar ch : code)
            if (!ch.isDigit())
                return false;
        return server::ean13CheckDigit(code) == code[12].digitValue();
    };
    int turkish = 0;
    int withFurther = 0;
    int withTurkishLetters = 0;
    // Holds main and further barcodes together, so a code is also found to be a duplicate when it
    // is the main barcode of one product and a further barcode of another.
    QSet<QString> seen;
    static const QRegularExpression separators(QStringLiteral("[ ,]+"));
    for (const QStringList &row : rows) {
        const QString &code = row[1];
        EXPECT_TRUE(validEan13(code)) << code;
        EXPECT_FALSE(seen.contains(code)) << "duplicate " << code;
        seen.insert(code);
        turkish += code.startsWith(QStringLiteral("869"));
        if (row[4] != QStringLiteral("<null>")) {
            ++withFurther;
            // Accepts spaces, commas and runs of both between the codes. Empty parts are skipped,
            // so a cell holding nothing but separators would count as zero codes and fail the
            // range check.
            const QStringList further = row[4].split(separators, Qt::SkipEmptyParts);
            EXPECT_TRUE(further.size() >= 1 && further.size() <= 3) << row[4];
            for (const QString &f : further) {
                EXPECT_TRUE(validEan13(f)) << f;
                EXPECT_FALSE(seen.contains(f)) << "duplicate " << f;
                seen.insert(f);
            }
        }
        static const QRegularExpression letters(QStringLiteral("[çğıİöşüÇĞÖŞÜ]"));
        withTurkishLetters += letters.match(row[2]).hasMatch();
        EXPECT_TRUE(etikon::protocol::Currency::parse(row[3])) << row[3];
        // Counts the digits after the point, of which at most four are allowed: in "12.50" the
        // point is at 2 and the size is 5, so 5 - 2 - 1 = 2. A price without a point has none.
        const qsizetype dot = row[3].indexOf(u'.');
        EXPECT_LE(dot < 0 ? 0 : row[3].size() - dot - 1, 4) << row[3];
    }
    // The bounds are wide shares of the 2000 rows: over 75 % start with 869, between 12.5 % and
    // 27.5 % have further barcodes, and over half have a Turkish letter in the name. As the rows
    // are the same on every run, a generator that is left alone cannot pass one time and fail the
    // next.
    EXPECT_GT(turkish, 1500);
    EXPECT_GT(withFurther, 250);
    EXPECT_LT(withFurther, 550);
    EXPECT_GT(withTurkishLetters, 1000);

    // An existing file is kept unless --force.
    const ToolRun again = demo(a, QStringLiteral("10"));
    // The refusal has to name the option that would allow it and leave all 2000 rows in place.
    // Only then is the same command repeated with the option.
    EXPECT_NE(again.exitCode, 0);
    EXPECT_TRUE(again.output.contains(QStringLiteral("--force"))) << again.output;
    EXPECT_EQ(dump(a).size(), 2000);
    ASSERT_EQ(demo(a, QStringLiteral("10"), true).exitCode, 0);
    EXPECT_EQ(dump(a), rows.mid(0, 10)) << "the first rows depend on nothing but their uid";
}

// The fixture first serves only as a directory and a users file for runs that must fail. It is
// started at the very end, with an INI file, to show that settings from there take effect.
TEST(ServerCommandLine, BadArgumentsGiveOneClearSentence)
{
    TestServer fixture;
    const QString catalogue = QDir(fixture.dir()).filePath(QStringLiteral("c.db"));
    writeSqliteCatalogue(catalogue, {});
    const QString notDb = QDir(fixture.dir()).filePath(QStringLiteral("not.db"));
    // This file exists and can be opened, but has no SQLite header. SQLite reads the header only
    // at the first real access, so this error arises at a later step than that of a missing file,
    // yet must be reported in the same form.
    writeBytes(notDb, QByteArray(4096, 'x'));
    const QString users = fixture.usersFile();
    struct Case
    {
        const char *name;
        QStringList args;
        QString message;
    };
    // Holds a valid users file, so each case built on it is wrong in one respect only. The case
    // about a missing users file spells out its own arguments instead.
    const QStringList base{QStringLiteral("serve"), QStringLiteral("--users"), users};
    const Case cases[] = {
        {"missing catalogue file",
         base +
             QStringList{QStringLiteral("--catalogue"), QStringLiteral("sqlite:/nonexistent/x.db")},
         QStringLiteral("cannot open catalogue /nonexistent/x.db: unable to open database file")},
        {"not a database",
         base + QStringList{QStringLiteral("--catalogue"), QStringLiteral("sqlite:") + notDb},
         QStringLiteral("cannot open catalogue %1: file is not a database").arg(notDb)},
        {"bad listen",
         base + QStringList{QStringLiteral("--catalogue"), QStringLiteral("sqlite:") + catalogue,
                            QStringLiteral("--listen"), QStringLiteral("abc")},
         QStringLiteral("--listen: \"abc\" is not ADDRESS:PORT")},
        {"port out of range",
         base + QStringList{QStringLiteral("--catalogue"), QStringLiteral("sqlite:") + catalogue,
                            QStringLiteral("--listen"), QStringLiteral("127.0.0.1:70000")},
         QStringLiteral("--listen: \"127.0.0.1:70000\" is not ADDRESS:PORT")},
        {"bad time limit",
         base + QStringList{QStringLiteral("--catalogue"), QStringLiteral("sqlite:") + catalogue,
                            QStringLiteral("--query-timeout-ms"), QStringLiteral("soon")},
         QStringLiteral("--query-timeout-ms: \"soon\" is not a whole number")},
        {"unknown scheme", base + QStringList{QStringLiteral("--catalogue"), catalogue},
         QStringLiteral("is not sqlite:PATH")},
        {"unknown option",
         base + QStringList{QStringLiteral("--catalogue"), QStringLiteral("sqlite:") + catalogue,
                            QStringLiteral("--fast")},
         QStringLiteral("unknown option --fast")},
        {"missing users file",
         {QStringLiteral("serve"), QStringLiteral("--catalogue"),
          QStringLiteral("sqlite:") + catalogue, QStringLiteral("--users"),
          QStringLiteral("/nonexistent/users")},
         QStringLiteral("cannot read users file /nonexistent/users")},
        {"no catalogue", base, QStringLiteral("--catalogue is missing")},
    };
    for (const Case &c : cases) {
        const ToolRun run = runTool(c.args);
        EXPECT_NE(run.exitCode, 0) << c.name;
        EXPECT_TRUE(run.output.contains(c.message)) << c.name << ": " << run.output;
        // Trimming removes the final line break, so any line break still counted means a second
        // line.
        EXPECT_EQ(run.output.trimmed().count(u'\n'), 0)
            << c.name << ": more than one line: " << run.output;
    }

    // Settings from an INI file are checked like the command line's ...
    const QString badIni = QDir(fixture.dir()).filePath(QStringLiteral("bad.ini"));
    writeBytes(badIni, "[server]\nlisten=abc\n");
    const ToolRun fromIni = runTool(base + QStringList{QStringLiteral("--catalogue"),
                                                       QStringLiteral("sqlite:") + catalogue,
                                                       QStringLiteral("--config"), badIni});
    EXPECT_NE(fromIni.exitCode, 0);
    EXPECT_TRUE(fromIni.output.contains(QStringLiteral("--listen: \"abc\" is not ADDRESS:PORT")))
        << fromIni.output;
    // ... apply, and give way to the command line (the fixture's --listen).
    const QString ini = QDir(fixture.dir()).filePath(QStringLiteral("server.ini"));
    // Both keys are given values that can be recognised later: the port must not be 1, and the
    // time limit must appear as 250 ms in the error message.
    writeBytes(ini, "[server]\nquery_timeout_ms=250\nlisten=127.0.0.1:1\n");
    QString error;
    ASSERT_TRUE(fixture.start(QStringLiteral("sqlite:") + catalogue,
                              {QStringLiteral("--config"), ini}, &error))
        << error;
    EXPECT_NE(fixture.port(), 1);
    RawClient client;
    ASSERT_TRUE(client.logIn(fixture.port(), fixture.user(), fixture.password()));
    // The recursion has no end condition, so the query cannot finish by itself, and the time limit
    // is what brings an answer.
    const auto reply = client.query(QStringLiteral(
        "with recursive c(x) as (select 1 union all select x + 1 from c) select count(*) from c"));
    EXPECT_EQ(errorCode(reply), protocol::errc::kTimeout);
    // The reply is tested before it is read because it may be absent. The figure in the message
    // shows that the limit came from the INI file.
    EXPECT_TRUE(
        reply &&
        reply->value(QStringLiteral("message")).toString().contains(QStringLiteral("250 ms")))
        << describe(reply);
}

// Fills a server limited to two connections, checks that a third is turned away without harm to
// the others, then stops the server by signal and starts it again on the same port.
TEST(ServerProcess, ConnectionLimitAndCleanStop)
{
    ServedCatalogue served;
    QString error;
    ASSERT_TRUE(
        served.start({{QStringLiteral("1"), QStringLiteral("a"), std::nullopt, std::nullopt}},
                     {QStringLiteral("--max-connections"), QStringLiteral("2")}, &error))
        << error;
    TestServer &server = served.server();
    // This client, already connected by the fixture, takes the first of the two places. The second
    // place goes to a connection that never logs in, so the limit counts connections and not
    // logged-in users.
    RawClient &first = served.client();
    RawClient second;
    ASSERT_TRUE(second.connectTo(server.port()));
    RawClient third;
    ASSERT_TRUE(third.connectTo(server.port()));
    // The third client has sent nothing: the server speaks first, gives the reason and then
    // closes. The connection itself succeeds, so the refusal can only be seen by reading.
    const auto busy = third.receive();
    EXPECT_EQ(errorCode(busy), protocol::errc::kServerBusy) << describe(busy);
    EXPECT_TRUE(third.waitForClosed());
    // The two admitted are unaffected.
    EXPECT_EQ(replyType(first.query(QStringLiteral("select uad from urunler"))),
              QStringLiteral("result"));

    // SIGTERM: the server says so, closes its sessions and exits 0.
    server.stop();
    EXPECT_FALSE(server.isRunning());
    EXPECT_TRUE(server.log().contains(QStringLiteral("stopping on signal 15"))) << server.log();
    EXPECT_TRUE(server.log().contains(QStringLiteral("stopped"))) << server.log();
    // The client's own side confirms that its session was closed, beyond what the log says.
    EXPECT_TRUE(first.waitForClosed());
    // And it can be started again on the same port.
    const quint16 port = server.port();
    ASSERT_TRUE(server.start(served.catalogue().spec(), {}, &error, port)) << error;
    EXPECT_EQ(server.port(), port);
    server.kill();
    EXPECT_FALSE(server.isRunning());
}

}  // namespace

namespace {

// The catalogue tool run against the catalogue a server is serving: the
// server sees the new rows at once, whichever way they came.
class CatalogueWhileServing : public ::testing::TestWithParam<Backend>
{
};

INSTANTIATE_TEST_SUITE_P(Backends,
                         CatalogueWhileServing,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         BackendParamName());

// One client connection stays open from the first count to the last, so the new rows must reach a
// session that began before the catalogue was changed. The expected counts are 10, then 25 after
// the replacement, then 27 after the import.
TEST_P(CatalogueWhileServing, SeesACatalogueReplacedOrImported)
{
    SKIP_WITHOUT_POSTGRES(GetParam());
    ServedCatalogue served;
    const BackendCatalogue place(GetParam(), served.server().dir());
    const QString spec = place.spec();
    // Run without --force, as nothing stands at this place yet.
    const ToolRun made = runTool({QStringLiteral("demo"), QStringLiteral("--catalogue"), spec,
                                  QStringLiteral("--products"), QStringLiteral("10")});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    QString error;
    ASSERT_TRUE(served.serve(spec, {}, &error)) << error;
    // Each call asks the server again over the same connection. Without a reply it gives an empty
    // text, which fails the comparison instead of reading a missing value. The count arrives as
    // text, in the first field of the first row.
    const auto count = [&] {
        const auto reply = served.client().query(QStringLiteral("select count(*) from urunler"));
        return reply
                   ? reply->value(QStringLiteral("rows")).toArray().at(0).toArray().at(0).toString()
                   : QString();
    };
    EXPECT_EQ(count(), QStringLiteral("10"));
    // demo --force puts a new table in the old one's place (SQLite: renames
    // a new file over the old one).
    const ToolRun replaced =
        runTool({QStringLiteral("demo"), QStringLiteral("--catalogue"), spec,
                 QStringLiteral("--products"), QStringLiteral("25"), QStringLiteral("--force")});
    ASSERT_EQ(replaced.exitCode, 0) << replaced.output;
    // On SQLite a handle opened before the rename still refers to the old file, so a server that
    // simply went on using it would answer 10 here.
    EXPECT_EQ(count(), QStringLiteral("25"));
    // import builds a new file and renames it over the old one (SQLite) or
    // commits one transaction (PostgreSQL).
    const QString csv = QDir(served.server().dir()).filePath(QStringLiteral("more.csv"));
    // Two rows, imported without --replace, so they are added to the 25 already there.
    writeBytes(csv, "ubarkod;uad;usonsatfiy;obrk2\n1;a;1;\n2;b;2;\n");
    const ToolRun imported =
        runTool({QStringLiteral("import"), QStringLiteral("--catalogue"), spec, csv});
    ASSERT_EQ(imported.exitCode, 0) << imported.output;
    EXPECT_EQ(count(), QStringLiteral("27"));
}

}  // namespace
