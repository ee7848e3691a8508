// The price server under hostile and unlucky conditions, against the real
// etikon-server process: the statement policy, protocol strictness, SQLite's
// authorizer in read-only mode, log-in floods and storms from other loopback
// addresses (127.0.0.2 and up are other clients to the server), clients that
// never read, statements that run long, SIGTERM while they run, and the
// PostgreSQL session reset. Floods are bounded in count and time; the bounds
// asserted are generous, each the point of its test (docs/reliability.md has
// the measured figures).

#include "Backends.h"
#include "PgScratch.h"
#include "RawClient.h"
#include "ServedCatalogue.h"
#include "TestData.h"
#include "TestServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

using namespace etikon;
using namespace etikon::test;

namespace {

// Rows 0 and 1 are fixed: the barcode of kLookup, and a barcode with a percent sign in it, which a
// LIKE pattern has to escape. Both leave their last field empty. The rest are numbered from i = 2,
// padded to twelve digits behind a leading 2 or 3, so row 2 holds 2000000000002 and 3000000000002
// and no two rows share a code. A count below 2 still gives the two fixed rows.
QList<Product> someProducts(int count)
{
    QList<Product> rows{
        {kBarcode, QStringLiteral("Sütaş Yağlı Süt 1 L"), QStringLiteral("12.5"), std::nullopt},
        {QStringLiteral("12%34"), QStringLiteral("Yüzde"), QStringLiteral("1"), std::nullopt}};
    for (int i = int(rows.size()); i < count; ++i)
        rows.append({QStringLiteral("2%1").arg(i, 12, 10, QLatin1Char('0')),
                     QStringLiteral("Ürün %1 Çay Şeker İçecek").arg(i), QStringLiteral("3.75"),
                     QStringLiteral("3%1").arg(i, 12, 10, QLatin1Char('0'))});
    return rows;
}

// Puts the body's length in front as four bytes, highest first: 300 bytes get 0, 0, 1, 44. The
// body goes out exactly as given, so a test can send number texts and faulty messages that a frame
// built from a JSON object would not keep.
QByteArray frameOf(const QByteArray &body)
{
    QByteArray f(4, '\0');
    const quint32 n = quint32(body.size());
    f[0] = char(n >> 24);
    f[1] = char(n >> 16);
    f[2] = char(n >> 8);
    f[3] = char(n);
    return f + body;
}

// A users file whose one user has the real iteration count, so that each
// check costs what it costs in a shop (tens of milliseconds).
QString realUsersFile(const TestServer &server)
{
    // The file has to exist before the server is started with --users, so callers make it first. A
    // failed adduser is recorded as a test failure, but the path is returned all the same.
    const QString path = QDir(server.dir()).filePath(QStringLiteral("real-users"));
    const ToolRun run =
        runTool({QStringLiteral("adduser"), QStringLiteral("--users"), path, server.user()},
                (server.password() + u'\n').toUtf8());
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return path;
}

// The server's peak resident memory, from /proc.
qint64 peakRssKb(qint64 pid)
{
    // The entry exists only while the process does, so this has to be called before the server
    // stops. An unreadable file or a missing line gives -1, which a caller must rule out before
    // testing an upper bound, since -1 would pass it.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // VmHWM is the high-water mark: a peak stays visible after the memory has been given back, so
    // the moment of reading does not matter as long as the load came before it.
    static const QRegularExpression hwm(QStringLiteral("VmHWM:\\s+(\\d+) kB"));
    const auto m = hwm.match(QString::fromLatin1(status.readAll()));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

// Many raw connections at once, opened without an event loop (each connect
// is a bounded blocking call on loopback).
class Crowd
{
public:
    // Opens count connections from the addresses 127.0.<net>.1, .2, ...
    // (perAddress connections each), and writes payload on each.
    void open(quint16 port, int count, int net, int perAddress, const QByteArray &payload)
    {
        // A connection that is not made within two seconds is skipped, so fewer than count sockets
        // may be kept; callers that need them all compare sockets().size().
        for (int i = 0; i < count; ++i) {
            auto s = std::make_unique<QTcpSocket>();
            s->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
            const int host = 1 + i / perAddress;
            // Binding comes before connecting because it fixes the source address, which is how
            // the server tells one client from another.
            s->bind(QHostAddress(
                QStringLiteral("127.%1.%2.%3").arg(net).arg(host / 250).arg(1 + host % 250)));
            s->connectToHost(QHostAddress::LocalHost, port);
            if (!s->waitForConnected(2000))
                continue;
            if (!payload.isEmpty()) {
                s->write(payload);
                // With no event loop running, write() only fills Qt's own buffer; this wait is
                // what hands the bytes to the system.
                s->waitForBytesWritten(200);
            }
            m_sockets.push_back(std::move(s));
        }
    }
    // Handed out for changing, so that a test can read from the sockets or add connections it
    // opened itself. They stay open until the Crowd is destroyed, so it must outlive the load it
    // stands for.
    std::vector<std::unique_ptr<QTcpSocket>> &sockets() { return m_sockets; }

private:
    std::vector<std::unique_ptr<QTcpSocket>> m_sockets;
};

// The connect message of a terminal as raw frame bytes.
QByteArray connectFrame(const QString &user, const QString &password)
{
    // Needs no connection, so the bytes can be prepared once and written on many sockets, alone or
    // with calls appended to them.
    protocol::ConnectRequest r;
    r.params = RawClient::terminalParams(user, password);
    return protocol::encodeFrame(r.toJson());
}

// The tests share one running server and so one log: what a test reads there includes the lines of
// the tests before it. None of them may stop the server or leave it unable to serve.
class HardeningTest : public ::testing::Test
{
protected:
    // One server with the server's own default policy (lookup).
    static void SetUpTestSuite()
    {
        s_server = new TestServer;
        // The policy has to be set before start(), which launches the process with it.
        s_server->setStatementPolicy(QString());
        const QString catalogue = QDir(s_server->dir()).filePath(QStringLiteral("c.db"));
        // Fifty rows keep the generated second barcodes at 3000000000049 and below. The short
        // barcode 86 is expected to match nothing; with 87 rows or more, 3000000000086 would
        // contain it.
        writeSqliteCatalogue(catalogue, someProducts(50));
        QString error;
        ASSERT_TRUE(s_server->start(catalogue, {}, &error)) << error;
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }
    // Each call opens a connection of its own, owned by the caller. The check is an EXPECT because
    // GoogleTest's ASSERT macros cannot be used in a function that returns a value; after a failed
    // log-in the client is returned anyway.
    static std::unique_ptr<RawClient> loggedIn()
    {
        auto client = std::make_unique<RawClient>();
        QString why;
        EXPECT_TRUE(client->logIn(s_server->port(), s_server->user(), s_server->password(), &why))
            << why;
        return client;
    }
    static inline TestServer *s_server = nullptr;
};

TEST_F(HardeningTest, TheDefaultPolicyServesTheLookupOnly)
{
    struct Case
    {
        const char *name;
        QString sql;
        QString code;  // "" = a result
        int rows;
    };
    const QString prefix =
        QStringLiteral("Select ubarkod,uad,usonsatfiy from urunler where ubarkod = ");
    const QString refused = protocol::errc::kStatementRefused;
    // The served form is the prefix, a quoted barcode, and a LIKE on that same barcode between
    // percent signs, with an escape clause when the barcode holds a wildcard. The escaped case
    // finds the fixed row 12%34. In the quote case the whole text, 1=1 included, is one string
    // value: no row has it, whereas as SQL it would match all fifty. The refused cases each depart
    // from the form, down to one trailing blank.
    const Case cases[] = {
        {"the lookup", kLookup, {}, 1},
        {"the lookup with its escape clause",
         prefix + QStringLiteral("'12%34' or obrk2 like '%12\\%34%' escape '\\'"),
         {},
         1},
        {"a quote in the barcode stays a value",
         prefix + QStringLiteral("''' or 1=1 --' or obrk2 like '%'' or 1=1 --%'"),
         {},
         0},
        {"a short barcode", prefix + QStringLiteral("'86' or obrk2 like '%86%'"), {}, 0},
        {"any other read", QStringLiteral("select * from urunler"), refused, 0},
        {"the lookup and a blank", kLookup + u' ', refused, 0},
        {"the lookup and a second statement", kLookup + QStringLiteral("; drop table urunler"),
         refused, 0},
        {"the lookup with another column",
         QString(kLookup).replace(QStringLiteral("uad,"), QStringLiteral("uid,")), refused, 0},
        {"pattern and barcode differ", prefix + QStringLiteral("'1' or obrk2 like '%2%'"), refused,
         0},
        {"a NUL in the text", QStringLiteral("select 1") + QChar(0) + QStringLiteral("; drop"),
         refused, 0},
    };
    // One connection serves all the cases and the checks after them, so the lookup call near the
    // end also shows that a refusal leaves the connection usable.
    auto client = loggedIn();
    for (const Case &c : cases) {
        const auto reply = client->query(c.sql);
        if (c.code.isEmpty()) {
            // An ASSERT, since the next line reads from the reply and must not run without one.
            ASSERT_EQ(replyType(reply), QStringLiteral("result"))
                << c.name << ": " << describe(reply);
            EXPECT_EQ(reply->value(QStringLiteral("rows")).toArray().size(), c.rows) << c.name;
        } else {
            EXPECT_EQ(errorCode(reply), c.code) << c.name << ": " << describe(reply);
        }
    }
    // The refusal has to name the policy that caused it, so that whoever reads the message knows
    // which setting to look at.
    const auto refusal = client->query(QStringLiteral("select 1"));
    EXPECT_TRUE(refusal->value(QStringLiteral("message"))
                    .toString()
                    .contains(QStringLiteral("--statements lookup")))
        << describe(refusal);
    // The checker's reset request is answered as ever.
    EXPECT_EQ(replyType(client->call(client->lookupCall(QString(), 0, 2))),
              QStringLiteral("result"));
    EXPECT_TRUE(s_server->log().contains(QStringLiteral("(statements: lookup)")));
}

TEST_F(HardeningTest, IdsAndNumbersOutsideTheirRangeAreMalformed)
{
    struct Case
    {
        const char *name;
        QByteArray id;        // the JSON text of the id member
        QByteArray rowCount;  // the JSON text of the rowCount member
        QString code;         // "" = a result
        bool echoesId;
    };
    const QString malformed = protocol::errc::kMalformedMessage;
    // The largest id is 2^53 - 1. From 2^53 on, a double no longer holds every whole number:
    // 9007199254740993 parses to the same value as 9007199254740992, so an echoed id might not be
    // the one sent. The last rowCount is one below the smallest 32-bit integer, -2147483648. An
    // error reply carries the id only when the id itself was good, as in the two rowCount cases.
    const Case cases[] = {
        {"largest id", "9007199254740991", "-1", {}, true},
        {"id 0", "0", "-1", {}, true},
        {"id 2^53", "9007199254740992", "-1", malformed, false},
        {"id 2^53 + 1", "9007199254740993", "-1", malformed, false},
        {"id 1e300", "1e300", "-1", malformed, false},
        {"negative id", "-1", "-1", malformed, false},
        {"fractional id", "1.5", "-1", malformed, false},
        {"id as a string", "\"7\"", "-1", malformed, false},
        {"whole id written with a point", "7.0", "-1", {}, true},
        {"rowCount 1e300", "8", "1e300", malformed, true},
        {"rowCount -2^31 - 1", "9", "-2147483649", malformed, true},
    };
    auto client = loggedIn();
    for (const Case &c : cases) {
        // The message is put together as text because the spelling of the numbers is what is
        // tested. The statement is turned into a JSON string by writing it as a one-element array
        // and cutting off the two brackets, which leaves its quotes and escapes right.
        const QByteArray body =
            "{\"type\":\"call\",\"id\":" + c.id +
            ",\"method\":\"TServerMethods1 .AS_GetRecords\","
            "\"provider\":\"DataSetProvider1\",\"rowCount\":" +
            c.rowCount + ",\"options\":1,\"commandText\":" +
            QJsonDocument(QJsonArray{kLookup}).toJson(QJsonDocument::Compact).mid(1).chopped(1) +
            "}";
        ASSERT_TRUE(client->sendRaw(frameOf(body))) << c.name;
        const auto reply = client->receive();
        if (c.code.isEmpty())
            EXPECT_EQ(replyType(reply), QStringLiteral("result"))
                << c.name << ": " << describe(reply);
        else
            EXPECT_EQ(errorCode(reply), c.code) << c.name << ": " << describe(reply);
        // The checks above accept a missing reply and report it; the ones below dereference it, so
        // the test has to end here without one.
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->contains(QStringLiteral("id")), c.echoesId)
            << c.name << ": " << describe(reply);
        if (c.echoesId) {
            // Compares the id as JSON text, since a comparison of doubles could hide a changed
            // digit. 7.0 is a whole number and comes back as 7, hence the two characters cut from
            // the expected text.
            EXPECT_EQ(QJsonDocument(QJsonArray{reply->value(QStringLiteral("id"))})
                          .toJson(QJsonDocument::Compact),
                      "[" + (c.id.endsWith(".0") ? c.id.chopped(2) : c.id) + "]")
                << c.name;
        }
        // A malformed call costs only that call. The next case depends on it, as it uses the same
        // connection.
        EXPECT_TRUE(client->isConnected()) << c.name;
    }
}

TEST_F(HardeningTest, ConnectIsCheckedStrictly)
{
    struct Case
    {
        const char *name;
        QByteArray bytes;
        QString code;
    };
    // These parameters are good ones, so in the protocol cases the protocol member is the only
    // reason for a refusal.
    const QByteArray params = "\"params\":[\"User_Name=sysdba\",\"Password=test-secret\"]";
    // A protocol that is missing, fractional or not a number makes the message malformed; a whole
    // number other than 1 is well formed but unsupported. 1e300 counts as whole, so it belongs
    // with 2 and not with 1.5.
    const Case cases[] = {
        {"protocol 1.5", frameOf("{\"type\":\"connect\",\"protocol\":1.5," + params + "}"),
         protocol::errc::kMalformedMessage},
        {"protocol as a string",
         frameOf("{\"type\":\"connect\",\"protocol\":\"1\"," + params + "}"),
         protocol::errc::kMalformedMessage},
        {"no protocol", frameOf("{\"type\":\"connect\"," + params + "}"),
         protocol::errc::kMalformedMessage},
        {"protocol 2", frameOf("{\"type\":\"connect\",\"protocol\":2," + params + "}"),
         protocol::errc::kUnsupportedProtocol},
        {"protocol 1e300", frameOf("{\"type\":\"connect\",\"protocol\":1e300," + params + "}"),
         protocol::errc::kUnsupportedProtocol},
        // A whole frame over 64 KiB, in one piece, is refused before log-in.
        {"a connect of 100 KB",
         frameOf("{\"type\":\"connect\",\"protocol\":1,\"params\":[\"Filler=" +
                 QByteArray(100 * 1024, 'x') + "\"]}"),
         protocol::errc::kFrameTooLarge},
    };
    for (const Case &c : cases) {
        // A new client for each case, because a refused connect ends with the server closing the
        // connection.
        RawClient client;
        ASSERT_TRUE(client.connectTo(s_server->port())) << c.name;
        ASSERT_TRUE(client.sendRaw(c.bytes)) << c.name;
        const auto reply = client.receive();
        EXPECT_EQ(errorCode(reply), c.code) << c.name << ": " << describe(reply);
        EXPECT_TRUE(client.waitForClosed()) << c.name;
    }
    // After log-in a call is limited to --max-request-bytes (64 KiB).
    auto client = loggedIn();
    // 70 * 1024 letters are 71680 bytes in the statement alone, over the limit of 65536. Unlike a
    // malformed call, a frame that is too large ends the connection even after log-in.
    ASSERT_TRUE(client->send(client->lookupCall(QString(70 * 1024, u'x')).toJson()));
    EXPECT_EQ(errorCode(client->receive()), protocol::errc::kFrameTooLarge);
    EXPECT_TRUE(client->waitForClosed());
}

TEST_F(HardeningTest, ThePasswordIsMaskedWhateverItsKeyLooksLike)
{
    struct Case
    {
        const char *name;
        QString key;
    };
    const Case cases[] = {
        {"blank before =", QStringLiteral("Password ")},
        {"blanks around", QStringLiteral("  password  ")},
        {"upper case", QStringLiteral("PASSWORD")},
        {"tab", QStringLiteral("\tPassWord")},
    };
    for (const Case &c : cases) {
        RawClient client;
        ASSERT_TRUE(client.connectTo(s_server->port())) << c.name;
        // The log-in has to succeed for the log check to mean something: it shows that the server
        // took this spelling of the key for the password.
        const auto reply = client.connectWith(
            {QStringLiteral("User_Name=sysdba"), c.key + QStringLiteral("=test-secret")});
        EXPECT_EQ(replyType(reply), QStringLiteral("connected"))
            << c.name << ": " << describe(reply);
    }
    // Reads the log of the whole suite so far, so it also covers the log-ins of the tests that ran
    // before this one.
    EXPECT_FALSE(s_server->log().contains(QStringLiteral("test-secret")));
}

// Read-only mode: SQLite's defences against untrusted SQL.
TEST(ReadOnlyMode, TheAuthorizerAllowsReadingAndNothingElse)
{
    ServedCatalogue served;
    QString error;
    ASSERT_TRUE(served.start(
        someProducts(20), {QStringLiteral("--query-timeout-ms"), QStringLiteral("2000")}, &error))
        << error;
    RawClient &client = served.client();
    struct Case
    {
        const char *name;
        QString sql;
        QString code;  // "" = a result
    };
    const QString refused = protocol::errc::kStatementRefused;
    // Functions are refused by name, whatever their arguments: replace on short names fails just
    // as zeroblob of a thousand million bytes does. The last case uses only permitted parts and
    // fails while it runs, hence its other code: the text starts at 16 characters and doubles with
    // each row, so row 30 would need 16 * 2^29, about 8.6 thousand million.
    const Case cases[] = {
        {"aggregates and a recursive CTE",
         QStringLiteral("with recursive c(x) as (select 1 union all select x + 1 from c limit 10) "
                        "select count(*), max(x), group_concat(x) from c"),
         {}},
        {"plain functions",
         QStringLiteral("select upper(uad), substr(ubarkod, 1, 3), "
                        "coalesce(obrk2, '') from urunler where uid = 1"),
         {}},
        {"printf", QStringLiteral("select printf('%.*c', 1000000000, 'x')"), refused},
        {"replace", QStringLiteral("select replace(uad, 'a', 'b') from urunler"), refused},
        {"zeroblob", QStringLiteral("select zeroblob(1000000000)"), refused},
        {"load_extension", QStringLiteral("select load_extension('/tmp/x.so')"), refused},
        {"a pragma table", QStringLiteral("select * from pragma_table_info('urunler')"), refused},
        {"json_each", QStringLiteral("select * from json_each('[1,2]')"), refused},
        {"dbstat", QStringLiteral("select * from dbstat"), refused},
        {"pragma", QStringLiteral("pragma table_info(urunler)"), refused},
        {"a NUL", QStringLiteral("select 1") + QChar(0) + QStringLiteral("; drop table urunler"),
         refused},
        {"a value over the length limit",
         QStringLiteral("with recursive c(x) as (select 'xxxxxxxxxxxxxxxx' union all select x || x "
                        "from c limit 30) select length(max(x)) from c"),
         protocol::errc::kResultTooLarge},
    };
    for (const Case &c : cases) {
        const auto reply = client.query(c.sql);
        if (c.code.isEmpty())
            EXPECT_EQ(replyType(reply), QStringLiteral("result"))
                << c.name << ": " << describe(reply);
        else
            EXPECT_EQ(errorCode(reply), c.code) << c.name << ": " << describe(reply);
    }
    // The lookup itself is still served, from its own bound statement.
    EXPECT_EQ(client.query(kLookup)->value(QStringLiteral("rows")).toArray().size(), 1);
}

TEST(ReadOnlyMode, ExpensiveStatementsEndInTimeAndLookupsGoOn)
{
    constexpr int kLimitMs = 1500;
    ServedCatalogue served;
    QString error;
    ASSERT_TRUE(served.start(someProducts(2000),
                             {QStringLiteral("--query-timeout-ms"), QString::number(kLimitMs)},
                             &error))
        << error;
    TestServer &server = served.server();
    // The terminal, logged in before the expensive statements are sent.
    RawClient &terminal = served.client();
    // None of these can finish within the limit. Two count or sort a recursion without an end, and
    // the limit 1 does not help because the order by needs all rows first. The joins go through
    // 2000 * 2000 * 2000, or 8 thousand million, combinations.
    const QStringList expensive = {
        QStringLiteral("with recursive c(x) as (select 1 union all select x + 1 from c) "
                       "select count(*) from c"),
        QStringLiteral("select count(*) from urunler a, urunler b, urunler c"),
        QStringLiteral(
            "select max(upper(a.uad || b.uad || c.uad)) from urunler a, urunler b, urunler c"),
        QStringLiteral("with recursive c(x) as (select 1 union all select x + 1 from c) "
                       "select x from c order by x desc limit 1"),
    };
    std::vector<std::unique_ptr<RawClient>> heavy;
    // Started before the log-ins, so the total checked at the end includes them.
    QElapsedTimer sent;
    sent.start();
    for (const QString &sql : expensive) {
        auto c = std::make_unique<RawClient>();
        ASSERT_TRUE(c->logIn(server.port(), server.user(), server.password(), &error)) << error;
        // Only sends; the replies are collected after the lookups below, so that those run while
        // the expensive statements are busy.
        ASSERT_TRUE(c->send(c->lookupCall(sql).toJson()));
        heavy.push_back(std::move(c));
    }
    qint64 slowest = 0;
    for (int i = 0; i < 10; ++i) {
        QElapsedTimer t;
        t.start();
        ASSERT_EQ(replyType(terminal.query(kLookup)), QStringLiteral("result"));
        slowest = qMax(slowest, t.elapsed());
    }
    EXPECT_LT(slowest, 2000) << "a lookup waited behind the expensive statements";
    for (size_t i = 0; i < heavy.size(); ++i) {
        const auto reply = heavy[i]->receive(kLimitMs + 5000);
        EXPECT_EQ(errorCode(reply), protocol::errc::kTimeout)
            << expensive[qsizetype(i)] << ": " << describe(reply);
    }
    // The bound is 3000 ms for all four. Four limits of 1500 ms served one after another would add
    // up to 6000 ms, so the statements must also have run side by side.
    EXPECT_LT(sent.elapsed(), kLimitMs + 1500) << "a statement outran its time limit";
}

TEST(ReadOnlyMode, SigtermEndsTheServerWhileStatementsRun)
{
    TestServer server;
    const QString catalogue = QDir(server.dir()).filePath(QStringLiteral("c.db"));
    writeSqliteCatalogue(catalogue, someProducts(10));
    QString error;
    ASSERT_TRUE(server.start(
        catalogue, {QStringLiteral("--query-timeout-ms"), QStringLiteral("600000")}, &error))
        << error;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 4; ++i) {
        auto c = std::make_unique<RawClient>();
        ASSERT_TRUE(c->logIn(server.port(), server.user(), server.password(), &error)) << error;
        ASSERT_TRUE(c->send(
            c->lookupCall(QStringLiteral("with recursive c(x) as (select 1 union all select "
                                         "x + 1 from c) select count(*) from c"))
                .toJson()));
        // Keeping the clients holds their connections open, so the server is stopped with four
        // statements still waiting for an answer.
        clients.push_back(std::move(c));
    }
    QThread::msleep(300);  // the statements are running
    QElapsedTimer t;
    t.start();
    server.stop();
    EXPECT_LT(t.elapsed(), 3000);
    EXPECT_TRUE(server.exitedCleanly()) << server.log();
}

