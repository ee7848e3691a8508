// Sessions against a real etikon-server process on a loopback port: log-in,
// what is logged, method and provider checks, the reset request, bad frames,
// and clients that are silent or slow. Related cases are tables walked in a
// loop; each failure names its case.

#include "RawClient.h"
#include "ServedCatalogue.h"
#include "TestData.h"
#include "TestServer.h"

#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace etikon;
using namespace etikon::test;

namespace {

// Runs one etikon-server process for the whole suite and lets each test open connections of its
// own to it over loopback. The set-up writes a small catalogue into the server's own directory and
// starts it; the tests then send log-ins, calls or raw bytes through RawClient and check the
// reply, the closing of the connection or the server's log. The log is shared too and grows from
// test to test, so a test that looks for a line in it needs text that an earlier test cannot have
// produced. SessionLimits stands apart from the fixture because it needs a server with a short
// log-in limit.
class SessionTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The object has to exist before the catalogue is written, since its directory is where
        // the file goes; the process itself is not running until start() below.
        s_server = new TestServer;
        s_catalogue = QDir(s_server->dir()).filePath(QStringLiteral("catalogue.db"));
        // Two products, so that "select * from urunler" with a row limit of 1 can show the limit
        // at work. The barcode of the first is also what SilentClientsDoNotDelayOthers expects in
        // the first cell of its lookup.
        writeSqliteCatalogue(s_catalogue,
                             {{QStringLiteral("8690504012345"), QStringLiteral("Süt 1 L"),
                               QStringLiteral("12.5"), std::nullopt},
                              {QStringLiteral("8690000000017"), QStringLiteral("Çay 500 g"),
                               QStringLiteral("89.9"), QStringLiteral("8690000000024")}});
        QString error;
        ASSERT_TRUE(s_server->start(s_catalogue, {}, &error)) << error;
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }

    static quint16 port() { return s_server->port(); }
    static TestServer &server() { return *s_server; }

    // A client that has logged in; the test fails if it could not.
    static std::unique_ptr<RawClient> loggedIn()
    {
        // EXPECT and not ASSERT below, because ASSERT can be used only in functions that return
        // void. After a failed log-in the caller therefore still gets a client object, never a
        // null pointer, and the test goes on to fail at its next step as well.
        auto client = std::make_unique<RawClient>();
        QString why;
        EXPECT_TRUE(client->logIn(port(), s_server->user(), s_server->password(), &why))
            << why.toStdString();
        return client;
    }

    // Static because GoogleTest makes a new fixture object for each test, while the server has to
    // outlive them; inline lets the definition stand here in the class.
    static inline TestServer *s_server = nullptr;
    static inline QString s_catalogue;
};

TEST_F(SessionTest, LogInAcceptedWithTheTerminalsParameters)
{
    RawClient client;
    ASSERT_TRUE(client.connectTo(port()));
    // The user and password are spelled out here and not taken from the server object as
    // loggedIn() does, so this test also depends on the account that TestServer sets up.
    const auto reply = client.connectWith(
        RawClient::terminalParams(QStringLiteral("sysdba"), QStringLiteral("test-secret")));
    // Has to stop the test when there is no reply: the lines below dereference it.
    ASSERT_TRUE(reply) << "no reply to connect";
    EXPECT_EQ(replyType(reply), QStringLiteral("connected")) << describe(reply);
    EXPECT_EQ(reply->value(QStringLiteral("protocol")).toInt(), 1);
    // Only the start is compared, so the text after the blank can change without touching this
    // test.
    EXPECT_TRUE(reply->value(QStringLiteral("server"))
                    .toString()
                    .startsWith(QStringLiteral("etikon-server ")));
    // Served now.
    EXPECT_EQ(replyType(client.query(kLookup)), QStringLiteral("result"));
}

