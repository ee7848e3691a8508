// Statements against a real etikon-server on a SQLite catalogue: row order,
// column typing and exact currency, SQLite's error text, and the refusals
// (writes, several statements, ATTACH, PRAGMA, transactions, the time limit,
// results too large), each followed by a check that the catalogue is intact.
// One server serves the whole suite; cases are tables walked in a loop.

#include "RawClient.h"
#include "TestServer.h"

#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace etikon;
using namespace etikon::test;

namespace {

const QList<Product> kProducts = {
    {QStringLiteral("8690504012345"), QStringLiteral("Sütaş Yağlı Süt 1 L"), QStringLiteral("12.5"),
     std::nullopt},
    {QStringLiteral("8690000000017"), QStringLiteral("Çaykur Rize Çayı 500 g"),
     QStringLiteral("0.0001"), QStringLiteral("8690000000024 8690000000031")},
    {QStringLiteral("8690000000048"), QStringLiteral("İade kuponu"), QStringLiteral("-3.25"),
     std::nullopt},
    {QStringLiteral("8690000000055"), QStringLiteral("Şişe depozitosu"),
     QStringLiteral("922337203685477.5807"), std::nullopt},
    {QStringLiteral("8690000000062"), QString(), std::nullopt, std::nullopt},
};

// Extra tables for the typing rules: "CURRENCY" alone has NUMERIC affinity,
// so a REAL stays a REAL there.
const char *const kTypingTables =
    "CREATE TABLE typed (k INTEGER, cur CURRENCY, money MONEY, dec DECIMAL(10,2), i INT, "
    "r REAL, t TEXT, any_ BLOB);"
    "INSERT INTO typed VALUES (1, 0.1 + 0.2, 12, '7.5', 42, 2.5, 'metin', 9);"
    "INSERT INTO typed VALUES (2, 12.5, -1, '-0.01', -7, 0.1, '', 9.5);"
    "CREATE TABLE broken (k INTEGER, cur CURRENCY);"
    "INSERT INTO broken VALUES (1, '1.5'), (2, 'abc');";

class QueryTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_server = new TestServer;
        s_catalogue = QDir(s_server->dir()).filePath(QStringLiteral("catalogue.db"));
        writeSqliteCatalogue(s_catalogue, kProducts);
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(s_catalogue.toUtf8().constData(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, kTypingTables, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
        QString error;
        ASSERT_TRUE(s_server->start(
            s_catalogue, {QStringLiteral("--query-timeout-ms"), QStringLiteral("300")}, &error))
            << error;
        s_client = new RawClient;
        QString why;
        ASSERT_TRUE(s_client->logIn(s_server->port(), s_server->user(), s_server->password(), &why))
            << why;
    }
    static void TearDownTestSuite()
    {
        delete s_client;
        delete s_server;
    }

    // The rows of a result as lists of values, null as "<null>".
    static QList<QStringList> rowsOf(const std::optional<QJsonObject> &reply)
    {
        QList<QStringList> out;
        if (!reply)
            return out;
        for (const QJsonValue &row : reply->value(QStringLiteral("rows")).toArray()) {
            QStringList values;
            for (const QJsonValue &v : row.toArray())
                values.append(v.isNull() ? QStringLiteral("<null>") : v.toString());
            out.append(values);
        }
        return out;
    }

    static QStringList typesOf(const std::optional<QJsonObject> &reply)
    {
        QStringList out;
        if (reply)
            for (const QJsonValue &c : reply->value(QStringLiteral("columns")).toArray())
                out.append(c.toObject().value(QStringLiteral("type")).toString());
        return out;
    }

    // Every row of the product table as the server sends it.
    static QList<QStringList> catalogueContent()
    {
        return rowsOf(s_client->query(QStringLiteral("select * from urunler order by uid")));
    }

    static inline TestServer *s_server = nullptr;
    static inline RawClient *s_client = nullptr;
    static inline QString s_catalogue;
};

TEST_F(QueryTest, RowsComeInTheServersOrder)
{
    struct Case
    {
        const char *name;
        QString sql;
        int rowCount;
        QStringList barcodes;
    };
    const Case cases[] = {
        {"uid order",
         QStringLiteral("select ubarkod from urunler order by uid"),
         -1,
         {QStringLiteral("8690504012345"), QStringLiteral("8690000000017"),
          QStringLiteral("8690000000048"), QStringLiteral("8690000000055"),
          QStringLiteral("8690000000062")}},
        // The barcode index holds ubarkod: SQLite walks it, so rows come sorted.
        {"index order",
         QStringLiteral("select ubarkod from urunler"),
         -1,
         {QStringLiteral("8690000000017"), QStringLiteral("8690000000048"),
          QStringLiteral("8690000000055"), QStringLiteral("8690000000062"),
          QStringLiteral("8690504012345")}},
        {"descending",
         QStringLiteral("select ubarkod from urunler order by uid desc"),
         -1,
         {QStringLiteral("8690000000062"), QStringLiteral("8690000000055"),
          QStringLiteral("8690000000048"), QStringLiteral("8690000000017"),
          QStringLiteral("8690504012345")}},
        {"at most two",
         QStringLiteral("select ubarkod from urunler order by uid desc"),
         2,
         {QStringLiteral("8690000000062"), QStringLiteral("8690000000055")}},
        {"lookup by further barcode",
         QStringLiteral("Select ubarkod,uad,usonsatfiy from urunler where ubarkod = "
                        "'8690000000031' or obrk2 like '%8690000000031%'"),
         -1,
         {QStringLiteral("8690000000017")}},
        {"no match", QStringLiteral("select ubarkod from urunler where ubarkod = 'x'"), -1, {}},
    };
    for (const Case &c : cases) {
        const auto reply = s_client->query(c.sql, c.rowCount);
        ASSERT_EQ(replyType(reply), QStringLiteral("result")) << c.name << ": " << describe(reply);
        QStringList barcodes;
        for (const QStringList &row : rowsOf(reply))
            barcodes.append(row.at(0));
        EXPECT_EQ(barcodes, c.barcodes) << c.name;
        EXPECT_EQ(reply->value(QStringLiteral("recordCount")).toInt(), c.barcodes.size()) << c.name;
    }
}

TEST_F(QueryTest, ColumnsAreTypedAndCurrencyIsExact)
{
    struct Case
    {
        const char *name;
        QString sql;
        QStringList types;
        QList<QStringList> rows;
    };
    const Case cases[] = {
        {"the terminal's lookup",
         QStringLiteral("Select ubarkod,uad,usonsatfiy from urunler where ubarkod = "
                        "'8690504012345' or obrk2 like '%8690504012345%'"),
         {QStringLiteral("text"), QStringLiteral("text"), QStringLiteral("currency")},
         {{QStringLiteral("8690504012345"), QStringLiteral("Sütaş Yağlı Süt 1 L"),
           QStringLiteral("12.5000")}}},
        {"stored text amounts, exact",
         QStringLiteral("select uid, usonsatfiy, uad, obrk2 from urunler order by uid"),
         {QStringLiteral("integer"), QStringLiteral("currency"), QStringLiteral("text"),
          QStringLiteral("text")},
         {{QStringLiteral("1"), QStringLiteral("12.5000"), QStringLiteral("Sütaş Yağlı Süt 1 L"),
           QStringLiteral("<null>")},
          {QStringLiteral("2"), QStringLiteral("0.0001"), QStringLiteral("Çaykur Rize Çayı 500 g"),
           QStringLiteral("8690000000024 8690000000031")},
          {QStringLiteral("3"), QStringLiteral("-3.2500"), QStringLiteral("İade kuponu"),
           QStringLiteral("<null>")},
          {QStringLiteral("4"), QStringLiteral("922337203685477.5807"),
           QStringLiteral("Şişe depozitosu"), QStringLiteral("<null>")},
          // An empty name stays "", distinct from null.
          {QStringLiteral("5"), QStringLiteral("<null>"), QString(), QStringLiteral("<null>")}}},
        {"declared types, stored REAL and INTEGER amounts",
         QStringLiteral("select cur, money, dec, i, r, t from typed order by k"),
         {QStringLiteral("currency"), QStringLiteral("currency"), QStringLiteral("currency"),
          QStringLiteral("integer"), QStringLiteral("float"), QStringLiteral("text")},
         {{QStringLiteral("0.3000"), QStringLiteral("12.0000"), QStringLiteral("7.5000"),
           QStringLiteral("42"), QStringLiteral("2.5"), QStringLiteral("metin")},
          {QStringLiteral("12.5000"), QStringLiteral("-1.0000"), QStringLiteral("-0.0100"),
           QStringLiteral("-7"), QStringLiteral("0.1"), QString()}}},
        {"expressions take their values' storage class",
         QStringLiteral("select 1 + 1, 1.5 * 2, 'a' || 'b', null, usonsatfiy || '' from urunler "
                        "where uid = 1"),
         {QStringLiteral("integer"), QStringLiteral("float"), QStringLiteral("text"),
          QStringLiteral("text"), QStringLiteral("text")},
         {{QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("ab"), QStringLiteral("<null>"),
           QStringLiteral("12.5")}}},
        {"undeclared column mixing integers and reals is float",
         QStringLiteral("select any_ from typed order by k"),
         {QStringLiteral("float")},
         {{QStringLiteral("9")}, {QStringLiteral("9.5")}}},
        {"a currency column through a subquery stays currency",
         QStringLiteral("select p from (select usonsatfiy as p from urunler where uid = 3)"),
         {QStringLiteral("currency")},
         {{QStringLiteral("-3.2500")}}},
    };
    for (const Case &c : cases) {
        const auto reply = s_client->query(c.sql);
        ASSERT_EQ(replyType(reply), QStringLiteral("result")) << c.name << ": " << describe(reply);
        EXPECT_EQ(typesOf(reply), c.types) << c.name;
        EXPECT_EQ(rowsOf(reply), c.rows) << c.name;
        // Values are strings or null on the wire, never JSON numbers.
        for (const QJsonValue &row : reply->value(QStringLiteral("rows")).toArray())
            for (const QJsonValue &v : row.toArray())
                EXPECT_TRUE(v.isString() || v.isNull()) << c.name;
    }
}

TEST_F(QueryTest, ErrorsCarrySqliteTextAndKeepTheConnection)
{
    struct Case
    {
        const char *name;
        QString sql;
        QString code;
        QString message;  // contained in the reply's message
    };
    const Case cases[] = {
        {"unknown column", QStringLiteral("select nosuch from urunler"), protocol::errc::kSqlError,
         QStringLiteral("no such column: nosuch")},
        {"syntax", QStringLiteral("selec 1"), protocol::errc::kSqlError,
         QStringLiteral("near \"selec\": syntax error")},
        {"unknown table", QStringLiteral("select * from yok"), protocol::errc::kSqlError,
         QStringLiteral("no such table: yok")},
        {"a currency value that is not a number",
         QStringLiteral("select cur from broken order by k"), protocol::errc::kSqlError,
         QStringLiteral("column \"cur\", row 2: \"abc\" is not a currency")},
        {"only comments", QStringLiteral("-- nothing here"), protocol::errc::kStatementRefused,
         QStringLiteral("no statement")},
    };
    for (const Case &c : cases) {
        const auto reply = s_client->query(c.sql);
        EXPECT_EQ(errorCode(reply), c.code) << c.name << ": " << describe(reply);
        if (reply) {
            EXPECT_TRUE(reply->value(QStringLiteral("message")).toString().contains(c.message))
                << c.name << ": " << describe(reply);
        }
        EXPECT_TRUE(s_client->isConnected()) << c.name;
    }
    // A trailing comment or semicolon is one statement still.
    EXPECT_EQ(rowsOf(s_client->query(QStringLiteral("select 7; -- done\n /* end */"))),
              QList<QStringList>{{QStringLiteral("7")}});
}

TEST_F(QueryTest, RefusedStatementsLeaveTheCatalogueIntact)
{
    struct Case
    {
        const char *name;
        QString sql;
        QString code;
    };
    const QString refused = protocol::errc::kStatementRefused;
    const QString attachPath = QDir(s_server->dir()).filePath(QStringLiteral("other.db"));
    const Case cases[] = {
        {"update", QStringLiteral("update urunler set usonsatfiy = '0'"), refused},
        {"delete", QStringLiteral("delete from urunler"), refused},
        {"insert", QStringLiteral("insert into urunler (ubarkod) values ('1')"), refused},
        {"drop", QStringLiteral("drop table urunler"), refused},
        {"create", QStringLiteral("create table x (a)"), refused},
        {"temp table", QStringLiteral("create temp table x (a)"), refused},
        {"two statements", QStringLiteral("select 1; delete from urunler"), refused},
        {"two reads", QStringLiteral("select 1; select 2"), refused},
        {"attach", QStringLiteral("attach database '%1' as other").arg(attachPath), refused},
        {"pragma write", QStringLiteral("pragma user_version = 5"), refused},
        {"pragma read", QStringLiteral("pragma table_info(urunler)"), refused},
        {"begin", QStringLiteral("begin"), refused},
        {"vacuum into", QStringLiteral("vacuum into '%1'").arg(attachPath), refused},
        {"outruns the time limit",
         QStringLiteral("with recursive c(x) as (select 1 union all select x + 1 from c) "
                        "select count(*) from c"),
         protocol::errc::kTimeout},
    };
    const QList<QStringList> before = catalogueContent();
    ASSERT_EQ(before.size(), kProducts.size());
    for (const Case &c : cases) {
        const auto reply = s_client->query(c.sql);
        EXPECT_EQ(errorCode(reply), c.code) << c.name << ": " << describe(reply);
        EXPECT_TRUE(s_client->isConnected()) << c.name;
        EXPECT_EQ(catalogueContent(), before) << c.name << ": the catalogue changed";
    }
    EXPECT_FALSE(QFile::exists(attachPath));
    EXPECT_TRUE(s_server->isRunning());
}

TEST(QueryLimits, ResultTooLargeIsAnErrorNotADroppedConnection)
{
    TestServer server;
    const QString catalogue = QDir(server.dir()).filePath(QStringLiteral("c.db"));
    writeSqliteCatalogue(catalogue, kProducts);
    QString error;
    ASSERT_TRUE(server.start(
        catalogue, {QStringLiteral("--max-frame-bytes"), QStringLiteral("65536")}, &error))
        << error;
    RawClient client;
    QString why;
    ASSERT_TRUE(client.logIn(server.port(), server.user(), server.password(), &why)) << why;
    const QString big = QStringLiteral(
        "with recursive c(x) as (select 1 union all select x + 1 from c limit 20000) "
        "select x, 'Sütaş Yağlı Süt 1 L' from c");
    const auto reply = client.query(big);
    EXPECT_EQ(errorCode(reply), protocol::errc::kResultTooLarge) << describe(reply);
    // The same statement with few rows fits.
    EXPECT_EQ(replyType(client.query(big, 10)), QStringLiteral("result"));
    EXPECT_TRUE(client.isConnected());
}

}  // namespace