TEST(ReadOnlyMode, ClientsThatNeverReadCannotExhaustMemory)
{
    TestServer server;
    const QString catalogue = QDir(server.dir()).filePath(QStringLiteral("c.db"));
    writeSqliteCatalogue(catalogue, someProducts(25000));
    QString error;
    ASSERT_TRUE(server.start(catalogue, {}, &error)) << error;
    // 40 clients ask for the whole table (about 2 MB a reply) three times
    // and read nothing.
    protocol::CallRequest all;
    all.method = QStringLiteral("TServerMethods1 .AS_GetRecords");
    all.provider = QStringLiteral("DataSetProvider1");
    all.commandText = QStringLiteral("select * from urunler");
    // The connect and the three calls are written in one go, without waiting for the log-in to be
    // answered, so the client never has to read.
    QByteArray payload = connectFrame(server.user(), server.password());
    for (int i = 0; i < 3; ++i) {
        all.id = i + 1;
        payload += protocol::encodeFrame(all.toJson());
    }
    Crowd readers;
    readers.open(server.port(), 40, 2, 1, payload);
    // All forty are needed, as the loop below waits for forty logged replies.
    ASSERT_EQ(readers.sockets().size(), 40u);
    // Every one of them has had a reply made (and then waits, or is dropped
    // once the server holds too many unsent bytes).
    QDeadlineTimer deadline(60000);
    // The row count in the log text has to follow the size of the catalogue above. The wait ends
    // at forty replies, at the first message about the limit on unsent bytes, or after a minute,
    // which counts as a failure.
    while (server.log().count(QStringLiteral("-> rows=25000")) < 40 &&
           !server.log().contains(QStringLiteral("over its limit of")) && !deadline.hasExpired())
        QThread::msleep(50);
    EXPECT_FALSE(deadline.hasExpired()) << "the whole-table replies were not made";
    // Another terminal is served meanwhile.
    RawClient terminal;
    ASSERT_TRUE(terminal.logIn(server.port(), server.user(), server.password(), &error,
                               QHostAddress(QStringLiteral("127.0.0.2"))))
        << error;
    EXPECT_EQ(replyType(terminal.query(kLookup)), QStringLiteral("result"));
    // Taken while the forty connections are still open. The unit is kB, so the bound of 512 * 1024
    // stands for 512 MiB.
    const qint64 peak = peakRssKb(server.pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 512 * 1024) << "peak resident memory " << peak << " kB";
    std::printf("peak resident memory of the server: %lld kB\n", static_cast<long long>(peak));
}