TEST_F(SessionTest, LogInRefusedSaysNothingAboutUserOrPassword)
{
    struct Case
    {
        const char *name;
        QStringList params;
        QString user;  // as named in the refusal
    };
    // The first two rows differ in what is wrong, the password or the user, yet must get the same
    // code and the same sentence apart from the name. The third row leaves the password out and
    // the last sends an empty one; neither may be treated differently from a wrong one.
    const Case cases[] = {
        {"wrong password",
         RawClient::terminalParams(QStringLiteral("sysdba"), QStringLiteral("wrong-secret")),
         QStringLiteral("sysdba")},
        {"unknown user",
         RawClient::terminalParams(QStringLiteral("nobody"), QStringLiteral("test-secret")),
         QStringLiteral("nobody")},
        {"no password parameter",
         {QStringLiteral("DriverUnit=Data.DBXDataSnap"), QStringLiteral("User_Name=sysdba")},
         QStringLiteral("sysdba")},
        {"password of another case of key is still checked",
         {QStringLiteral("user_name=sysdba"), QStringLiteral("PASSWORD=nope")},
         QStringLiteral("sysdba")},
        {"empty password", RawClient::terminalParams(QStringLiteral("sysdba"), QString()),
         QStringLiteral("sysdba")},
    };
    for (const Case &c : cases) {
        // A new connection for each row, since a refusal ends the one it was sent on.
        RawClient client;
        ASSERT_TRUE(client.connectTo(port())) << c.name;
        const auto reply = client.connectWith(c.params);
        EXPECT_EQ(errorCode(reply), protocol::errc::kLoginRefused)
            << c.name << ": " << describe(reply).toStdString();
        if (reply) {
            const QString message = reply->value(QStringLiteral("message")).toString();
            EXPECT_EQ(message, QStringLiteral("log-in refused for user \"%1\"").arg(c.user))
                << c.name;
            // An id ties a reply to a call; this one answers a connect, which has none.
            EXPECT_FALSE(reply->contains(QStringLiteral("id"))) << c.name;
        }
        EXPECT_TRUE(client.waitForClosed()) << c.name << ": the connection stays open";
    }
    // First entry of a key wins, key compared without case.
    RawClient client;
    ASSERT_TRUE(client.connectTo(port()));
    // If the last entry won, "other" would be taken as the password and the log-in refused;
    // "connected" shows that test-secret was used. The lower-case keys show that case does not
    // matter.
    const auto reply = client.connectWith({QStringLiteral("user_name=sysdba"),
                                           QStringLiteral("password=test-secret"),
                                           QStringLiteral("Password=other")});
    EXPECT_EQ(replyType(reply), QStringLiteral("connected")) << describe(reply).toStdString();
    // Checked last, when the log-ins with both passwords have been made: the refused one of the
    // first row and the accepted one just above.
    EXPECT_FALSE(server().log().contains(QStringLiteral("wrong-secret")));
    EXPECT_FALSE(server().log().contains(QStringLiteral("test-secret")));
}

TEST_F(SessionTest, NothingIsServedBeforeLogIn)
{
    struct Case
    {
        const char *name;
        QJsonObject message;
        QString code;
    };
    // Not connected to anything; it serves to build the call message of the first row.
    RawClient probe;
    // The third row has an empty parameter list as well as protocol 2, and the protocol error is
    // the one expected: the version is judged before user and password. The last row has the right
    // version but no list, which counts as a malformed message and not as a refused log-in.
    const Case cases[] = {
        {"call before connect", probe.lookupCall(kLookup).toJson(), protocol::errc::kLoginRequired},
        {"unknown message", QJsonObject{{QStringLiteral("type"), QStringLiteral("hello")}},
         protocol::errc::kLoginRequired},
        {"newer protocol",
         QJsonObject{{QStringLiteral("type"), QStringLiteral("connect")},
                     {QStringLiteral("protocol"), 2},
                     {QStringLiteral("params"), QJsonArray{}}},
         protocol::errc::kUnsupportedProtocol},
        {"connect without params",
         QJsonObject{{QStringLiteral("type"), QStringLiteral("connect")},
                     {QStringLiteral("protocol"), 1}},
         protocol::errc::kMalformedMessage},
    };
    for (const Case &c : cases) {
        RawClient client;
        ASSERT_TRUE(client.connectTo(port())) << c.name;
        ASSERT_TRUE(client.send(c.message)) << c.name;
        const auto reply = client.receive();
        EXPECT_EQ(errorCode(reply), c.code) << c.name << ": " << describe(reply).toStdString();
        EXPECT_TRUE(client.waitForClosed()) << c.name;
    }
}

TEST(SessionLimits, ClientThatNeverLogsInIsClosed)
{
    ServedCatalogue served;
    QString error;
    ASSERT_TRUE(served.start(Backend::Sqlite, {},
                             {QStringLiteral("--login-timeout-ms"), QStringLiteral("1000")},
                             &error))
        << error;
    TestServer &server = served.server();
    RawClient &loggedIn = served.client();
    RawClient idle;
    // Connected after the served client had logged in. By the time this connection reaches its
    // 1000 ms limit the other is older than that, so the query at the end shows that the limit
    // ends with the log-in.
    ASSERT_TRUE(idle.connectTo(server.port()));
    // Only the one that never logged in hears from the server.
    const auto reply = idle.receive(10000);
    EXPECT_EQ(errorCode(reply), protocol::errc::kLoginRequired) << describe(reply);
    EXPECT_TRUE(idle.waitForClosed());
    EXPECT_TRUE(
        server.waitForLog(QRegularExpression(QStringLiteral("closed: no log-in within 1000 ms"))));
    EXPECT_EQ(replyType(loggedIn.query(QStringLiteral("select count(*) from urunler"))),
              QStringLiteral("result"));
}

