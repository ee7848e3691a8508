// Transport failures against dead peers on loopback, no price server: a port
// where nothing listens (refused), a listener whose queue is full (the connect
// never completes) and a listener that accepts and never answers (the log-in
// reply never comes). Each must fail with a RemoteError that names the
// address, leave the connection closed and run neither callback.
//
// Then a scripted peer on a thread of its own that answers the log-in and
// one call with replies written by hand: a table of replies whose numbers
// the client must refuse (another protocol version, fractions, values no
// integer holds, a record count that disagrees with the rows), and replies
// over the client's limits on rows and values (refused before decoding),
// with the largest ones it still takes.
#include "ClientConfig.h"
#include "DSProviderConnection.h"
#include "Frame.h"
#include "PriceLookup.h"
#include "RemoteError.h"
#include "SQLConnection.h"

#include <QJsonDocument>

#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace etikon::remote;

namespace {

ClientConfig configFor(quint16 port)
{
    ClientConfig config;
    config.password = QStringLiteral("never-shown-7731");
    config.port = port;
    config.connectTimeoutMs = 400;
    config.replyTimeoutMs = 300;
    return config;
}

struct Outcome
{
    QString code;
    QString message;
    int afterConnect = 0;
    int afterDisconnect = 0;
    bool connected = false;
};

Outcome openAndFail(SQLConnection &connection)
{
    Outcome o;
    connection.setAfterConnect([&] { ++o.afterConnect; });
    connection.setAfterDisconnect([&] { ++o.afterDisconnect; });
    try {
        connection.open();
        o.code = QStringLiteral("(none)");
    } catch (const RemoteError &e) {
        o.code = e.code();
        o.message = e.message();
    }
    o.connected = connection.connected();
    return o;
}

TEST(Transport, ConnectionRefused)
{
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }  // closed: nothing listens there now
    SQLConnection connection(configFor(port));
    const Outcome o = openAndFail(connection);
    EXPECT_EQ(o.code, QStringLiteral("transport"));
    EXPECT_EQ(o.message, QStringLiteral("cannot connect to the price server at 127.0.0.1:%1: "
                                        "Connection refused")
                             .arg(port));
    EXPECT_FALSE(o.message.contains(QStringLiteral("never-shown-7731")));
    EXPECT_FALSE(o.connected);
    EXPECT_EQ(o.afterConnect, 0);
    EXPECT_EQ(o.afterDisconnect, 0);
}

TEST(Transport, ConnectTimeOut)
{
    // A listener that never accepts, its queue filled by other clients: the
    // kernel drops further connection attempts, so the connect hangs.
    QTcpServer server;
    server.setListenBacklogSize(0);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    server.pauseAccepting();
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
    for (int i = 0; i < 8; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QHostAddress::LocalHost, server.serverPort());
        const bool queued = s->waitForConnected(200);
        fillers.push_back(std::move(s));
        if (!queued)
            break;  // the queue is full
    }
    if (fillers.back()->state() == QAbstractSocket::ConnectedState)
        GTEST_SKIP() << "this kernel accepted every connection; no hanging connect to test";

    SQLConnection connection(configFor(server.serverPort()));
    const Outcome o = openAndFail(connection);
    EXPECT_EQ(o.code, QStringLiteral("timeout"));
    EXPECT_EQ(o.message, QStringLiteral("cannot connect to the price server at 127.0.0.1:%1 "
                                        "within 0.4 s")
                             .arg(server.serverPort()));
    EXPECT_FALSE(o.connected);
    EXPECT_EQ(o.afterConnect, 0);
    EXPECT_EQ(o.afterDisconnect, 0);
}