TEST(LogInCapacity, ATerminalGetsInDuringFloods)
{
    struct Case
    {
        const char *name;
        int connections;
        bool wrongPassword;  // else silent sockets
    };
    const Case cases[] = {
        {"900 wrong passwords", 900, true},
        {"1000 silent sockets", 1000, false},
    };
    for (const Case &c : cases) {
        // A new server for each flood, so that neither the connections nor the log lines of one
        // case count in the next.
        TestServer server;
        const QString catalogue = QDir(server.dir()).filePath(QStringLiteral("c.db"));
        writeSqliteCatalogue(catalogue, someProducts(10));
        const QString users = realUsersFile(server);
        QString error;
        ASSERT_TRUE(server.start(catalogue, {QStringLiteral("--users"), users}, &error)) << error;
        Crowd flood;
        // All from 127.0.0.1, each with a password of its own (no check can
        // stand in for another).
        for (int i = 0; i < c.connections; ++i) {
            // Opened here and not with Crowd::open, which writes the same payload on every socket.
            // Without a bind, the connections all come from the one default loopback address.
            auto s = std::make_unique<QTcpSocket>();
            s->connectToHost(QHostAddress::LocalHost, server.port());
            if (!s->waitForConnected(2000))
                continue;
            if (c.wrongPassword) {
                s->write(connectFrame(server.user(), QStringLiteral("wrong-%1").arg(i)));
                s->waitForBytesWritten(100);
            }
            flood.sockets().push_back(std::move(s));
        }
        // Started once the flood is in place, so that it times only the terminal's own log-in,
        // from another address.
        QElapsedTimer t;
        t.start();
        RawClient terminal;
        ASSERT_TRUE(terminal.logIn(server.port(), server.user(), server.password(), &error,
                                   QHostAddress(QStringLiteral("127.0.0.2"))))
            << c.name << ": " << error;
        EXPECT_LT(t.elapsed(), 3000) << c.name;
        EXPECT_EQ(replyType(terminal.query(kLookup)), QStringLiteral("result")) << c.name;
        // Refusals are logged, but not one line each.
        const qsizetype logged = server.log().count(QStringLiteral("-> login-refused"));
        // 900 wrong passwords have to come to fewer than 20 lines, so that a flood cannot fill the
        // log.
        EXPECT_LT(logged, 20) << c.name;
    }
}