TEST_F(SessionTest, ParameterListIsLoggedInOrderWithPasswordMasked)
{
    RawClient client;
    ASSERT_TRUE(client.connectTo(port()));
    QStringList params =
        RawClient::terminalParams(QStringLiteral("sysdba"), QStringLiteral("test-secret"));
    // Makes the log line unlike that of other log-ins: without it, a log-in by an earlier test
    // with the same parameters could satisfy the search below.
    params.append(QStringLiteral("Marker=params-order-check"));
    ASSERT_EQ(replyType(client.connectWith(params)), QStringLiteral("connected"));
    // The blanks inside the HostName and DBHostName values are part of the check: parameters are
    // logged as sent, neither trimmed nor sorted, with the password's value alone replaced.
    const QString expected = QStringLiteral(
        "connect user=\"sysdba\" params=[\"DriverUnit=Data.DBXDataSnap\", \"HostName= 10.0.0.5 \", "
        "\"port=211\", \"CommunicationProtocol=tcp/ip\", \"User_Name=sysdba\", \"Password=***\", "
        "\"DBHostName=  10.0.0.5\", \"Filters=\", \"Marker=params-order-check\"] -> connected");
    EXPECT_TRUE(server().waitForLog(QRegularExpression(QRegularExpression::escape(expected))))
        << server().log().toStdString();
    EXPECT_FALSE(server().log().contains(QStringLiteral("test-secret")));
    // Nor the hash or salt of the users file.
    QFile users(server().usersFile());
    ASSERT_TRUE(users.open(QIODevice::ReadOnly));
    // Splits the whole file and not one line, so it relies on the file holding a single user: one
    // line with four colons gives 5 fields, and a second such line would make it 9. The size check
    // also guards the indexes used below.
    const QList<QByteArray> fields = users.readAll().trimmed().split(':');
    ASSERT_EQ(fields.size(), 5);
    EXPECT_FALSE(server().log().contains(QString::fromLatin1(fields[4])));
    EXPECT_FALSE(server().log().contains(QString::fromLatin1(fields[3])));
}

TEST_F(SessionTest, MethodProviderAndResetRequest)
{
    struct Case
    {
        const char *name;
        QString method;
        QString provider;
        int rowCount;
        int options;
        QString sql;
        QString code;  // "" = a result
        int rows;
    };
    const QString m = QStringLiteral("TServerMethods1 .AS_GetRecords");
    const QString p = QStringLiteral("DataSetProvider1");
    // A blank before the dot is accepted, one after it is not. An empty statement is a reset when
    // it comes with rowCount 0 and options 2, and gives an empty result; the same empty text with
    // -1 and 1 is refused. The last row asks for the whole table of two products and must get one.
    const Case cases[] = {
        {"trailing blank in class name", m, p, -1, 1, kLookup, {}, 1},
        {"no blank", QStringLiteral("TServerMethods1.AS_GetRecords"), p, -1, 1, kLookup, {}, 1},
        {"other class", QStringLiteral("TServerMethods2.AS_GetRecords"), p, -1, 1, kLookup,
         protocol::errc::kUnknownMethod, 0},
        {"other method", QStringLiteral("TServerMethods1 .AS_Execute"), p, -1, 1, kLookup,
         protocol::errc::kUnknownMethod, 0},
        {"blank in method name", QStringLiteral("TServerMethods1. AS_GetRecords"), p, -1, 1,
         kLookup, protocol::errc::kUnknownMethod, 0},
        {"no dot", QStringLiteral("AS_GetRecords"), p, -1, 1, kLookup,
         protocol::errc::kUnknownMethod, 0},
        {"unknown provider", m, QStringLiteral("DataSetProvider2"), -1, 1, kLookup,
         protocol::errc::kUnknownProvider, 0},
        {"reset request", m, p, 0, 2, QString(), {}, 0},
        {"empty command text", m, p, -1, 1, QString(), protocol::errc::kStatementRefused, 0},
        {"at most one row", m, p, 1, 1, QStringLiteral("select * from urunler"), {}, 1},
    };
    // One connection for the whole table, so a row that made the server close it would fail the
    // rows after it.
    auto client = loggedIn();
    for (const Case &c : cases) {
        // Built by lookupCall so that the id and the other fields are filled in; method and
        // provider are then replaced by those of the row.
        protocol::CallRequest request = client->lookupCall(c.sql, c.rowCount, c.options);
        request.method = c.method;
        request.provider = c.provider;
        const auto reply = client->call(request);
        ASSERT_TRUE(reply) << c.name << ": no reply";
        EXPECT_EQ(reply->value(QStringLiteral("id")).toInteger(), request.id) << c.name;
        if (c.code.isEmpty()) {
            ASSERT_EQ(replyType(reply), QStringLiteral("result"))
                << c.name << ": " << describe(reply).toStdString();
            EXPECT_EQ(reply->value(QStringLiteral("rows")).toArray().size(), c.rows) << c.name;
            // The count is that of the rows sent, not of those in the table: 1 in the "at most one
            // row" case, though the table holds 2.
            EXPECT_EQ(reply->value(QStringLiteral("recordCount")).toInt(), c.rows) << c.name;
        } else {
            EXPECT_EQ(errorCode(reply), c.code) << c.name << ": " << describe(reply).toStdString();
            EXPECT_FALSE(reply->value(QStringLiteral("message")).toString().isEmpty()) << c.name;
        }
    }
    // The reset answer has no columns either.
    const auto reset = client->call(client->lookupCall(QString(), 0, 2));
    EXPECT_TRUE(reset->value(QStringLiteral("columns")).toArray().isEmpty());
    // Errors after log-in keep the connection open.
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(replyType(client->query(kLookup)), QStringLiteral("result"));
}