TEST(Transport, LogInReplyTimeOut)
{
    QTcpServer deadPeer;
    ASSERT_TRUE(deadPeer.listen(QHostAddress::LocalHost, 0));
    SQLConnection connection(configFor(deadPeer.serverPort()));
    const Outcome o = openAndFail(connection);
    EXPECT_EQ(o.code, QStringLiteral("timeout"));
    EXPECT_EQ(o.message, QStringLiteral("no answer from the price server at 127.0.0.1:%1 within "
                                        "0.3 s")
                             .arg(deadPeer.serverPort()));
    EXPECT_FALSE(o.message.contains(QStringLiteral("never-shown-7731")));
    EXPECT_FALSE(o.connected);
    EXPECT_EQ(o.afterConnect, 0);
    EXPECT_EQ(o.afterDisconnect, 0);

    // The peer got one log-in request and then saw the connection closed:
    // nothing was sent again.
    ASSERT_TRUE(deadPeer.waitForNewConnection(2000));
    QTcpSocket *peer = deadPeer.nextPendingConnection();
    ASSERT_NE(peer, nullptr);
    QByteArray received;
    const QDeadlineTimer deadline(5000);
    while (peer->state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        peer->waitForReadyRead(int(deadline.remainingTime()));
        received += peer->readAll();
    }
    received += peer->readAll();
    EXPECT_NE(peer->state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(received.count("\"type\":\"connect\""), 1) << received.constData();
    EXPECT_TRUE(received.contains("\"Password=never-shown-7731\""));
}

// A peer that reads the connect message and answers it with loginReply,
// then, when callReply is given, reads one call and answers it. Runs on its
// own thread because the client waits on the socket without an event loop.
class ScriptedPeer
{
public:
    ScriptedPeer(QByteArray loginReply, QByteArray callReply)
    {
        std::promise<quint16> port;
        m_port = port.get_future();
        m_thread = std::thread([this, loginReply, callReply, p = std::move(port)]() mutable {
            QTcpServer server;
            if (!server.listen(QHostAddress::LocalHost, 0)) {
                p.set_value(0);
                return;
            }
            p.set_value(server.serverPort());
            if (!server.waitForNewConnection(5000))
                return;
            std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
            etikon::protocol::FrameReader reader;
            for (const QByteArray &reply : {loginReply, callReply}) {
                if (reply.isEmpty() || !readFrame(*socket, reader))
                    break;
                QByteArray frame(4, '\0');
                qToBigEndian(quint32(reply.size()), frame.data());
                socket->write(frame + reply);
                socket->waitForBytesWritten(2000);
            }
            // Stay until the client goes, so its error is about the reply.
            while (socket->state() == QAbstractSocket::ConnectedState && !m_done)
                socket->waitForReadyRead(50);
        });
    }
    ~ScriptedPeer()
    {
        m_done = true;
        m_thread.join();
    }

    quint16 port() { return m_port.get(); }

private:
    static bool readFrame(QTcpSocket &socket, etikon::protocol::FrameReader &reader)
    {
        const QDeadlineTimer deadline(5000);
        for (;;) {
            QJsonObject message;
            QString error;
            if (reader.next(&message, &error) == etikon::protocol::FrameReader::Status::Frame)
                return true;
            if (deadline.hasExpired() || !socket.waitForReadyRead(int(deadline.remainingTime())))
                return false;
            reader.append(socket.readAll());
        }
    }

    std::future<quint16> m_port;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

struct ReplyCase
{
    const char *name;
    const char *loginReply;
    const char *callReply;  // nullptr: the log-in alone is tried
    const char *error;      // the message after "the price server at 127.0.0.1:PORT ", or
                            // nullptr when the reply is good
};

const char *const kGoodLogin = R"({"type":"connected","protocol":1,"server":"scripted"})";

const ReplyCase kReplyCases[] = {
    {"good log-in and result", kGoodLogin,
     R"({"type":"result","id":1,"columns":[],"rows":[],"recordCount":0})", nullptr},
    {"protocol 2", R"({"type":"connected","protocol":2,"server":"next"})", nullptr,
     "speaks protocol 2; this client speaks protocol 1"},
    {"protocol 0", R"({"type":"connected","protocol":0,"server":"old"})", nullptr,
     "speaks protocol 0; this client speaks protocol 1"},
    {"protocol 1.5", R"({"type":"connected","protocol":1.5,"server":"x"})", nullptr,
     "speaks protocol 1.5; this client speaks protocol 1"},
    {"protocol beyond every integer", R"({"type":"connected","protocol":1e300,"server":"x"})",
     nullptr, "speaks protocol 1.0000000000000001e+300; this client speaks protocol 1"},
    {"protocol as text", R"({"type":"connected","protocol":"1","server":"x"})", nullptr,
     "answered the log-in with a message this client cannot read: member \"protocol\" must be a "
     "whole number from 1 to 1"},
    {"protocol missing", R"({"type":"connected","server":"x"})", nullptr,
     "answered the log-in with a message this client cannot read: member \"protocol\" must be a "
     "whole number from -2147483648 to 2147483647"},
    {"log-in error with a huge id", R"({"type":"error","id":1e300,"code":"x","message":"y"})",
     nullptr,
     "answered the log-in with a message this client cannot read: member \"id\" must be a whole "
     "number from 0 to 9007199254740992"},
    {"result id beyond every integer", kGoodLogin,
     R"({"type":"result","id":1e300,"columns":[],"rows":[],"recordCount":0})",
     "sent a reply this client cannot read: member \"id\" must be a whole number from 1 to "
     "9007199254740992"},
    {"result id a fraction", kGoodLogin,
     R"({"type":"result","id":1.5,"columns":[],"rows":[],"recordCount":0})",
     "sent a reply this client cannot read: member \"id\" must be a whole number from 1 to "
     "9007199254740992"},
    {"negative record count", kGoodLogin,
     R"({"type":"result","id":1,"columns":[],"rows":[],"recordCount":-1})",
     "sent a reply this client cannot read: member \"recordCount\" must be a whole number from 0 "
     "to 9007199254740992"},
    {"record count beyond every integer", kGoodLogin,
     R"({"type":"result","id":1,"columns":[],"rows":[],"recordCount":1e20})",
     "sent a reply this client cannot read: member \"recordCount\" must be a whole number from 0 "
     "to 9007199254740992"},
    {"record count above the rows", kGoodLogin,
     R"({"type":"result","id":1,"columns":[{"name":"ubarkod","type":"text"}],"rows":[["1"]],)"
     R"("recordCount":2})",
     "sent a reply this client cannot read: the record count 2 does not match the 1 rows sent"},
    {"error reply with a huge id", kGoodLogin,
     R"({"type":"error","id":-1e300,"code":"x","message":"y"})",
     "sent a reply this client cannot read: member \"id\" must be a whole number from 0 to "
     "9007199254740992"},
};

TEST(Transport, RepliesWithNumbersTheClientRefuses)
{
    for (const ReplyCase &c : kReplyCases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.loginReply, c.callReply ? QByteArray(c.callReply) : QByteArray());
        const quint16 port = peer.port();
        ASSERT_NE(port, 0);
        ClientConfig config = configFor(port);
        config.connectTimeoutMs = 5000;  // the peer answers at once; these are only bounds
        config.replyTimeoutMs = 5000;
        SQLConnection connection(config);
        DSProviderConnection provider(&connection);
        QString code = QStringLiteral("(none)");
        QString message;
        try {
            if (c.callReply)
                provider.getRecords(QStringLiteral("DataSetProvider1"), -1, 1,
                                    QStringLiteral("select 1"));
            else
                connection.open();
        } catch (const RemoteError &e) {
            code = e.code();
            message = e.message();
        }
        if (!c.error) {
            EXPECT_EQ(code, QStringLiteral("(none)")) << message.toStdString();
            EXPECT_TRUE(connection.connected());
            continue;
        }
        EXPECT_EQ(code.toStdString(), "protocol");
        EXPECT_EQ(message.toStdString(), QStringLiteral("the price server at 127.0.0.1:%1 %2")
                                             .arg(port)
                                             .arg(QString::fromUtf8(c.error))
                                             .toStdString());
        EXPECT_FALSE(connection.connected());
    }
}

// A result with columns column descriptions and rows rows of cell, as
// compact JSON: {"type":"result","id":1,"columns":[...],"rows":[...],...}.
QByteArray resultReply(qsizetype columns, qsizetype rows, QByteArrayView cell)
{
    QByteArray out = R"({"type":"result","id":1,"columns":[)";
    for (qsizetype c = 0; c < columns; ++c)
        out += c ? R"(,{"name":"c","type":"text"})" : R"({"name":"c","type":"text"})";
    out += R"(],"rows":[)";
    QByteArray row = "[";
    for (qsizetype c = 0; c < columns; ++c)
        row += c ? QByteArray(",") + cell.toByteArray() : cell.toByteArray();
    row += ']';
    out.reserve(out.size() + rows * (row.size() + 1) + 40);
    for (qsizetype r = 0; r < rows; ++r) {
        if (r)
            out += ',';
        out += row;
    }
    return out + R"(],"recordCount":)" + QByteArray::number(rows) + '}';
}

struct LimitCase
{
    const char *name;
    QByteArray reply;
    bool taken;
};

TEST(Transport, RepliesOverTheLimitsAreRefusedBeforeDecoding)
{
    const qsizetype maxRows = SQLConnection::kMaxReplyRows;
    // Rows of one null cell fill a frame of nearly 16 MiB: 2.4 million rows.
    const qsizetype tinyRows = (etikon::protocol::kDefaultMaxFrameBytes - 200) / 7;
    const QList<LimitCase> cases = {
        {"16 MiB of tiny rows", resultReply(1, tinyRows, "null"), false},
        {"the most rows taken", resultReply(1, maxRows, "null"), true},
        {"one row more", resultReply(1, maxRows + 1, "null"), false},
        // Each row of nine cells counts ten values (the row and its cells):
        // 99,000 rows and the column descriptions stay within the million.
        {"nearly a million values taken", resultReply(9, 99000, "\"x\""), true},
        {"a million values passed", resultReply(9, 100000, "\"x\""), false},
        {"ten cells a row", resultReply(10, maxRows, "\"x\""), false},
        // Commas and brackets inside strings are text, not values.
        {"brackets in strings", resultReply(3, 1000, "\"[[,{,\\\"[,\""), true},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.reply.size(), qsizetype(etikon::protocol::kDefaultMaxFrameBytes));
        ScriptedPeer peer(kGoodLogin, c.reply);
        const quint16 port = peer.port();
        ASSERT_NE(port, 0);
        ClientConfig config = configFor(port);
        config.connectTimeoutMs = 5000;
        config.replyTimeoutMs = 20000;  // a bound for 16 MiB on loopback
        SQLConnection connection(config);
        DSProviderConnection provider(&connection);
        try {
            const auto result = provider.getRecords(QStringLiteral("DataSetProvider1"), -1, 1,
                                                    QStringLiteral("select 1"));
            EXPECT_TRUE(c.taken) << "a reply over the limits was decoded";
            EXPECT_EQ(result.rows.size(), result.recordCount);
            EXPECT_TRUE(connection.connected());
        } catch (const RemoteError &e) {
            EXPECT_FALSE(c.taken) << e.message().toStdString();
            EXPECT_EQ(e.code().toStdString(), "protocol");
            EXPECT_EQ(e.message().toStdString(),
                      QStringLiteral("the price server at 127.0.0.1:%1 sent a reply of more than "
                                     "100000 rows or 1000000 values; this client takes at most "
                                     "that many")
                          .arg(port)
                          .toStdString());
            EXPECT_FALSE(connection.connected());
        }
    }
}

