// Statements against a real etikon-server on each catalogue backend, SQLite
// and PostgreSQL (GoogleTest parameters; the PostgreSQL instances are
// skipped when ETIKON_TEST_PG is not set): row order, column typing and
// exact currency, the backend's own error text, and the refusals (writes,
// several statements, transaction control, each backend's own dangerous
// statements, the time limit, results too large), each followed by a check
// that the catalogue is intact. One server per backend serves the suite;
// cases are tables walked in a loop, and a case that holds for one backend
// only says which.

#include "Backends.h"
#include "RawClient.h"
#include "ServedCatalogue.h"
#include "TestData.h"
#include "TestServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

using namespace etikon;
using namespace etikon::test;

namespace {

// Extra tables for the typing rules. SQLite: "CURRENCY" alone has NUMERIC
// affinity, so a REAL stays a REAL there.
const char *const kSqliteTypingTables =
    "CREATE TABLE typed (k INTEGER, cur CURRENCY, money MONEY, dec DECIMAL(10,2), i INT, "
    "r REAL, t TEXT, any_ BLOB);"
    "INSERT INTO typed VALUES (1, 0.1 + 0.2, 12, '7.5', 42, 2.5, 'metin', 9);"
    "INSERT INTO typed VALUES (2, 12.5, -1, '-0.01', -7, 0.1, '', 9.5);"
    "CREATE TABLE broken (k INTEGER, cur CURRENCY);"
    "INSERT INTO broken VALUES (1, '1.5'), (2, 'abc');";
// PostgreSQL: the column's type decides; a numeric with more than four
// decimals is rounded like Currency::parse rounds.
const char *const kPostgresTypingTables =
    "CREATE TABLE typed (k int, cur numeric, dec numeric(10,2), i int, big bigint, small "
    "smallint, r float8, f4 real, t text, b boolean, d date);"
    "INSERT INTO typed VALUES (1, 0.3, 7.5, 42, 9007199254740993, -3, 2.5, 0.1, 'metin', true, "
    "'2024-02-29');"
    "INSERT INTO typed VALUES (2, 12.34565, -0.01, -7, -1, 0, 0.1, 1e20, '', false, null);"
    "CREATE TABLE broken (k int, cur numeric);"
    "INSERT INTO broken VALUES (1, 1.5), (2, 'NaN');";

// The rows of a result as lists of values, null as "<null>".
QList<QStringList> rowsOf(const std::optional<QJsonObject> &reply)
{
    // Without a reply the result is an empty list, the same as for a reply with no rows. A test
    // that needs to tell the two apart checks replyType or the number of rows first.
    QList<QStringList> out;
    if (!reply)
        return out;
    for (const QJsonValue &row : reply->value(QStringLiteral("rows")).toArray()) {
        // toString() gives an empty string for a JSON value that is not a string, so a number on
        // the wire would show up here as "". The typing test therefore looks at the raw JSON
        // values as well. Null gets its own marker because "" is a legitimate stored text.
        QStringList values;
        for (const QJsonValue &v : row.toArray())
            values.append(v.isNull() ? QStringLiteral("<null>") : v.toString());
        out.append(values);
    }
    return out;
}

// The "type" of each described column, in column order. It reads the column description and not
// the rows, so it gives types for a result without rows too; a missing reply gives an empty list.
QStringList typesOf(const std::optional<QJsonObject> &reply)
{
    QStringList out;
    if (reply)
        for (const QJsonValue &c : reply->value(QStringLiteral("columns")).toArray())
            out.append(c.toObject().value(QStringLiteral("type")).toString());
    return out;
}

// True when a case applies to the backend under test.
bool appliesTo(std::optional<Backend> only, Backend backend)
{
    // An unset backend, written {} in the case tables, means the case holds for both.
    return !only || *only == backend;
}

// Fixture whose tests share one served catalogue and one logged-in client per backend. Since
// nothing is reset between tests, a test must leave the catalogue unchanged and the connection
// usable for those that follow. The 300 ms time limit set at the start applies to every statement
// sent through this fixture, not just to the timeout cases.
class QueryTest : public ::testing::TestWithParam<Backend>
{
protected:
    void SetUp() override
    {
        // Comes before the map lookup, so a run without PostgreSQL does not try to start a server
        // for it.
        SKIP_WITHOUT_POSTGRES(GetParam());
        // One server per backend on its catalogue with the typing tables,
        // and a client logged in to it.
        std::unique_ptr<ServedCatalogue> &slot = s_servers[GetParam()];
        // The new server is built in a local pointer and moved into the map as the last step. If
        // the start or the extra tables fail, the slot stays null, the half-prepared server is
        // destroyed on return, and the next test tries again instead of using it.
        if (!slot) {
            auto made = std::make_unique<ServedCatalogue>();
            QString error;
            // The limit is short so that the two statements that outrun it end quickly.
            // ASSERT_TRUE returns from SetUp, and GoogleTest then does not run the test body,
            // which would otherwise use a null m_server.
            ASSERT_TRUE(made->start(GetParam(), kProducts,
                                    {QStringLiteral("--query-timeout-ms"), QStringLiteral("300")},
                                    &error))
                << error;
            // The tables are made through the catalogue's own exec, not through the client,
            // because the server refuses create and insert from a client. FAIL reports the
            // backend's text and leaves SetUp before the slot is filled.
            try {
                made->catalogue().exec(QString::fromUtf8(
                    GetParam() == Backend::Sqlite ? kSqliteTypingTables : kPostgresTypingTables));
            } catch (const std::exception &e) {
                FAIL() << e.what();
            }
            slot = std::move(made);
        }
        // GoogleTest makes a new fixture object for each test, so the pointer is set again each
        // time, also when the server was already there.
        m_server = slot.get();
    }
    // Both backends' instances belong to one suite, so a server started for the first stays up
    // until the last test of the suite is done. Clearing here destroys the servers before the
    // program's static objects are torn down.
    static void TearDownTestSuite() { s_servers.clear(); }