TEST_F(SessionTest, RequestsAreLoggedWithMethodProviderRowCountAndOptions)
{
    auto client = loggedIn();
    ASSERT_EQ(replyType(client->call(client->lookupCall(QString(), 0, 2))),
              QStringLiteral("result"));
    ASSERT_EQ(replyType(client->call(client->lookupCall(kLookup, -1, 1))),
              QStringLiteral("result"));
    // Only the provider is changed. The row count and options left at their defaults are the -1
    // and 1 that the third part of the pattern expects.
    protocol::CallRequest bad = client->lookupCall(kLookup);
    bad.provider = QStringLiteral("Other");
    ASSERT_EQ(errorCode(client->call(bad)), protocol::errc::kUnknownProvider);
    // Each part runs to the end of its line and the next begins on the line right after, so the
    // three requests must be logged in order with nothing between them. The time taken varies and
    // is matched as any number.
    const QRegularExpression sequence(QStringLiteral(
        "method=\"TServerMethods1 \\.AS_GetRecords\" provider=\"DataSetProvider1\" "
        "rowCount=0 options=2 -> rows=0[^\\n]*\\n"
        "[^\\n]*method=\"TServerMethods1 \\.AS_GetRecords\" "
        "provider=\"DataSetProvider1\" rowCount=-1 options=1 -> rows=1 in \\d+ ms[^\\n]*\\n"
        "[^\\n]*provider=\"Other\" rowCount=-1 options=1 -> error=unknown-provider"));
    EXPECT_TRUE(server().waitForLog(sequence)) << server().log().toStdString();
}

TEST_F(SessionTest, BadFramesCloseOnlyTheirConnection)
{
    struct Case
    {
        const char *name;
        bool logInFirst;
        QByteArray bytes;
        QString code;
    };
    // Puts the body's length in front as four bytes, highest first, without checking the body as
    // JSON. "this is not json" has 16 bytes and gets the header 00 00 00 10.
    const auto frame = [](const QByteArray &body) {
        QByteArray f(4, '\0');
        const quint32 n = quint32(body.size());
        f[0] = char(n >> 24);
        f[1] = char(n >> 16);
        f[2] = char(n >> 8);
        f[3] = char(n);
        return f + body;
    };
    // The oversize rows announce 2147483647 and 16777217 bytes but send one byte of body or none,
    // so the server has to refuse on the header alone; waiting for the body would leave the client
    // without a reply. The explicit length 4 is needed where the header contains zero bytes, which
    // would otherwise end the string early.
    const Case cases[] = {
        {"garbage after log-in", true, frame("this is not json"), protocol::errc::kMalformedFrame},
        {"array instead of object", true, frame("[1,2,3]"), protocol::errc::kMalformedFrame},
        {"oversize frame after log-in", true, QByteArray("\x7f\xff\xff\xff", 4) + "{",
         protocol::errc::kFrameTooLarge},
        {"garbage before log-in", false, frame("\x01\x02garbage"), protocol::errc::kMalformedFrame},
        {"oversize frame before log-in", false, QByteArray("\x01\x00\x00\x01", 4),
         protocol::errc::kFrameTooLarge},
    };
    for (const Case &c : cases) {
        std::unique_ptr<RawClient> bad = c.logInFirst ? loggedIn() : std::make_unique<RawClient>();
        if (!c.logInFirst) {
            ASSERT_TRUE(bad->connectTo(port())) << c.name;
        }
        ASSERT_TRUE(bad->sendRaw(c.bytes)) << c.name;
        const auto reply = bad->receive();
        EXPECT_EQ(errorCode(reply), c.code) << c.name << ": " << describe(reply).toStdString();
        EXPECT_TRUE(bad->waitForClosed()) << c.name;
        // Another client is served as before.
        auto good = loggedIn();
        EXPECT_EQ(replyType(good->query(kLookup)), QStringLiteral("result")) << c.name;
    }
}