TEST(LogInCapacity, SimultaneousLogInsOfOneAccountAllSucceed)
{
    TestServer server;
    const QString catalogue = QDir(server.dir()).filePath(QStringLiteral("c.db"));
    writeSqliteCatalogue(catalogue, someProducts(10));
    const QString users = realUsersFile(server);
    QString error;
    ASSERT_TRUE(server.start(catalogue, {QStringLiteral("--users"), users}, &error)) << error;
    constexpr int kTerminals = 400;
    // Covers opening the connections as well as the answers. If a password check took 20 ms, 400
    // of them one after another would need 8 seconds, well over the 5 allowed below.
    QElapsedTimer t;
    t.start();
    Crowd terminals;
    // Each terminal at an address of its own, as in a shop.
    terminals.open(server.port(), kTerminals, 3, 1, connectFrame(server.user(), server.password()));
    ASSERT_EQ(terminals.sockets().size(), size_t(kTerminals));
    int connected = 0;
    // The sockets are read in turn, each with its own reader and deadline. Answers that arrive
    // meanwhile wait in the system's buffers, so the order does not matter. A socket with no full
    // frame in time leaves the message empty and is not counted.
    for (auto &s : terminals.sockets()) {
        protocol::FrameReader reader;
        QJsonObject message;
        QString why;
        QDeadlineTimer deadline(10000);
        while (reader.next(&message, &why) != protocol::FrameReader::Status::Frame &&
               !deadline.hasExpired()) {
            // Waits only when nothing is buffered. The minimum of 1 keeps the timeout above zero
            // when the deadline is reached during the pass.
            if (s->bytesAvailable() == 0)
                s->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
            reader.append(s->readAll());
        }
        if (protocol::messageType(message) == QLatin1String("connected"))
            ++connected;
    }
    EXPECT_EQ(connected, kTerminals);
    EXPECT_LT(t.elapsed(), 5000);
}

