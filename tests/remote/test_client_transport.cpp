// Transport failures against dead peers on loopback, no price server: a port
// where nothing listens (refused), a listener whose queue is full (the connect
// never completes) and a listener that accepts and never answers (the log-in
// reply never comes). Each must fail with a RemoteError that names the
// address, leave the connection closed and run neither callback.
#include "ClientConfig.h"
#include "RemoteError.h"
#include "SQLConnection.h"

#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>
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

}  // namespace