    Backend backend() const { return GetParam(); }
    RawClient &client() { return m_server->client(); }
    TestServer &server() { return m_server->server(); }

    // Every row of the product table as the server sends it.
    QList<QStringList> catalogueContent()
    {
        // All columns are selected, so a change to any of them shows, and the fixed order makes
        // two snapshots comparable with ==. The read goes through the client under test, so it
        // also shows that the connection still answers.
        return rowsOf(client().query(QStringLiteral("select * from urunler order by uid")));
    }

private:
    // Not owned: it points into s_servers, whose entries last until TearDownTestSuite.
    ServedCatalogue *m_server = nullptr;
    // Static because the servers must outlive the single fixture objects; keyed by backend so that
    // the two do not replace each other.
    static inline std::map<Backend, std::unique_ptr<ServedCatalogue>> s_servers;
};

INSTANTIATE_TEST_SUITE_P(Backends,
                         QueryTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         BackendParamName());

// Compares whole lists, so a right set of rows in a wrong order fails. The cases also cover the
// row limit at no limit, none, fewer than the table holds and exactly as many.
TEST_P(QueryTest, RowsComeInTheServersOrder)
{
    struct Case
    {
        const char *name;
        std::optional<Backend> only;
        QString sql;
        // Passed to query as the row limit: -1 for no limit, 0 for the column description without
        // rows.
        int rowCount;
        // Expected values of the first column, in the order they must arrive.
        QStringList barcodes;
    };
    // The product with uid 1 has the highest barcode, so uid order and barcode order differ.
    // Without that, the index order case could not be told from the uid order case.
    const QStringList uidOrder = {QStringLiteral("8690504012345"), QStringLiteral("8690000000017"),
                                  QStringLiteral("8690000000048"), QStringLiteral("8690000000055"),
                                  QStringLiteral("8690000000062")};
    // In the further barcode case 8690000000031 is no product's ubarkod. It is the second entry of
    // uid 2's obrk2, "8690000000024 8690000000031", so the like finds it and the answer carries
    // that product's own barcode, 8690000000017.
    const Case cases[] = {
        {"uid order", {}, QStringLiteral("select ubarkod from urunler order by uid"), -1, uidOrder},
        // The barcode index holds ubarkod: SQLite walks it, so rows come sorted.
        {"index order",
         Backend::Sqlite,
         QStringLiteral("select ubarkod from urunler"),
         -1,
         {QStringLiteral("8690000000017"), QStringLiteral("8690000000048"),
          QStringLiteral("8690000000055"), QStringLiteral("8690000000062"),
          QStringLiteral("8690504012345")}},
        // PostgreSQL reads the small table from its heap, in insertion order.
        {"heap order", Backend::Postgres, QStringLiteral("select ubarkod from urunler"), -1,
         uidOrder},
        {"descending",
         {},
         QStringLiteral("select ubarkod from urunler order by uid desc"),
         -1,
         {QStringLiteral("8690000000062"), QStringLiteral("8690000000055"),
          QStringLiteral("8690000000048"), QStringLiteral("8690000000017"),
          QStringLiteral("8690504012345")}},
        {"at most two",
         {},
         QStringLiteral("select ubarkod from urunler order by uid desc"),
         2,
         {QStringLiteral("8690000000062"), QStringLiteral("8690000000055")}},
        {"exactly as many as asked for",
         {},
         QStringLiteral("select ubarkod from urunler order by uid"),
         5,
         uidOrder},
        {"columns only", {}, QStringLiteral("select ubarkod from urunler"), 0, {}},
        {"lookup by further barcode",
         {},
         QStringLiteral("Select ubarkod,uad,usonsatfiy from urunler where ubarkod = "
                        "'8690000000031' or obrk2 like '%8690000000031%'"),
         -1,
         {QStringLiteral("8690000000017")}},
        {"no match", {}, QStringLiteral("select ubarkod from urunler where ubarkod = 'x'"), -1, {}},
    };
    for (const Case &c : cases) {
        if (!appliesTo(c.only, backend()))
            continue;
        const auto reply = client().query(c.sql, c.rowCount);
        // Fatal, because the checks below dereference the reply.
        ASSERT_EQ(replyType(reply), QStringLiteral("result")) << c.name << ": " << describe(reply);
        // The lookup case selects three columns, the others one; the barcode comes first in each,
        // so column 0 is enough.
        QStringList barcodes;
        for (const QStringList &row : rowsOf(reply))
            barcodes.append(row.at(0));
        EXPECT_EQ(barcodes, c.barcodes) << c.name;
        // recordCount counts the rows sent, not the rows that match: with a limit of 2 on five
        // products it must be 2, and with a limit of 0 it must be 0.
        EXPECT_EQ(reply->value(QStringLiteral("recordCount")).toInt(), c.barcodes.size()) << c.name;
        EXPECT_FALSE(typesOf(reply).isEmpty()) << c.name << ": the columns are always described";
    }
    // A limited read leaves the next statement on the same connection intact.
    EXPECT_EQ(rowsOf(client().query(QStringLiteral("select count(*) from urunler"))),
              QList<QStringList>{{QStringLiteral("5")}});
}

// Checks the type the server reports for a column together with the text it sends for the values.
// The two belong together: a currency is written with four decimals, so 12.5 arrives as "12.5000",
// while a float arrives in its short form, "2.5".
TEST_P(QueryTest, ColumnsAreTypedAndCurrencyIsExact)
{
    struct Case
    {
        const char *name;
        std::optional<Backend> only;
        QString sql;
        // One entry per selected column, in the order of the select list.
        QStringList types;
        QList<QStringList> rows;
    };
    const QString text = QStringLiteral("text");
    const QString integer = QStringLiteral("integer");
    const QString currency = QStringLiteral("currency");
    const QString floating = QStringLiteral("float");
    // Must stay the same text that rowsOf puts in place of a null.
    const QString null = QStringLiteral("<null>");
    // Several values are picked to show a detour through double. 922337203685477.5807 is the
    // largest 64-bit integer divided by 10000 and has 19 digits, more than a double keeps.
    // 9007199254740993 is 2^53 + 1, which a double cannot hold. In SQLite, 0.1 + 0.2 is stored as
    // slightly more than 0.3 and must still come out as "0.3000". In any_ the first row holds the
    // integer 9 and the second 9.5, so the first value alone must not decide the type.
    const Case cases[] = {
        {"the terminal's lookup",
         {},
         QStringLiteral("Select ubarkod,uad,usonsatfiy from urunler where ubarkod = "
                        "'8690504012345' or obrk2 like '%8690504012345%'"),
         {text, text, currency},
         {{QStringLiteral("8690504012345"), QStringLiteral("Sütaş Yağlı Süt 1 L"),
           QStringLiteral("12.5000")}}},
        {"stored amounts, exact",
         {},
         QStringLiteral("select uid, usonsatfiy, uad, obrk2 from urunler order by uid"),
         {integer, currency, text, text},
         {{QStringLiteral("1"), QStringLiteral("12.5000"), QStringLiteral("Sütaş Yağlı Süt 1 L"),
           null},
          {QStringLiteral("2"), QStringLiteral("0.0001"), QStringLiteral("Çaykur Rize Çayı 500 g"),
           QStringLiteral("8690000000024 8690000000031")},
          {QStringLiteral("3"), QStringLiteral("-3.2500"), QStringLiteral("İade kuponu"), null},
          {QStringLiteral("4"), QStringLiteral("922337203685477.5807"),
           QStringLiteral("Şişe depozitosu"), null},
          // An empty name stays "", distinct from null.
          {QStringLiteral("5"), null, QString(), null}}},
        {"declared types, stored REAL and INTEGER amounts",
         Backend::Sqlite,
         QStringLiteral("select cur, money, dec, i, r, t from typed order by k"),
         {currency, currency, currency, integer, floating, text},
         {{QStringLiteral("0.3000"), QStringLiteral("12.0000"), QStringLiteral("7.5000"),
           QStringLiteral("42"), QStringLiteral("2.5"), QStringLiteral("metin")},
          {QStringLiteral("12.5000"), QStringLiteral("-1.0000"), QStringLiteral("-0.0100"),
           QStringLiteral("-7"), QStringLiteral("0.1"), QString()}}},
        {"column types: numeric, integers, floats, text forms",
         Backend::Postgres,
         QStringLiteral("select cur, dec, i, big, small, r, f4, t, b, d from typed order by k"),
         {currency, currency, integer, integer, integer, floating, floating, text, text, text},
         {{QStringLiteral("0.3000"), QStringLiteral("7.5000"), QStringLiteral("42"),
           QStringLiteral("9007199254740993"), QStringLiteral("-3"), QStringLiteral("2.5"),
           QStringLiteral("0.1"), QStringLiteral("metin"), QStringLiteral("t"),
           QStringLiteral("2024-02-29")},
          // 12.34565 has five decimals: rounded half away from zero.
          {QStringLiteral("12.3457"), QStringLiteral("-0.0100"), QStringLiteral("-7"),
           QStringLiteral("-1"), QStringLiteral("0"), QStringLiteral("0.1"),
           QStringLiteral("1e+20"), QString(), QStringLiteral("f"), null}}},
        {"expressions take their values' storage class",
         Backend::Sqlite,
         QStringLiteral("select 1 + 1, 1.5 * 2, 'a' || 'b', null, usonsatfiy || '' from urunler "
                        "where uid = 1"),
         {integer, floating, text, text, text},
         {{QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("ab"), null,
           QStringLiteral("12.5")}}},
        {"expressions take their result type",
         Backend::Postgres,
         QStringLiteral("select 1 + 1, 1.5 * 2, 'a' || 'b', null, usonsatfiy || '', 2.5::float8 "
                        "* 2 from urunler where uid = 1"),
         {integer, currency, text, text, text, floating},
         {{QStringLiteral("2"), QStringLiteral("3.0000"), QStringLiteral("ab"), null,
           QStringLiteral("12.5000"), QStringLiteral("5")}}},
        {"undeclared column mixing integers and reals is float",
         Backend::Sqlite,
         QStringLiteral("select any_ from typed order by k"),
         {floating},
         {{QStringLiteral("9")}, {QStringLiteral("9.5")}}},
        {"a currency column through a subquery stays currency",
         {},
         QStringLiteral("select p from (select usonsatfiy as p from urunler where uid = 3) s"),
         {currency},
         {{QStringLiteral("-3.2500")}}},
    };
    for (const Case &c : cases) {
        if (!appliesTo(c.only, backend()))
            continue;
        const auto reply = client().query(c.sql);
        ASSERT_EQ(replyType(reply), QStringLiteral("result")) << c.name << ": " << describe(reply);
        // Checked before the rows, so that when both are wrong the report begins with the type,
        // which governs how the values are written.
        EXPECT_EQ(typesOf(reply), c.types) << c.name;
        EXPECT_EQ(rowsOf(reply), c.rows) << c.name;
        // Values are strings or null on the wire, never JSON numbers.
        for (const QJsonValue &row : reply->value(QStringLiteral("rows")).toArray())
            for (const QJsonValue &v : row.toArray())
                EXPECT_TRUE(v.isString() || v.isNull()) << c.name;
    }
}

// An error answers one statement and does not end the session: the cases run one after another on
// the same client, and the connection is checked after each.
TEST_P(QueryTest, ErrorsCarryTheBackendsTextAndKeepTheConnection)
{
    struct Case
    {
        const char *name;
        // Most cases come in pairs with the same name, since the two backends word the same
        // mistake differently.
        std::optional<Backend> only;
        QString sql;
        QString code;
        QString message;  // contained in the reply's message
    };
    const QString sqlError = protocol::errc::kSqlError;
    // In the broken table row 1 holds a valid 1.5 and row 2 does not, so the conversion fails
    // after a good row. The whole reply must then be an error rather than a partial result, and
    // the row in the message is counted from 1 in result order. For PostgreSQL the bad value is
    // NaN, which a numeric column accepts but a currency cannot represent.
    const Case cases[] = {
        {"unknown column", Backend::Sqlite, QStringLiteral("select nosuch from urunler"), sqlError,
         QStringLiteral("no such column: nosuch")},
        {"unknown column", Backend::Postgres, QStringLiteral("select nosuch from urunler"),
         sqlError, QStringLiteral("column \"nosuch\" does not exist")},
        {"syntax", Backend::Sqlite, QStringLiteral("selec 1"), sqlError,
         QStringLiteral("near \"selec\": syntax error")},
        {"syntax", Backend::Postgres, QStringLiteral("selec 1"), sqlError,
         QStringLiteral("syntax error at or near \"selec\"")},
        {"unknown table", Backend::Sqlite, QStringLiteral("select * from yok"), sqlError,
         QStringLiteral("no such table: yok")},
        {"unknown table", Backend::Postgres, QStringLiteral("select * from yok"), sqlError,
         QStringLiteral("relation \"yok\" does not exist")},
        {"a currency value that is not a number", Backend::Sqlite,
         QStringLiteral("select cur from broken order by k"), sqlError,
         QStringLiteral("column \"cur\", row 2: \"abc\" is not a currency")},
        {"a currency value that is not a number", Backend::Postgres,
         QStringLiteral("select cur from broken order by k"), sqlError,
         QStringLiteral("column \"cur\", row 2: \"NaN\" is not a currency")},
        // Server-side files stay out of reach: the function is not one a
        // read may call (and the role is not a superuser either).
        {"server-side file", Backend::Postgres, QStringLiteral("select pg_read_file('PG_VERSION')"),
         protocol::errc::kStatementRefused, QStringLiteral("pg_read_file(text) is not allowed")},
        {"only comments",
         {},
         QStringLiteral("-- nothing here"),
         protocol::errc::kStatementRefused,
         QStringLiteral("no statement")},
    };
    for (const Case &c : cases) {
        if (!appliesTo(c.only, backend()))
            continue;
        const auto reply = client().query(c.sql);
        // Not fatal, so the remaining cases still run after a mismatch; this is why the message is
        // read only when there is a reply.
        EXPECT_EQ(errorCode(reply), c.code) << c.name << ": " << describe(reply);
        if (reply) {
            // A substring is compared, which leaves the server free to put more text around the
            // backend's own.
            EXPECT_TRUE(reply->value(QStringLiteral("message")).toString().contains(c.message))
                << c.name << ": " << describe(reply);
        }
        EXPECT_TRUE(client().isConnected()) << c.name;
    }
    // A trailing comment or semicolon is one statement still.
    EXPECT_EQ(rowsOf(client().query(QStringLiteral("select 7; -- done\n /* end */"))),
              QList<QStringList>{{QStringLiteral("7")}});
}

// Sends statements that must not run, or not run to the end, and compares the full product table
// after each one. Checking inside the loop, not once at the end, ties a change to the statement
// that caused it.
TEST_P(QueryTest, RefusedStatementsLeaveTheCatalogueIntact)
{
    struct Case
    {
        const char *name;
        std::optional<Backend> only;
        QString sql;
        QString code;
    };
    const QString refused = protocol::errc::kStatementRefused;
    // Named by both attach and vacuum into, which would create this file if they ran. It lies in
    // the server's own directory, and its absence is checked after the loop.
    const QString attachPath = QDir(server().dir()).filePath(QStringLiteral("other.db"));
    const Case cases[] = {
        {"update", {}, QStringLiteral("update urunler set usonsatfiy = '0'"), refused},
        {"delete", {}, QStringLiteral("delete from urunler"), refused},
        {"insert",
         {},
         QStringLiteral("insert into urunler (uid, ubarkod) values (9, '1')"),
         refused},
        {"drop", {}, QStringLiteral("drop table urunler"), refused},
        {"create", {}, QStringLiteral("create table x (a int)"), refused},
        {"temp table", {}, QStringLiteral("create temp table x (a int)"), refused},
        {"two statements", {}, QStringLiteral("select 1; delete from urunler"), refused},
        {"two reads", {}, QStringLiteral("select 1; select 2"), refused},
        {"begin", {}, QStringLiteral("begin"), refused},
        {"attach", Backend::Sqlite, QStringLiteral("attach database '%1' as other").arg(attachPath),
         refused},
        {"pragma write", Backend::Sqlite, QStringLiteral("pragma user_version = 5"), refused},
        {"pragma read", Backend::Sqlite, QStringLiteral("pragma table_info(urunler)"), refused},
        {"vacuum into", Backend::Sqlite, QStringLiteral("vacuum into '%1'").arg(attachPath),
         refused},
        {"commit", Backend::Postgres, QStringLiteral("commit"), refused},
        {"savepoint", Backend::Postgres, QStringLiteral("savepoint s"), refused},
        {"truncate", Backend::Postgres, QStringLiteral("truncate urunler"), refused},
        {"vacuum", Backend::Postgres, QStringLiteral("vacuum urunler"), refused},
        {"copy out", Backend::Postgres, QStringLiteral("copy urunler to stdout"), refused},
        {"copy in", Backend::Postgres, QStringLiteral("copy urunler from stdin"), refused},
        {"a write hidden in a CTE", Backend::Postgres,
         QStringLiteral("with d as (delete from urunler returning *) select count(*) from d"),
         refused},
        {"outruns the time limit", Backend::Sqlite,
         QStringLiteral("with recursive c(x) as (select 1 union all select x + 1 from c) "
                        "select count(*) from c"),
         protocol::errc::kTimeout},
        {"outruns the time limit", Backend::Postgres,
         QStringLiteral("select count(*) from generate_series(1, 100000) a, generate_series(1, "
                        "100000) b"),
         protocol::errc::kTimeout},
    };
    const QList<QStringList> before = catalogueContent();
    // Guards the comparison in the loop. A failed read gives an empty list, so two failed reads
    // would compare equal and look like an unchanged catalogue.
    ASSERT_EQ(before.size(), kProducts.size());
    for (const Case &c : cases) {
        if (!appliesTo(c.only, backend()))
            continue;
        const auto reply = client().query(c.sql);
        EXPECT_EQ(errorCode(reply), c.code) << c.name << ": " << describe(reply);
        EXPECT_TRUE(client().isConnected()) << c.name;
        EXPECT_EQ(catalogueContent(), before) << c.name << ": the catalogue changed";
    }
    EXPECT_FALSE(QFile::exists(attachPath));
    EXPECT_TRUE(server().isRunning());
}

// No shared server here: the frame limit is set when a server starts, and the small one used below
// would also apply to the other tests if they shared it.
class BackendLimits : public ::testing::TestWithParam<Backend>
{
};

INSTANTIATE_TEST_SUITE_P(Backends,
                         BackendLimits,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         BackendParamName());

// An answer that does not fit in a frame must be replaced by an error that does, on a connection
// that stays usable. The follow-up queries on the same client prove the second half.
TEST_P(BackendLimits, ResultTooLargeIsAnErrorNotADroppedConnection)
{
    SKIP_WITHOUT_POSTGRES(GetParam());
    ServedCatalogue served;
    QString error;
    ASSERT_TRUE(served.start(GetParam(), kProducts,
                             {QStringLiteral("--max-frame-bytes"), QStringLiteral("65536")},
                             &error))
        << error;
    RawClient &client = served.client();
    // The product name takes 24 bytes in UTF-8, so the names in 20000 rows alone come to 480,000
    // bytes, about seven times the 65536 allowed; ten rows stay far below it. The SQLite form
    // needs its limit, or the recursion would not end.
    const QString big =
        GetParam() == Backend::Sqlite
            ? QStringLiteral(
                  "with recursive c(x) as (select 1 union all select x + 1 from c limit 20000) "
                  "select x, 'Sütaş Yağlı Süt 1 L' from c")
            : QStringLiteral("select x, 'Sütaş Yağlı Süt 1 L' from generate_series(1, 20000) x");
    const auto reply = client.query(big);
    EXPECT_EQ(errorCode(reply), protocol::errc::kResultTooLarge) << describe(reply);
    // The same statement with few rows fits, and the catalogue still serves.
    const auto few = client.query(big, 10);
    EXPECT_EQ(replyType(few), QStringLiteral("result")) << describe(few);
    EXPECT_EQ(rowsOf(few).size(), 10);
    EXPECT_EQ(rowsOf(client.query(QStringLiteral("select count(*) from urunler"))),
              QList<QStringList>{{QStringLiteral("5")}});
    EXPECT_TRUE(client.isConnected());
}

}  // namespace

