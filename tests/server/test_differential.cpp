// The lookup served from the indexes against the plain statement.
//
// A catalogue of a few hundred products (several further barcodes per row,
// quotes, %, _, \, blanks, Turkish letters, mixed case, empty and NULL obrk2,
// values longer than the gram index covers) is made with the server's schema code and then edited
// (updates, deletes, inserts), so the search index is kept by its triggers. The real server serves
// it; for a few thousand barcodes (every substring of some obrk2 values, case variants, random
// strings, adversarial ones) the rows it sends must equal, row for row and in order, what the plain
// command text gives in an in-process sqlite3 on the same file. Beside that: the strict shape
// recognition and the gram ranges (tables), statements of almost the
// lookup's shape that must run unchanged (each chosen so that a rewrite would
// change its rows), a catalogue whose index misses one row on purpose, on
// both backends (the served lookup must miss it too: proof that the server
// uses the index), and
// a catalogue without the search index, served by scanning, then given the
// index by the catalogue tool's call.

#include "Currency.h"
#include "Differential.h"
#include "LookupCommand.h"
#include "RawClient.h"
#include "ServedCatalogue.h"
#include "TestServer.h"
#include "catalogue/postgres/PgSchema.h"
#include "catalogue/sqlite/SqliteRewrite.h"
#include "catalogue/sqlite/SqliteSchema.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

using namespace etikon;
using namespace etikon::test;