// The lookup's result has the barcode, name and price columns. No rows is
// "not found" only with exactly those three; a reply with no rows and other
// columns is an error, and so is one with rows of fewer than three columns.
TEST(Transport, LookupResultColumns)
{
    struct Case
    {
        const char *name;
        QByteArray reply;
        int rows;           // rows lookUpPrices returns
        const char *error;  // or the message
    };
    const QList<Case> cases = {
        {"not found", resultReply(3, 0, "null"), 0, nullptr},
        {"found", resultReply(3, 2, "\"7\""), 2, nullptr},
        {"more columns with rows", resultReply(4, 1, "\"7\""), 1, nullptr},
        {"300,000 columns and no rows", resultReply(300000, 0, "null"), 0,
         "the lookup's result has 300000 columns instead of barcode, name and price"},
        {"no columns and no rows", resultReply(0, 0, "null"), 0,
         "the lookup's result has 0 columns instead of barcode, name and price"},
        {"four columns and no rows", resultReply(4, 0, "null"), 0,
         "the lookup's result has 4 columns instead of barcode, name and price"},
        {"two columns with rows", resultReply(2, 1, "\"7\""), 0,
         "the lookup's result has 2 columns instead of barcode, name and price"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(kGoodLogin, c.reply);
        const quint16 port = peer.port();
        ASSERT_NE(port, 0);
        ClientConfig config = configFor(port);
        config.connectTimeoutMs = 5000;
        config.replyTimeoutMs = 10000;
        try {
            const auto lines =
                lookUpPrices(config, QStringLiteral("127.0.0.1"), QStringLiteral("8690504012345"));
            EXPECT_EQ(c.error, nullptr);
            EXPECT_EQ(lines.size(), c.rows);
        } catch (const RemoteError &e) {
            ASSERT_NE(c.error, nullptr) << e.message().toStdString();
            EXPECT_EQ(e.code().toStdString(), "protocol");
            EXPECT_EQ(e.message().toStdString(), c.error);
        }
    }
}

}  // namespace