namespace {

// A client that sends calls and takes no answers must not make the server pile up replies without
// bound, nor keep it from serving others. The order matters: the flood first, then the drop seen
// in the log, then a second client, and the first client's socket last.
TEST(QueryLimits, ClientThatStopsReadingIsDroppedAndOthersAreServed)
{
    ServedCatalogue served;
    QString error;
    // 64 KiB frames: the server keeps at most 128 KiB of unsent replies.
    ASSERT_TRUE(served.start(
        kProducts, {QStringLiteral("--max-frame-bytes"), QStringLiteral("65536")}, &error))
        << error;
    TestServer &server = served.server();
    RawClient &greedy = served.client();
    QString why;
    // Each answer is about 27 KB; 1000 of them (27 MB) outgrow every socket
    // buffer on the way while this client reads nothing.
    const QString sql = QStringLiteral(
        "with recursive c(x) as (select 1 union all select x + 1 from c limit 800) "
        "select x, 'Sütaş Yağlı Süt 1 L' from c");
    // The frames are joined and sent in one go because query() returns the reply and so would
    // read. Here nothing may be taken from the socket.
    QByteArray batch;
    for (int i = 0; i < 1000; ++i)
        batch += protocol::encodeFrame(greedy.lookupCall(sql).toJson());
    ASSERT_TRUE(greedy.sendRaw(batch));
    // The drop is watched from the server's log, since looking for it on the greedy connection
    // could mean reading from it.
    EXPECT_TRUE(server.waitForLog(
        QRegularExpression(QStringLiteral("dropped: \\d+ bytes of replies")), 30000))
        << server.log();
    // A separate connection with its own login, made after the drop: it shows that the server
    // still accepts clients and answers the very statement that was flooded, here cut to five
    // rows.
    RawClient other;
    ASSERT_TRUE(other.logIn(server.port(), server.user(), server.password(), &why)) << why;
    EXPECT_EQ(replyType(other.query(sql, 5)), QStringLiteral("result"));
    // Asked only after the log has shown the drop, so that nothing done to the socket here can
    // relieve the server's backlog beforehand.
    EXPECT_TRUE(greedy.waitForClosed(30000));
}

// A connection that pipelines calls and reads nothing is held back once the
// server's unsent replies pass half their limit (its next frames stay
// unread); when it reads again, it gets every answer, in order.
TEST(QueryLimits, ClientHeldBackByUnsentRepliesGoesOnOnceItReads)
{
    ServedCatalogue served;
    QString error;
    // Half of 1 MiB: held back past 512 KiB unsent, well before any limit.
    ASSERT_TRUE(served.start(
        kProducts, {QStringLiteral("--max-unsent-bytes"), QStringLiteral("1048576")}, &error))
        << error;
    TestServer &server = served.server();
    RawClient &reader = served.client();
    // About 27 KB an answer: 600 of them (16 MB) outgrow the socket buffers.
    const QString sql = QStringLiteral(
        "with recursive c(x) as (select 1 union all select x + 1 from c limit 800) "
        "select x, 'Sütaş Yağlı Süt 1 L' from c");
    // Must stay large enough that the answers do not fit into the socket buffers plus what the
    // server holds; otherwise it would answer all calls without being held back and the check on
    // answered would fail.
    constexpr int kCalls = 600;
    QByteArray batch;
    // Call ids in the order of sending, against which the order of the answers is checked later.
    std::vector<qint64> ids;
    for (int i = 0; i < kCalls; ++i) {
        const protocol::CallRequest call = reader.lookupCall(sql);
        ids.push_back(call.id);
        batch += protocol::encodeFrame(call.toJson());
    }
    ASSERT_TRUE(reader.sendRaw(batch));
    // The server answers until it holds too much, then waits for this client.
    qsizetype answered = -1;
    // Samples the number of answers in the log every 300 ms and stops when two samples in a row
    // agree, which is taken as the server waiting. With counts of 40, 70 and 70 it ends at the
    // third sample with 70. After 20 seconds it goes on with the last count. The client reads
    // nothing during the loop.
    for (QDeadlineTimer settle(20000); !settle.hasExpired();) {
        QThread::msleep(300);
        const qsizetype now = server.log().count(QStringLiteral("-> rows=800"));
        if (now == answered)
            break;
        answered = now;
    }
    // A count of 600 would mean that the server worked through the whole batch, and the rest of
    // the test would show nothing about resuming.
    EXPECT_LT(answered, kCalls) << "the server was never held back by this client";
    // Reading makes room on the server's side, so it must take up the frames it had left unread.
    // All 600 answers have to come, the later ones to calls not yet answered when the loop above
    // ended.
    for (int i = 0; i < kCalls; ++i) {
        const auto reply = reader.receive(30000);
        ASSERT_TRUE(reply) << "answer " << i << " of " << kCalls << " did not come";
        ASSERT_EQ(replyType(reply), QStringLiteral("result")) << i;
        // Equal ids at each position show that none was lost, repeated or overtaken across the
        // pause.
        EXPECT_EQ(reply->value(QStringLiteral("id")).toInteger(), ids[size_t(i)]) << i;
    }
    EXPECT_TRUE(reader.isConnected());
    // Being held back must not turn into being dropped: the log text looked for is the one the
    // previous test waits for.
    EXPECT_FALSE(server.log().contains(QStringLiteral("dropped:"))) << server.log();
}

}  // namespace