TEST_F(SessionTest, SilentClientsDoNotDelayOthers)
{
    // One client connects and says nothing; another (and one that sent half a
    // frame) must still get answers while those stay connected.
    RawClient silent;
    ASSERT_TRUE(silent.connectTo(port()));
    auto halfFrame = loggedIn();
    // The header 00 00 01 00 announces 256 bytes, of which 8 follow, so the server is left waiting
    // for 248 more. The 12 counts header and body, and is needed because of the zero bytes.
    ASSERT_TRUE(halfFrame->sendRaw(QByteArray("\x00\x00\x01\x00{\"type\":", 12)));
    auto other = loggedIn();
    const auto reply = other->query(kLookup);
    EXPECT_EQ(replyType(reply), QStringLiteral("result")) << describe(reply).toStdString();
    EXPECT_TRUE(silent.isConnected());
    EXPECT_TRUE(halfFrame->isConnected());

    // 200 idle connections, half of them logged in; those that are not come
    // from addresses of their own (one address may hold only a few
    // connections that have not logged in).
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 200; ++i) {
        auto c = i % 2 ? loggedIn() : std::make_unique<RawClient>();
        if (i % 2 == 0) {
            const QHostAddress from(QStringLiteral("127.0.1.%1").arg(1 + i / 2));
            ASSERT_TRUE(c->connectTo(port(), nullptr, from)) << "connection " << i;
        }
        // Kept in the vector because a client destroyed at the end of the loop body would not stay
        // connected, and the lookup below would then run without the idle crowd.
        idle.push_back(std::move(c));
    }
    auto last = loggedIn();
    const auto answer = last->query(kLookup);
    ASSERT_EQ(replyType(answer), QStringLiteral("result")) << describe(answer).toStdString();
    EXPECT_EQ(answer->value(QStringLiteral("rows")).toArray().at(0).toArray().at(0).toString(),
              QStringLiteral("8690504012345"));
    // The logged-in idle ones are still served too.
    EXPECT_EQ(replyType(idle[199]->query(kLookup)), QStringLiteral("result"));
}

TEST_F(SessionTest, PipelinedRequestsAreAnsweredInOrder)
{
    auto client = loggedIn();
    QByteArray batch;
    std::vector<qint64> ids;
    // Numbers 2, 5, 8, 11, 14 and 17 ask for a column that does not exist, so 6 errors are mixed
    // in among 14 results: a failed statement must neither lose its place nor stop those behind
    // it.
    for (int i = 0; i < 20; ++i) {
        const auto request = client->lookupCall(
            i % 3 == 2 ? QStringLiteral("select nosuch") : QStringLiteral("select %1 as n").arg(i));
        ids.push_back(request.id);
        batch += protocol::encodeFrame(request.toJson());
    }
    // The 20 frames go out together before a reply is read, so the server may find several
    // requests in one read and has to take them apart.
    ASSERT_TRUE(client->sendRaw(batch));
    for (int i = 0; i < 20; ++i) {
        const auto reply = client->receive();
        ASSERT_TRUE(reply) << "reply " << i;
        // The id shows that the replies keep the order of sending; the value checked below, i
        // itself as a string, shows that the rows belong to that statement too.
        EXPECT_EQ(reply->value(QStringLiteral("id")).toInteger(), ids[i]) << "reply " << i;
        if (i % 3 == 2)
            EXPECT_EQ(errorCode(reply), protocol::errc::kSqlError) << "reply " << i;
        else
            EXPECT_EQ(
                reply->value(QStringLiteral("rows")).toArray().at(0).toArray().at(0).toString(),
                QString::number(i));
    }
}

}  // namespace