namespace {

// Runs one statement as it stands (or, with a rewriter, as the server would)
// on an in-process connection and returns its rows in the server's notation.
// Column types: usonsatfiy is currency (as the server types it from its
// declared type), anything else text; the lookup's columns are all there is.
Result runDirect(sqlite3 *db, const QString &sql, server::LookupRewriter *rewriter = nullptr)
{
    sqlite3_stmt *stmt = rewriter ? rewriter->prepare(sql.toUtf8()) : nullptr;
    if (!stmt)
        return runSqlite(db, sql);
    const Result r = sqliteRows(stmt);
    server::LookupRewriter::done(stmt);
    return r;
}

// Inserts the products (uids from 1) in one transaction.
void insertProducts(sqlite3 *db, const QList<Product> &products)
{
    sqlite3_stmt *insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, server::kSqliteInsertSql, -1, &insert, nullptr), SQLITE_OK);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const Product &p : products) {
        const QByteArray b = p.ubarkod.toUtf8(), n = p.uad.toUtf8();
        const QByteArray s = p.usonsatfiy.value_or(QString()).toUtf8();
        const QByteArray o = p.obrk2.value_or(QString()).toUtf8();
        sqlite3_bind_null(insert, 1);
        sqlite3_bind_text(insert, 2, b.constData(), int(b.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, n.constData(), int(n.size()), SQLITE_TRANSIENT);
        if (p.usonsatfiy)
            sqlite3_bind_text(insert, 4, s.constData(), int(s.size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(insert, 4);
        if (p.obrk2)
            sqlite3_bind_text(insert, 5, o.constData(), int(o.size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(insert, 5);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
}

// The SQLite catalogue of the differential tests.
constexpr int kProductCount = 320;

// Writes after creation: the triggers must keep the search index in step.
const char *const kEdits =
    "UPDATE urunler SET obrk2 = 'guncel 8697777777777' WHERE uid IN (4, 5, 6);"
    "UPDATE urunler SET obrk2 = NULL WHERE uid IN (13, 21);"
    "UPDATE urunler SET usonsatfiy = '1.25' WHERE uid = 22;"
    "DELETE FROM urunler WHERE uid IN (7, 29, 30);"
    "INSERT INTO urunler (ubarkod, uad, usonsatfiy, obrk2) "
    "VALUES ('8690000000031', 'Yeni', '2', 'ABC-XYZ 8690000000024');"
    "UPDATE urunler SET uid = 1000 WHERE uid = 31;"
    // uids either side of the packed entries' range: their grams are texts.
    "UPDATE urunler SET uid = 16777216, obrk2 = '8691234500017 4445556' WHERE uid = 32;"
    "UPDATE urunler SET uid = -5, obrk2 = '8691234500024,777' WHERE uid = 33;"
    "UPDATE urunler SET uid = 16777215, obrk2 = '8691234500031' WHERE uid = 34;";

class DifferentialTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_served = new ServedCatalogue;
        s_products = makeProducts(kProductCount);
        s_catalogue = QDir(s_served->server().dir()).filePath(QStringLiteral("catalogue.db"));
        writeSqliteCatalogue(s_catalogue, s_products);
        ASSERT_EQ(sqlite3_open(s_catalogue.toUtf8().constData(), &s_db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(s_db, kEdits, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(s_db);
        // A table of the same shape with other rows, for "different table".
        ASSERT_EQ(sqlite3_exec(s_db,
                               "CREATE TABLE urunler_yedek AS SELECT * FROM urunler WHERE uid % 2 "
                               "= 0 ORDER BY uid DESC",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(s_db);
        QString error;
        ASSERT_TRUE(s_served->serve(s_catalogue, {}, &error)) << error;
        s_client = &s_served->client();
    }
    static void TearDownTestSuite()
    {
        delete s_served;
        sqlite3_close(s_db);
        s_client = nullptr;
        s_served = nullptr;
        s_db = nullptr;
    }

    static inline ServedCatalogue *s_served = nullptr;
    static inline RawClient *s_client = nullptr;
    static inline sqlite3 *s_db = nullptr;
    static inline QString s_catalogue;
    static inline QList<Product> s_products;
};

TEST(LookupShape, OnlyTheExactLookupIsRecognised)
{
    const QString plain = remote::lookupCommandText(QStringLiteral("8690504012345"));
    struct Case
    {
        const char *name;
        QString text;
        bool recognised;
        bool servable;
    };
    const Case cases[] = {
        {"the lookup", plain, true, true},
        {"quote in barcode", remote::lookupCommandText(QStringLiteral("it's")), true, true},
        {"wildcards escaped", remote::lookupCommandText(QStringLiteral("5%_\\x")), true, true},
        {"two characters", remote::lookupCommandText(QStringLiteral("86")), true, false},
        {"empty barcode", remote::lookupCommandText(QString()), true, false},
        {"three code points of non-ASCII", remote::lookupCommandText(QStringLiteral("şİ🙂")),
         true, true},
        {"trailing blank", plain + u' ', false, false},
        {"comment appended", plain + QStringLiteral(" -- x"), false, false},
        {"semicolon appended", plain + u';', false, false},
        {"other case keyword", QString(plain).replace(0, 6, QStringLiteral("SELECT")), false,
         false},
        {"other column list",
         QString(plain).replace(QStringLiteral("ubarkod,uad,usonsatfiy"),
                                QStringLiteral("ubarkod,uad,obrk2")),
         false, false},
        {"other table",
         QString(plain).replace(QStringLiteral("from urunler"), QStringLiteral("from urunlerx")),
         false, false},
        {"pattern differs",
         QStringLiteral("Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '123' or "
                        "obrk2 like '%124%'"),
         false, false},
        {"pattern without leading %",
         QStringLiteral("Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '123' or "
                        "obrk2 like '123%'"),
         false, false},
        {"unescaped wildcard",
         QStringLiteral("Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '1_3' or "
                        "obrk2 like '%1_3%'"),
         false, false},
        {"escape clause with unescaped wildcard",
         QStringLiteral("Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '1_3' or "
                        "obrk2 like '%1_3%' escape '\\'"),
         false, false},
        {"other escape character",
         QStringLiteral("Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '1_3' or "
                        "obrk2 like '%1!_3%' escape '!'"),
         false, false},
        {"escape of an ordinary character",
         QStringLiteral("Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '123' or "
                        "obrk2 like '%\\123%' escape '\\'"),
         false, false},
        {"escaped final %",
         QStringLiteral("Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '123\\' or "
                        "obrk2 like '%123\\%' escape '\\'"),
         false, false},
        {"escape clause not needed but present",
         QStringLiteral("Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '123' or "
                        "obrk2 like '%123%' escape '\\'"),
         true, true},
        {"extra condition", plain + QStringLiteral(" and uid > 5"), false, false},
        {"unterminated string",
         QStringLiteral("Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '123 or "
                        "obrk2 like '%123%'"),
         false, false},
        {"NUL in barcode", remote::lookupCommandText(QStringLiteral("12") + QChar(0) + u'3'), true,
         false},
        {"pattern too long", remote::lookupCommandText(QString(1200, u'6')), true, false},
    };
    for (const Case &c : cases) {
        const auto parsed = server::parseLookupCommand(c.text.toUtf8());
        EXPECT_EQ(c.recognised, parsed.has_value()) << c.name;
        EXPECT_EQ(c.servable, parsed && server::isIndexServable(*parsed)) << c.name;
    }

    // Gram ranges: the longest piece with at most three ASCII letters (the
    // fewest, then the last), one text range per case variant with the byte
    // successor as the upper end; in the token and packed layouts no blank or
    // comma in the piece, and a piece of digits as the integers of the grams
    // starting with it (digits padded to the gram's length) plus the texts
    // (token: when shorter than a gram; packed: always).
    using Layout = server::SqliteSearchLayout;
    struct RangeCase
    {
        const char *name;
        Layout layout;
        QByteArray literal;
        QList<QByteArray> ranges;  // "lower..upper", integers as #n
    };
    const QList<QByteArray> caseVariants = {"Ş-xyz..Ş-xy{", "Ş-Xyz..Ş-Xy{", "Ş-xYz..Ş-xY{",
                                            "Ş-XYz..Ş-XY{", "Ş-xyZ..Ş-xy[", "Ş-XyZ..Ş-Xy[",
                                            "Ş-xYZ..Ş-xY[", "Ş-XYZ..Ş-XY["};
    const RangeCase ranges[] = {
        {"short", Layout::Positional, "869", {"869..86:"}},
        {"the last eight of a barcode",
         Layout::Positional,
         "8690504012345",
         {"04012345..04012346"}},
        {"exactly eight", Layout::Positional, "86905040", {"86905040..86905041"}},
        {"fewest letters before the last",
         Layout::Positional,
         "123456789x0",
         {"23456789..2345678:"}},
        {"fewest letters, then the last",
         Layout::Positional,
         "x1234567890",
         {"34567890..34567891"}},
        {"eight characters, not bytes",
         Layout::Positional,
         "şşşşşşşşş",
         {"şşşşşşşş..şşşşşşş\xc5\xa0"}},
        {"case variants of three letters, the last such piece", Layout::Positional, "AbŞ-XyZ",
         caseVariants},
        {"a blank is a character like any", Layout::Positional, "12 45", {"12 45..12 46"}},
        {"short digits: integers and texts",
         Layout::Token,
         "869",
         {"#86900000..#87000000", "869..86:"}},
        {"the last eight digits: one integer",
         Layout::Token,
         "8690504012345",
         {"#4012345..#4012346"}},
        {"eight nines", Layout::Token, "99999999", {"#99999999..#100000000"}},
        {"leading zeros", Layout::Token, "000", {"#0..#100000", "000..001"}},
        {"no blank or comma in the piece",
         Layout::Token,
         "123 4567890,12",
         {"#45678900..#45678910", "4567890..4567891"}},
        {"a piece with a letter is text",
         Layout::Token,
         "x1234567",
         {"x1234567..x1234568", "X1234567..X1234568"}},
        {"fewest letters, then the last, digits",
         Layout::Token,
         "x1234567890",
         {"#34567890..#34567891"}},
        {"letters and non-ASCII", Layout::Token, "AbŞ-XyZ", caseVariants},
        {"no three characters between separators", Layout::Token, "ab,cd 12", {}},
        // Packed: (digits padded to seven - 2^23) * 2^24, every uid below
        // 2^24 beside; the texts too, for the rows whose uid is out of range.
        {"short digits: packed integers and texts",
         Layout::Packed,
         "869",
         {"#5056518684672..#5224290844672", "869..86:"}},
        {"the last seven digits: packed integers and texts",
         Layout::Packed,
         "8690504012345",
         {"#-73421509623808..#-73421492846592", "4012345..4012346"}},
        {"leading zeros: the least entry",
         Layout::Packed,
         "000",
         {"#-140737488355328..#-140569716195328", "000..001"}},
        {"seven nines: the greatest entry",
         Layout::Packed,
         "9999999",
         {"#27034654867456..#27034671644672", "9999999..999999:"}},
        {"no blank or comma in the piece, packed",
         Layout::Packed,
         "123 4567890,12",
         {"#-64101011161088..#-64100994383872", "4567890..4567891"}},
        {"the longest piece wins over fewer letters",
         Layout::Packed,
         "x123456",
         {"x123456..x123457", "X123456..X123457"}},
        {"letters and non-ASCII, packed", Layout::Packed, "AbŞ-XyZ", caseVariants},
        {"no three characters between separators, packed", Layout::Packed, "ab,cd 12", {}},
    };
    for (const RangeCase &c : ranges) {
        QList<QByteArray> got;
        for (const server::GramRange &g : server::gramRanges(c.literal, c.layout))
            got.append(g.integer ? "#" + QByteArray::number(g.lowerNumber) + "..#" +
                                       QByteArray::number(g.upperNumber)
                                 : g.lower + ".." + g.upper);
        EXPECT_EQ(c.ranges, got) << c.name;
    }
}

TEST_F(DifferentialTest, ServedLookupsEqualThePlainStatement)
{
    server::LookupRewriter rewriter(s_db);
    ASSERT_TRUE(rewriter.available()) << "the catalogue should have a usable search index";
    const QStringList barcodes = makeBarcodes(s_products, 1500);
    ASSERT_GT(barcodes.size(), 2000);
    int rewritten = 0;
    int withRows = 0;
    int failures = 0;
    for (const QString &barcode : barcodes) {
        const QString sql = remote::lookupCommandText(barcode);
        const Result plain = runDirect(s_db, sql);
        const Result served = fromReply(s_client->query(sql));
        const QByteArray utf8 = sql.toUtf8();
        const auto parsed = server::parseLookupCommand(utf8);
        ASSERT_TRUE(parsed.has_value()) << shown(barcode);
        if (server::isIndexServable(*parsed)) {
            ++rewritten;
            // The rewritten statement itself, in process, on the same file.
            const Result indexed = runDirect(s_db, sql, &rewriter);
            EXPECT_EQ(plain, indexed) << "in process, barcode " << shown(barcode);
        }
        if (!plain.rows.isEmpty())
            ++withRows;
        EXPECT_EQ(plain, served) << "barcode " << shown(barcode);
        if (!(plain == served) && ++failures > 20)
            FAIL() << "too many differences; stopping";
    }
    // Rows whose uids lie either side of the packed range are found too.
    for (const char *barcode :
         {"8691234500017", "4445556", "500017", "8691234500024", "777", "8691234500031", "00031"}) {
        const QString sql = remote::lookupCommandText(QString::fromLatin1(barcode));
        const Result plain = runDirect(s_db, sql);
        EXPECT_GE(plain.rows.size(), 1) << barcode;
        EXPECT_EQ(plain, runDirect(s_db, sql, &rewriter)) << "in process, barcode " << barcode;
        EXPECT_EQ(plain, fromReply(s_client->query(sql))) << "barcode " << barcode;
    }
    // The cases must reach both paths and find rows, else they prove little.
    EXPECT_GT(rewritten, 1000);
    EXPECT_GT(withRows, 500);
    const Result columns = runDirect(s_db, remote::lookupCommandText(QStringLiteral("869")));
    EXPECT_EQ(columns.columns,
              (QStringList{QStringLiteral("ubarkod:text"), QStringLiteral("uad:text"),
                           QStringLiteral("usonsatfiy:currency")}));
}

TEST_F(DifferentialTest, AlmostLookupStatementsRunUnchanged)
{
    const QString head = QStringLiteral("Select ubarkod,uad,usonsatfiy from urunler where ");
    // Each statement's rows differ from those the lookup of the same barcode
    // would give, so a rewrite that caught it would show.
    struct Case
    {
        const char *name;
        QString sql;
    };
    const Case cases[] = {
        {"different column list",
         QStringLiteral("Select ubarkod,uad,obrk2 from urunler where ubarkod = '8690000000024' "
                        "or obrk2 like '%8690000000024%'")},
        {"extra condition",
         head + QStringLiteral("ubarkod = '8690000000024' or obrk2 like '%8690000000024%' and "
                               "uid > 100")},
        {"different table",
         QStringLiteral("Select ubarkod,uad,usonsatfiy from urunler_yedek where ubarkod = "
                        "'8690000000024' or obrk2 like '%8690000000024%'")},
        {"comment appended",
         head + QStringLiteral("ubarkod = '8690000000024' or obrk2 like '%8690000000024%' -- "
                               "son")},
        {"block comment appended",
         head + QStringLiteral("ubarkod = 'abc' or obrk2 like '%abc%' /* x */")},
        {"unescaped wildcard", head + QStringLiteral("ubarkod = 'a_c' or obrk2 like '%a_c%'")},
        {"pattern differs from barcode",
         head + QStringLiteral("ubarkod = '8690000000024' or obrk2 like '%4005808123456%'")},
        {"pattern anchored", head + QStringLiteral("ubarkod = 'abc' or obrk2 like 'abc%'")},
        {"other escape",
         head + QStringLiteral("ubarkod = '50%_' or obrk2 like '%50!%!_%' escape '!'")},
        {"upper-case keywords",
         QStringLiteral("SELECT ubarkod,uad,usonsatfiy FROM urunler WHERE ubarkod = 'abc' OR "
                        "obrk2 LIKE '%abc%' ORDER BY uid DESC")},
    };
    for (const Case &c : cases) {
        ASSERT_FALSE(server::parseLookupCommand(c.sql.toUtf8()).has_value()) << c.name;
        const Result plain = runDirect(s_db, c.sql);
        ASSERT_TRUE(plain.error.isEmpty()) << c.name;
        EXPECT_EQ(plain, fromReply(s_client->query(c.sql))) << c.name;
    }
}

// The server must really answer the lookup from the search index: with one
// row's index entry removed on purpose, the served lookup misses that row
// while the plain statement (and any text not of the lookup's exact shape,
// and a barcode too short to be served from the index) still finds it.
// Writes row 5 of a PostgreSQL catalogue again while etikon_obrk2_grams
// gives no grams; the function's own text must follow.
const QByteArray kPgRowWithoutGrams =
    "CREATE OR REPLACE FUNCTION etikon_obrk2_grams(text) RETURNS tsvector LANGUAGE sql IMMUTABLE "
    "AS $$SELECT ''::tsvector$$; WITH d AS (DELETE FROM urunler WHERE uid = 5 RETURNING *) "
    "INSERT INTO urunler SELECT * FROM d; ";

class DifferentialIndexUse : public ::testing::TestWithParam<Backend>
{
};

INSTANTIATE_TEST_SUITE_P(Backends,
                         DifferentialIndexUse,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         BackendParamName());

TEST_P(DifferentialIndexUse, TheServerAnswersTheLookupFromTheIndex)
{
    SKIP_WITHOUT_POSTGRES(GetParam());
    const QString further = QStringLiteral("iz 8691234567890 iz");
    QList<Product> products;
    for (int i = 1; i <= 6; ++i)
        products.append({QStringLiteral("869000000000%1").arg(i), QStringLiteral("Ürün %1").arg(i),
                         QStringLiteral("1.5"),
                         i == 3 || i == 5 ? std::optional(further) : std::nullopt});
    ServedCatalogue served;
    std::unique_ptr<BackendCatalogue> catalogue;
    std::unique_ptr<PlainStatements> plain;
    try {
        catalogue = std::make_unique<BackendCatalogue>(GetParam(), served.server().dir(), products);
        // SQLite keeps the search index in urunler_obrk2, by uid (packed with
        // the gram); PostgreSQL's lexeme index is its own, so row 5 is written
        // again while the index's function gives no grams, and the function
        // is put back: the index then lacks that row's grams.
        catalogue->exec(
            GetParam() == Backend::Sqlite
                ? QStringLiteral("DELETE FROM urunler_obrk2 WHERE %1 = 5")
                      .arg(QLatin1String(server::kSqliteEntryUidSql))
                : QString::fromUtf8(kPgRowWithoutGrams + server::pgLexemeFunctionSql()));
        plain = std::make_unique<PlainStatements>(*catalogue);
    } catch (const std::exception &e) {
        FAIL() << e.what();
    }
    QString error;
    ASSERT_TRUE(served.serve(catalogue->spec(), {}, &error)) << error;

    const QString lookup = remote::lookupCommandText(QStringLiteral("8691234567890"));
    const QStringList both = {QStringLiteral("8690000000003"), QStringLiteral("8690000000005")};
    struct Case
    {
        const char *name;
        QString sql;
        QStringList served;  // ubarkod of the rows the server must send
    };
    const Case cases[] = {
        {"the lookup, from the index", lookup, {QStringLiteral("8690000000003")}},
        {"comment appended, runs as it stands", lookup + QStringLiteral(" -- x"), both},
        {"two characters, scanned", remote::lookupCommandText(QStringLiteral("iz")), both},
        {"pattern differs, scanned",
         QStringLiteral(
             "Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '8691234567890' "
             "or obrk2 like '%1234567890%'"),
         both},
    };
    for (const Case &c : cases) {
        const Result reply = fromReply(served.client().query(c.sql));
        ASSERT_TRUE(reply.error.isEmpty()) << c.name << ": " << reply.error;
        QStringList barcodes;
        for (const QStringList &row : reply.rows)
            barcodes.append(row.value(0));
        EXPECT_EQ(c.served, barcodes) << c.name;
        EXPECT_EQ(plain->run(c.sql).rows.size(), 2) << c.name << ": the plain statement";
    }
}

TEST(DifferentialWithoutIndex, ScannedThenIndexedByTheToolServeTheSameRows)
{
    TestServer server;
    const QString path = QDir(server.dir()).filePath(QStringLiteral("old.db"));
    const QList<Product> products = makeProducts(kProductCount);
    // A catalogue as older versions made it: table and barcode index only.
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
        std::unique_ptr<sqlite3, int (*)(sqlite3 *)> guard(db, sqlite3_close);
        ASSERT_EQ(sqlite3_exec(db, server::kSqliteTableSql, nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE INDEX urunler_ubarkod ON urunler(ubarkod)", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        insertProducts(db, products);
        ASSERT_EQ(sqlite3_exec(db, kEdits, nullptr, nullptr, nullptr), SQLITE_OK);
        server::LookupRewriter rewriter(db);
        EXPECT_FALSE(rewriter.available());
        EXPECT_FALSE(server::hasSqliteSearchIndex(db));
    }

    const QStringList barcodes = makeBarcodes(products, 200);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> guard(db, sqlite3_close);
    const auto compareAll = [&](const char *stage, quint16 port) {
        RawClient client;
        QString error;
        ASSERT_TRUE(client.logIn(port, server.user(), server.password(), &error)) << error;
        int failures = 0;
        for (qsizetype i = 0; i < barcodes.size(); i += 2) {
            const QString sql = remote::lookupCommandText(barcodes[i]);
            const Result plain = runDirect(db, sql);
            const Result served = fromReply(client.query(sql));
            EXPECT_EQ(plain, served) << stage << ", barcode " << shown(barcodes[i]);
            if (!(plain == served) && ++failures > 20)
                FAIL() << "too many differences; stopping";
        }
    };

    QString error;
    ASSERT_TRUE(server.start(path, {}, &error)) << error;
    compareAll("scanned", server.port());
    server.stop();

    bool added = false;
    ASSERT_TRUE(server::ensureSqliteSearchIndex(db, &added, &error)) << error;
    EXPECT_TRUE(added);
    ASSERT_TRUE(server::ensureSqliteSearchIndex(db, &added, &error)) << error;
    EXPECT_FALSE(added) << "an index already there is left alone";
    server::LookupRewriter rewriter(db);
    EXPECT_TRUE(rewriter.available());

    ASSERT_TRUE(server.start(path, {}, &error)) << error;
    compareAll("indexed", server.port());
}

}  // namespace

namespace {

// The search index's entries, in key order, each with its type, its gram
// (unpacked from an integer, the bytes of a text in hex) and its uid.
QStringList gramRows(sqlite3 *db)
{
    QStringList rows;
    sqlite3_stmt *stmt = nullptr;
    const QByteArray sql =
        QByteArray(
            "SELECT typeof(entry), CASE typeof(entry) WHEN 'integer' THEN (entry >> 24) + "
            "8388608 ELSE hex(entry) END, ") +
        server::kSqliteEntryUidSql + " FROM urunler_obrk2";
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &stmt, nullptr) != SQLITE_OK)
        return {QString::fromUtf8(sqlite3_errmsg(db))};
    while (sqlite3_step(stmt) == SQLITE_ROW)
        rows.append(
            QStringLiteral("%1 %2 %3")
                .arg(
                    QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0))),
                    QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1))))
                .arg(sqlite3_column_int64(stmt, 2)));
    sqlite3_finalize(stmt);
    return rows;
}

// obrk2 values SQLite reads in its own way: bytes that are not UTF-8, a NUL.
// The fast build must leave them to the SQL of the triggers. Then rows whose
// uids lie either side of the range packed entries take.
void insertOddBytes(sqlite3 *db)
{
    const QByteArray values[] = {
        QByteArray("\x80\x41\xc3 12345678,9\xff\xfe 4567", 21),
        QByteArray("123\0 456789 0012", 16),
        QByteArray("\xc3\xa7\xc3 8690001234567", 20),
    };
    sqlite3_stmt *insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, server::kSqliteInsertSql, -1, &insert, nullptr), SQLITE_OK);
    for (const QByteArray &v : values) {
        sqlite3_bind_null(insert, 1);
        sqlite3_bind_text(insert, 2, "x", 1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, "", 0, SQLITE_STATIC);
        sqlite3_bind_null(insert, 4);
        sqlite3_bind_text(insert, 5, v.constData(), int(v.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    // uids either side of the packed entries' range.
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO urunler (uid, ubarkod, uad, obrk2) VALUES (16777216, 'y', "
                           "'', '7777777'), (16777215, 'z', '', '7777777'), (-2, 'w', '', "
                           "'12345678 abc')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
}

}  // namespace

// The server's writers (demo, import, the tool adding a missing index) build
// the gram table with a function of their own; every later write goes
// through the triggers' SQL. Both must give the same rows, or lookups would
// miss rows written one way and found the other.
TEST(SearchIndexBuild, TheFastBuildMakesWhatTheTriggersMake)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QList<Product> products = makeProducts(kProductCount);
    products[60].obrk2 = QStringLiteral("000123,,0045 ,7 12a3456 00000000 99999999x");
    products[61].obrk2 = QStringLiteral(",,, 12 ab ,");
    // 240 and 270 bytes: either side of the longest value the writers' own
    // gram function cuts.
    products[62].obrk2 =
        QStringLiteral("8690001234567 şŞ,AbC12 0000 ").repeated(8) + QStringLiteral("1234567");
    products[63].obrk2 = QStringLiteral("8690001234567 şŞ,AbC12 0000 ").repeated(9);
    const auto open = [&](const char *name) {
        sqlite3 *db = nullptr;
        EXPECT_EQ(sqlite3_open(dir.filePath(QLatin1String(name)).toUtf8().constData(), &db),
                  SQLITE_OK);
        return std::unique_ptr<sqlite3, int (*)(sqlite3 *)>(db, sqlite3_close);
    };
    auto byTriggers = open("triggers.db");
    QString error;
    ASSERT_TRUE(server::createSqliteSchema(byTriggers.get(), &error)) << error;
    insertProducts(byTriggers.get(), products);
    insertOddBytes(byTriggers.get());

    auto bulk = open("bulk.db");
    ASSERT_EQ(sqlite3_exec(bulk.get(), server::kSqliteTableSql, nullptr, nullptr, nullptr),
              SQLITE_OK);
    insertProducts(bulk.get(), products);
    insertOddBytes(bulk.get());
    ASSERT_TRUE(server::createSqliteIndexes(bulk.get(), &error)) << error;

    EXPECT_EQ(server::sqliteSearchLayout(byTriggers.get()), server::SqliteSearchLayout::Packed);
    EXPECT_EQ(server::sqliteSearchLayout(bulk.get()), server::SqliteSearchLayout::Packed);
    const QStringList expected = gramRows(byTriggers.get());
    EXPECT_GT(expected.size(), 1000);
    EXPECT_TRUE(expected.contains(QStringLiteral("integer 1230 61")))
        << "no integer entry for \"000123\" of row 61";
    // "7777777 16777216", a text: the uid is out of the packed range.
    EXPECT_TRUE(
        expected.contains(QStringLiteral("text 37373737373737203136373737323136 16777216")));
    EXPECT_TRUE(expected.contains(QStringLiteral("integer 7777777 16777215")));
    EXPECT_EQ(expected, gramRows(bulk.get()));
    // The function is the build's only: the catalogue works without it.
    EXPECT_EQ(sqlite3_exec(bulk.get(), "UPDATE urunler SET obrk2 = '8691112223334' WHERE uid = 5",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(bulk.get());
    EXPECT_NE(
        sqlite3_exec(bulk.get(), "SELECT etikon_entry('123', 1, 1)", nullptr, nullptr, nullptr),
        SQLITE_OK);
}

// A row whose uid is beyond the packed range, written by another connection
// after the lookups began, is found by the very next lookup: its grams are
// texts, which every lookup asks for (whether such a row exists is not known
// before the lookup's own read, so it cannot be left to a check beforehand).
TEST(SearchIndexBuild, AUidBeyondThePackedRangeWrittenLaterIsFound)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray path = dir.filePath(QStringLiteral("c.db")).toUtf8();
    const auto open = [&] {
        sqlite3 *db = nullptr;
        EXPECT_EQ(sqlite3_open(path.constData(), &db), SQLITE_OK);
        return std::unique_ptr<sqlite3, int (*)(sqlite3 *)>(db, sqlite3_close);
    };
    auto reader = open();
    QString error;
    ASSERT_TRUE(server::createSqliteSchema(reader.get(), &error)) << error;
    insertProducts(reader.get(), makeProducts(60));
    server::LookupRewriter rewriter(reader.get());
    const QString sql = remote::lookupCommandText(QStringLiteral("8697654321098"));
    const auto served = [&] {
        sqlite3_stmt *stmt = rewriter.prepare(sql.toUtf8());
        EXPECT_NE(stmt, nullptr);
        if (!stmt)
            return Result{};
        const Result r = sqliteRows(stmt);
        server::LookupRewriter::done(stmt);
        return r;
    };
    EXPECT_TRUE(served().rows.isEmpty());
    auto writer = open();
    ASSERT_EQ(sqlite3_exec(writer.get(),
                           "INSERT INTO urunler (uid, ubarkod, uad, obrk2) VALUES (16777216, "
                           "'x', 'Sonra', '8697654321098')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const Result after = served();
    EXPECT_EQ(after.rows.size(), 1);
    EXPECT_EQ(after, runSqlite(reader.get(), sql));
}

// Catalogues whose search index an earlier version made keep it, and are
// served from it with the plain statement's rows.
struct EarlierLayout
{
    const char *name;
    const char *indexSql;
    server::SqliteSearchLayout layout;
};

class SearchIndexLayouts : public ::testing::TestWithParam<EarlierLayout>
{
};

INSTANTIATE_TEST_SUITE_P(
    Earlier,
    SearchIndexLayouts,
    ::testing::Values(EarlierLayout{"positional", server::kSqlitePositionalIndexSql,
                                    server::SqliteSearchLayout::Positional},
                      EarlierLayout{"token", server::kSqliteTokenIndexSql,
                                    server::SqliteSearchLayout::Token}),
    [](const ::testing::TestParamInfo<EarlierLayout> &info) { return info.param.name; });

TEST_P(SearchIndexLayouts, TheLayoutOfEarlierCataloguesIsServed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QList<Product> products = makeProducts(kProductCount);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.filePath(QStringLiteral("v1.db")).toUtf8().constData(), &db),
              SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> guard(db, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(db, server::kSqliteTableSql, nullptr, nullptr, nullptr), SQLITE_OK);
    insertProducts(db, products);
    ASSERT_EQ(sqlite3_exec(db,
                           (QByteArray("CREATE INDEX urunler_ubarkod ON urunler(ubarkod);\n") +
                            GetParam().indexSql)
                               .constData(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_exec(db, kEdits, nullptr, nullptr, nullptr), SQLITE_OK);

    server::LookupRewriter rewriter(db);
    ASSERT_TRUE(rewriter.available());
    EXPECT_EQ(rewriter.layout(), GetParam().layout);
    bool added = true;
    QString error;
    ASSERT_TRUE(server::ensureSqliteSearchIndex(db, &added, &error)) << error;
    EXPECT_FALSE(added) << "the earlier index is kept";

    int served = 0;
    for (const QString &barcode : makeBarcodes(products, 300)) {
        const QString sql = remote::lookupCommandText(barcode);
        sqlite3_stmt *stmt = rewriter.prepare(sql.toUtf8());
        if (!stmt)
            continue;
        ++served;
        const Result indexed = sqliteRows(stmt);
        server::LookupRewriter::done(stmt);
        EXPECT_EQ(runSqlite(db, sql), indexed) << "barcode " << shown(barcode);
    }
    EXPECT_GT(served, 1000);
}