namespace {

TEST(QueryLimits, ClientThatStopsReadingIsDroppedAndOthersAreServed)
{
    TestServer server;
    const QString catalogue = QDir(server.dir()).filePath(QStringLiteral("c.db"));
    writeSqliteCatalogue(catalogue, kProducts);
    QString error;
    // 64 KiB frames: the server keeps at most 128 KiB of unsent replies.
    ASSERT_TRUE(server.start(
        catalogue, {QStringLiteral("--max-frame-bytes"), QStringLiteral("65536")}, &error))
        << error;
    RawClient greedy;
    QString why;
    ASSERT_TRUE(greedy.logIn(server.port(), server.user(), server.password(), &why)) << why;
    // Each answer is about 27 KB; 1000 of them (27 MB) outgrow every socket
    // buffer on the way while this client reads nothing.
    const QString sql = QStringLiteral(
        "with recursive c(x) as (select 1 union all select x + 1 from c limit 800) "
        "select x, 'Sütaş Yağlı Süt 1 L' from c");
    QByteArray batch;
    for (int i = 0; i < 1000; ++i)
        batch += protocol::encodeFrame(greedy.lookupCall(sql).toJson());
    ASSERT_TRUE(greedy.sendRaw(batch));
    EXPECT_TRUE(server.waitForLog(
        QRegularExpression(QStringLiteral("dropped: \\d+ bytes of replies")), 30000))
        << server.log();
    RawClient other;
    ASSERT_TRUE(other.logIn(server.port(), server.user(), server.password(), &why)) << why;
    EXPECT_EQ(replyType(other.query(sql, 5)), QStringLiteral("result"));
    EXPECT_TRUE(greedy.waitForClosed(30000));
}

}  // namespace