TEST(ServerConfig, ACatalogueWithCommasIsReadAsWritten)
{
    // Never started; it only lends its directory and its users file.
    TestServer fixture;
    const QString ini = QDir(fixture.dir()).filePath(QStringLiteral("server.ini"));
    // Two hosts, two ports, nothing listening on either: the error names the
    // CONNINFO exactly as the file holds it.
    const QByteArray conninfo = "host=127.0.0.1,127.0.0.1 port=1,2 dbname=etikon connect_timeout=2";
    QFile f(ini);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[server]\ncatalogue=postgresql:" + conninfo +
            "\nusers=" + fixture.usersFile().toUtf8() + "\n");
    // Closing writes out the buffered text; the tool is another process and reads the file from
    // disk.
    f.close();
    const ToolRun run = runTool({QStringLiteral("serve"), QStringLiteral("--config"), ini});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_TRUE(run.output.contains(QStringLiteral("postgresql:") + QString::fromUtf8(conninfo)))
        << run.output;
}

TEST(PostgresReset, AdvisoryLocksDoNotOutliveTheirStatement)
{
    SKIP_WITHOUT_POSTGRES(Backend::Postgres);
    ServedCatalogue served;
    QString error;
    ASSERT_TRUE(served.start(Backend::Postgres, someProducts(10), {}, &error)) << error;
    RawClient &client = served.client();
    // Session-level locks survive a rollback; this statement would take
    // more than PostgreSQL's shared lock table holds (read-only mode now
    // refuses pg_advisory_lock before it runs; either way none is left).
    const auto reply = client.query(
        QStringLiteral("select count(pg_advisory_lock(g)) from generate_series(1, 200000) g"));
    EXPECT_TRUE(replyType(reply) == QLatin1String("result") || !errorCode(reply).isEmpty())
        << describe(reply);
    // The cluster takes new connections and has no advisory lock left.
    PgScratch other(postgresTestConninfo());
    EXPECT_EQ(other.rows(QStringLiteral("select count(*) from pg_locks where locktype = "
                                        "'advisory'")),
              QList<QStringList>{{QStringLiteral("0")}});
    // The served connection has to be usable after the reset, not just free of locks.
    EXPECT_EQ(client.query(kLookup)->value(QStringLiteral("rows")).toArray().size(), 1);
}

}  // namespace
