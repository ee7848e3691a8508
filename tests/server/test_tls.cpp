// TLS on the price-service port, against the real etikon-server process:
// what each mode (required, optional, off) does with a TLS and a clear-text
// client, sessions inside TLS, the certificate the server presents, its
// start-up refusals, handshake stallers, a client that never reads, 1,000
// simultaneous TLS log-ins from 250 addresses, and `etikon-server cert`.
// Floods are bounded in count and wait; nothing asserts a time.

#include "Fingerprint.h"
#include "RawClient.h"
#include "ServedCatalogue.h"
#include "TestCertificates.h"
#include "TestData.h"
#include "TestServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace etikon;
using namespace etikon::test;

namespace {

// Gives the log-in message as ready-framed bytes, for tests that drive a QSslSocket themselves and
// so cannot use RawClient's own log-in. The parameters come from RawClient::terminalParams, so
// both kinds of client send the same log-in.
QByteArray connectFrame(const QString &user, const QString &password)
{
    protocol::ConnectRequest r;
    r.params = RawClient::terminalParams(user, password);
    return protocol::encodeFrame(r.toJson());
}

// A TLS client socket that takes any certificate (the tests compare
// fingerprints themselves).
std::unique_ptr<QSslSocket> tlsSocket()
{
    auto s = std::make_unique<QSslSocket>();
    // A client socket verifies its peer by default, and the self-signed certificate the tests
    // serve would then end the handshake.
    s->setPeerVerifyMode(QSslSocket::VerifyNone);
    // Nothing is verified: the system's CA bundle need not be loaded.
    QSslConfiguration c = s->sslConfiguration();
    c.setCaCertificates({});
    // sslConfiguration() hands out a copy, so the emptied CA list takes effect only once it is set
    // back. The copy was taken after the verify mode was set, so that setting survives the
    // write-back.
    s->setSslConfiguration(c);
    return s;
}

// Each row starts a server of its own in the row's mode, then lets one client try it. The outcome
// column picks the branch: a failed handshake is checked on a bare socket, while the other
// outcomes are read from the reply to the connect message.
TEST(TlsModes, EachModeServesWhatItShould)
{
    struct Case
    {
        const char *name;
        const char *mode;  // "" = no TLS option
        bool clientTls;
        // "connected", an error code, or "handshake-failed"
        const char *outcome;
    };
    const Case cases[] = {
        {"required, TLS client", "required", true, "connected"},
        {"required, clear client", "required", false, "tls-required"},
        {"optional, TLS client", "optional", true, "connected"},
        {"optional, clear client", "optional", false, "connected"},
        {"off, clear client", "off", false, "connected"},
        {"no TLS option, clear client", "", false, "connected"},
        {"off, TLS client", "off", true, "handshake-failed"},
    };
    for (const Case &c : cases) {
        ServedCatalogue served;
        QString error;
        // The kit's own client speaks what the server speaks.
        ASSERT_TRUE(served.server().setTls(QString::fromLatin1(c.mode), &error)) << error;
        // Only these two modes put TLS on the port. Both "off" and the empty mode, which stands
        // for no option at all, must leave it in clear text.
        const bool serverTls = QLatin1String(c.mode) == QLatin1String("required") ||
                               QLatin1String(c.mode) == QLatin1String("optional");
        ASSERT_TRUE(served.start(kProducts, {}, &error)) << c.name << ": " << error;
        // An empty version means the kit's client talks in clear text. In optional mode clear text
        // would be accepted as well, so this also proves that the kit's client really chose TLS
        // there.
        EXPECT_EQ(served.client().tlsVersion().isEmpty(), !serverTls) << c.name;

        RawClient client;
        client.setTls(c.clientTls);
        const QString outcome = QString::fromLatin1(c.outcome);
        if (outcome == QLatin1String("handshake-failed")) {
            // A TLS client meeting a clear-text server fails at once, not
            // at the end of a wait: the server answers the ClientHello's
            // bytes as an oversized frame and closes.
            auto s = tlsSocket();
            s->connectToHostEncrypted(QStringLiteral("127.0.0.1"), served.port());
            // A false result covers both a failed handshake and an expired wait, so the error kind
            // is checked next to tell the two apart.
            EXPECT_FALSE(s->waitForEncrypted(kWaitMs)) << c.name;
            EXPECT_NE(s->error(), QAbstractSocket::SocketTimeoutError)
                << c.name << ": " << s->errorString();
            EXPECT_TRUE(served.server().waitForLog(QRegularExpression(
                QStringLiteral("began a TLS handshake, and this server runs with --tls off"))))
                << served.server().log();
            // No session exists on this row, so the log-in checks below do not apply to it.
            continue;
        }
        // Connecting must succeed even for a clear client on a TLS-only port: the refusal comes as
        // a reply on the open connection, not as a failure to connect.
        ASSERT_TRUE(client.connectTo(served.port(), &error)) << c.name << ": " << error;
        const auto reply = client.connectWith(
            RawClient::terminalParams(served.server().user(), served.server().password()));
        if (outcome == QLatin1String("connected")) {
            EXPECT_EQ(replyType(reply), QStringLiteral("connected")) << c.name << describe(reply);
            EXPECT_EQ(replyType(client.query(kLookup)), QStringLiteral("result")) << c.name;
            if (c.clientTls) {
                // TLS 1.3 when both sides speak it; the certificate made
                // by `etikon-server cert`.
                EXPECT_EQ(client.tlsVersion(), QStringLiteral("TLSv1.3")) << c.name;
                EXPECT_EQ(client.peerFingerprint(), served.server().certificateFingerprint())
                    << c.name;
            }
        } else {
            // Here the outcome column is itself the expected error code. Only the clear client on
            // a "required" server reaches this branch.
            EXPECT_EQ(errorCode(reply), outcome) << c.name << ": " << describe(reply);
            EXPECT_TRUE(reply && reply->value(QStringLiteral("message"))
                                     .toString()
                                     .contains(QStringLiteral("TLS connections only")))
                << c.name << ": " << describe(reply);
            EXPECT_TRUE(client.waitForClosed()) << c.name;
            // The clear connect message (it holds the password) was dropped
            // unread.
            EXPECT_FALSE(served.server().log().contains(served.server().password())) << c.name;
            EXPECT_TRUE(served.server().waitForLog(
                QRegularExpression(QStringLiteral("closed: tls-required"))))
                << c.name;
        }
    }
}

// One server takes all three rows, since only the client's offer changes. The last row shows the
// choice between versions: a client offering 1.2 and later must end up on 1.3, not on the lowest
// version both sides know.
TEST(TlsModes, TlsOneTwoIsStillServed)
{
    ServedCatalogue served;
    QString error;
    ASSERT_TRUE(served.server().setTls(QStringLiteral("required"), &error)) << error;
    ASSERT_TRUE(served.start(kProducts, {}, &error)) << error;
    struct Case
    {
        const char *name;
        QSsl::SslProtocol protocol;
        QSsl::SslProtocol agreed;
    };
    const Case cases[] = {
        {"TLS 1.2 only", QSsl::TlsV1_2, QSsl::TlsV1_2},
        {"TLS 1.3 only", QSsl::TlsV1_3, QSsl::TlsV1_3},
        {"1.2 or later", QSsl::TlsV1_2OrLater, QSsl::TlsV1_3},
    };
    for (const Case &c : cases) {
        auto s = tlsSocket();
        // The protocol range has to be set before connecting, because the handshake starts from
        // the settings the socket holds at that point.
        s->setProtocol(c.protocol);
        s->connectToHostEncrypted(QStringLiteral("127.0.0.1"), served.port());
        ASSERT_TRUE(s->waitForEncrypted(kWaitMs)) << c.name << ": " << s->errorString();
        EXPECT_EQ(s->sessionProtocol(), c.agreed) << c.name;
    }
}

// The session's own rules hold inside TLS: one table, each row on a fresh
// TLS connection.
TEST(TlsSessions, FramesAreHandledAsInClearText)
{
    // One server serves the whole table. Rows that end with a closed connection cannot disturb the
    // next one, as each row makes a new client.
    ServedCatalogue served;
    QString error;
    ASSERT_TRUE(served.server().setTls(QStringLiteral("required"), &error)) << error;
    ASSERT_TRUE(served.start(kProducts, {}, &error)) << error;
    struct Case
    {
        const char *name;
        QByteArray bytes;  // sent after log-in, or instead of it when !logIn
        bool logIn;
        QStringList replies;  // types or error codes, in order
        // When true the server must close after the last listed reply. When false the connection
        // must still answer an ordinary lookup.
        bool closed;
    };
    protocol::CallRequest reset;
    reset.id = 1;
    reset.method = kLookupMethod;
    reset.provider = kLookupProvider;
    reset.rowCount = 0;
    reset.options = 2;
    // Copied from reset, so method and provider carry over and only the fields set below differ.
    protocol::CallRequest lookup = reset;
    lookup.id = 2;
    lookup.rowCount = -1;
    lookup.options = 1;
    lookup.commandText = kLookup;
    // Differs from the valid lookup only in id and method name, so the refusal can come from
    // nothing but the name.
    protocol::CallRequest unknown = lookup;
    unknown.id = 3;
    unknown.method = QStringLiteral("TServerMethods1.Other");
    // A frame starts with its length in four bytes, highest first: the "not JSON" row below sends
    // 00000009 and then the nine characters of "{not json". This value announces 2,147,483,647
    // bytes and no body follows, so the server has to refuse on the length alone, without waiting
    // for the rest.
    const QByteArray huge = QByteArray::fromHex("7fffffff");
    const Case cases[] = {
        {"reset and lookup in one write",
         protocol::encodeFrame(reset.toJson()) + protocol::encodeFrame(lookup.toJson()),
         true,
         {QStringLiteral("result"), QStringLiteral("result")},
         false},
        {"unknown method keeps the connection",
         protocol::encodeFrame(unknown.toJson()),
         true,
         {QStringLiteral("unknown-method")},
         false},
        {"oversized frame before log-in", huge, false, {QStringLiteral("frame-too-large")}, true},
        {"a call before log-in",
         protocol::encodeFrame(lookup.toJson()),
         false,
         {QStringLiteral("login-required")},
         true},
        {"not JSON",
         QByteArray::fromHex("00000009") + "{not json",
         true,
         {QStringLiteral("malformed-frame")},
         true},
    };
    for (const Case &c : cases) {
        auto client = std::make_unique<RawClient>();
        client->setTls(true);
        if (c.logIn) {
            ASSERT_TRUE(client->logIn(served.port(), served.server().user(),
                                      served.server().password(), &error))
                << c.name << ": " << error;
        } else {
            ASSERT_TRUE(client->connectTo(served.port(), &error)) << c.name << ": " << error;
        }
        // The bytes go out as they are, past the client's own framing, which is what lets a row
        // send a broken frame or two frames in one write.
        ASSERT_TRUE(client->sendRaw(c.bytes)) << c.name;
        for (const QString &expected : c.replies) {
            const auto reply = client->receive();
            // Folds both kinds of reply into one word for the table: an error is known by its
            // code, any other reply by its type. A lookup gives "result", a refused method
            // "unknown-method".
            const QString got =
                replyType(reply) == QLatin1String("error") ? errorCode(reply) : replyType(reply);
            EXPECT_EQ(got, expected) << c.name << ": " << describe(reply);
        }
        if (c.closed)
            EXPECT_TRUE(client->waitForClosed()) << c.name;
        else
            EXPECT_EQ(replyType(client->query(kLookup)), QStringLiteral("result")) << c.name;
    }
}

// The TestServer here is never started. It lends its directory, users file and certificate pair,
// while each row runs the serve command as a separate process and looks at its exit code and
// output.
TEST(TlsStart, BadSettingsStopTheServerWithOneSentence)
{
    TestServer server;
    QString error;
    // Called for the certificate and key files it provides, which the rows below combine in wrong
    // ways.
    ASSERT_TRUE(server.setTls(QStringLiteral("required"), &error)) << error;
    const QString dir = server.dir();
    // A second, complete pair. Its key is valid in itself, so the row that uses it can fail only
    // because key and certificate do not match.
    const CertificateFiles other =
        makeSelfSignedCertificate(dir, QStringLiteral("other"), {QStringLiteral("127.0.0.1")});
    const QString garbage = QDir(dir).filePath(QStringLiteral("garbage.pem"));
    writeBytes(garbage, "not a certificate\n");
    const QString catalogue = QDir(dir).filePath(QStringLiteral("c.db"));
    // The catalogue is a good one, so that a refusal can only come from the TLS options.
    writeSqliteCatalogue(catalogue, kProducts);
    struct Case
    {
        const char *name;
        QStringList args;
        // The rows expect 2 when the options are wrong as written, such as a certificate without a
        // key, and 1 when the options are complete but a file they name cannot be used.
        int exitCode;
        QString sentence;
    };
    const QString cert = server.certificateFile();
    const QString key = server.keyFile();
    const Case cases[] = {
        {"required without a certificate",
         {QStringLiteral("--tls"), QStringLiteral("required")},
         2,
         QStringLiteral("--tls required needs --tls-cert and --tls-key")},
        {"a certificate without its key",
         {QStringLiteral("--tls-cert"), cert},
         2,
         QStringLiteral("--tls-cert is given without --tls-key")},
        {"an unknown mode",
         {QStringLiteral("--tls"), QStringLiteral("yes"), QStringLiteral("--tls-cert"), cert,
          QStringLiteral("--tls-key"), key},
         2,
         QStringLiteral("--tls: \"yes\" is not required, optional or off")},
        {"no certificate file",
         {QStringLiteral("--tls-cert"), dir + QStringLiteral("/none.crt"),
          QStringLiteral("--tls-key"), key},
         1,
         QStringLiteral("cannot read the TLS certificate %1/none.crt").arg(dir)},
        {"not a certificate",
         {QStringLiteral("--tls-cert"), garbage, QStringLiteral("--tls-key"), key},
         1,
         QStringLiteral("the TLS certificate %1 holds no PEM certificate").arg(garbage)},
        {"the key of another certificate",
         {QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"), other.key},
         1,
         QStringLiteral("the TLS key %1 does not belong to the certificate %2")
             .arg(other.key, cert)},
        {"a certificate as its own key",
         {QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"), cert},
         1,
         QStringLiteral("the TLS key %1 holds no PEM private key").arg(cert)},
    };
    for (const Case &c : cases) {
        // Each row shares the same valid arguments and adds only its TLS options. Port 0 lets the
        // system pick a free port, so a port already in use cannot be the reason for a failure.
        const ToolRun run =
            runTool(QStringList{QStringLiteral("serve"), QStringLiteral("--catalogue"),
                                QStringLiteral("sqlite:") + catalogue, QStringLiteral("--users"),
                                server.usersFile(), QStringLiteral("--listen"),
                                QStringLiteral("127.0.0.1:0")} +
                    c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.output;
        EXPECT_TRUE(run.output.contains(c.sentence)) << c.name << ": " << run.output;
        // The refusal must come before the server announces its port; a server that listens first
        // and then gives up would fail here.
        EXPECT_FALSE(run.output.contains(QStringLiteral("listening on"))) << c.name;
    }
}

// Fills one address's allowance with connections that never finish the handshake. It then checks
// in turn that this address is refused, that another is served, that the log-in limit clears the
// stallers, and that the first address can log in again.
TEST(TlsHardening, HandshakeStallersHoldTheirPlaceNoLongerThanTheLogInLimit)
{
    ServedCatalogue served;
    QString error;
    ASSERT_TRUE(served.server().setTls(QStringLiteral("required"), &error)) << error;
    // The limit of 4 equals the number of stallers opened below, so exactly one more connection
    // goes over it. The short log-in time keeps the wait for their removal brief.
    ASSERT_TRUE(
        served.start(kProducts,
                     {QStringLiteral("--login-timeout-ms"), QStringLiteral("1500"),
                      QStringLiteral("--max-unauthenticated-per-address"), QStringLiteral("4")},
                     &error))
        << error;
    // Binding to a separate loopback address makes the server count these sockets apart from
    // clients on other addresses.
    const QHostAddress staller(QStringLiteral("127.0.0.7"));
    // Two silent sockets and two that stop inside the handshake (a TLS
    // record header announcing a ClientHello that never comes).
    std::vector<std::unique_ptr<QTcpSocket>> stallers;
    for (int i = 0; i < 4; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        ASSERT_TRUE(s->bind(staller));
        s->connectToHost(QHostAddress::LocalHost, served.port());
        ASSERT_TRUE(s->waitForConnected(kWaitMs));
        // Sockets 0 and 1 stay silent; 2 and 3 send the start of a handshake. The server must time
        // out both kinds.
        if (i >= 2) {
            // The last two bytes are the record's length, 0x0200 or 512 bytes. None of them is
            // ever sent, so the server is left waiting in the middle of a record.
            s->write(QByteArray::fromHex("1603010200"));
            s->waitForBytesWritten(kWaitMs);
        }
        // The vector keeps the sockets open. Destroying one at the end of its loop pass would
        // close it and free its place, and the limit would never be reached.
        stallers.push_back(std::move(s));
    }
    // The address is at its limit: a fifth is turned away...
    RawClient fifth;
    fifth.setTls(true);
    EXPECT_FALSE(fifth.connectTo(served.port(), &error, staller));
    // ...while a terminal elsewhere logs in over TLS.
    const auto terminal = served.logIn(&error, QHostAddress(QStringLiteral("127.0.0.8")));
    ASSERT_TRUE(terminal) << error;
    EXPECT_EQ(replyType(terminal->query(kLookup)), QStringLiteral("result"));
    // Every staller is closed by the log-in limit.
    for (auto &s : stallers) {
        QDeadlineTimer deadline(kWaitMs);
        while (s->state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
            // No event loop runs here, so this wait is what lets the socket notice that the server
            // has closed it. It can also return because bytes came in, hence the loop. At least 1
            // ms is passed, so the call still waits when the deadline is just running out.
            s->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
            s->readAll();
        }
        // If the deadline passes first the socket is still connected, and this fails rather than
        // the loop running on.
        EXPECT_NE(s->state(), QAbstractSocket::ConnectedState);
    }
    // The server writes its log on a thread of its own.
    EXPECT_TRUE(served.server().waitForLog(
        QRegularExpression(QStringLiteral("closed: TLS handshake not done within 1500 ms"))))
        << served.server().log();
    // And the place is free again.
    RawClient after;
    after.setTls(true);
    EXPECT_TRUE(after.logIn(served.port(), served.server().user(), served.server().password(),
                            &error, staller))
        << error;
}

// Sends a log-in and forty large queries in one go and then leaves the replies unread, so they
// pile up on the server until it drops the client. The proof is taken from the server's log, not
// from the client socket, because reading there would relieve the very backlog being tested.
TEST(TlsHardening, AClientThatNeverReadsIsDroppedAtTheUnsentLimit)
{
    // Inside TLS the replies wait encrypted in the socket; they count
    // against the limit all the same (twice the 1 MiB frame limit here).
    TestServer server;
    QString error;
    ASSERT_TRUE(server.setTls(QStringLiteral("required"), &error)) << error;
    const QString catalogue = QDir(server.dir()).filePath(QStringLiteral("c.db"));
    QList<Product> rows;
    // The row number is padded to twelve digits after a leading 2, so the codes are unique and 13
    // characters long: row 7 becomes 2000000000007. The long names serve to make each reply large.
    for (int i = 0; i < 5000; ++i)
        rows.append({QStringLiteral("2%1").arg(i, 12, 10, QLatin1Char('0')),
                     QStringLiteral("Ürün %1 Çay Şeker İçecek Uzun Ad").arg(i),
                     QStringLiteral("3.75"), std::nullopt});
    writeSqliteCatalogue(catalogue, rows);
    ASSERT_TRUE(server.start(
        catalogue, {QStringLiteral("--max-frame-bytes"), QStringLiteral("1048576")}, &error))
        << error;
    auto s = tlsSocket();
    s->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    // The fixed address lets the log pattern below pick out this client; its port is chosen by the
    // system and matched as any digits.
    s->bind(QHostAddress(QStringLiteral("127.0.0.9")));
    s->connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
    ASSERT_TRUE(s->waitForEncrypted(kWaitMs)) << s->errorString();
    // About 400 kB a reply, 40 of them asked for at once; none is read.
    QByteArray payload = connectFrame(server.user(), server.password());
    protocol::CallRequest all;
    all.method = kLookupMethod;
    all.provider = kLookupProvider;
    all.commandText = QStringLiteral("select * from urunler");
    // Forty replies of about 400 kB make some 16 MB. The limit of twice 1,048,576 bytes is passed
    // after about six of them, which leaves ample room for what the system's own socket buffers
    // absorb.
    for (int i = 1; i <= 40; ++i) {
        all.id = i;
        payload += protocol::encodeFrame(all.toJson());
    }
    s->write(payload);
    // write() only queues the bytes. flush() pushes them out without entering the event loop,
    // where the socket would also begin to take in replies.
    s->flush();
    EXPECT_TRUE(server.waitForLog(
        QRegularExpression(QStringLiteral("127\\.0\\.0\\.9:\\d+ dropped: \\d+ bytes of replies "
                                          "not taken by the client")),
        60000))
        << server.log();
    // Others are served meanwhile.
    RawClient terminal;
    terminal.setTls(true);
    ASSERT_TRUE(terminal.logIn(server.port(), server.user(), server.password(), &error)) << error;
    EXPECT_EQ(replyType(terminal.query(kLookup)), QStringLiteral("result"));
}

// 1,000 terminals log in at once over TLS, four from each of 250 loopback
// addresses, driven by one event loop: every handshake and log-in is in
// flight together, as after a shop's network comes back.
TEST(TlsHardening, AThousandSimultaneousLogInsFrom250AddressesAreAllServed)
{
    TestServer server;
    QString error;
    ASSERT_TRUE(server.setTls(QStringLiteral("required"), &error)) << error;
    const QString catalogue = QDir(server.dir()).filePath(QStringLiteral("c.db"));
    writeSqliteCatalogue(catalogue, kProducts);
    // This process makes all 1,000 client handshakes on one thread, on a
    // machine the server shares: the log-in limit is raised so that it
    // cannot turn this side's own slowness into refusals. How long the
    // burst takes is measured in bench/ (docs/performance.md).
    ASSERT_TRUE(server.start(
        catalogue, {QStringLiteral("--login-timeout-ms"), QStringLiteral("120000")}, &error))
        << error;
    constexpr int kTerminals = 1000;
    constexpr int kAddresses = 250;
    // One frame serves all the terminals. The handlers below hold it by reference, so it has to
    // outlive the event loop that runs them.
    const QByteArray hello = connectFrame(server.user(), server.password());
    // What one terminal needs until its answer is known. An empty outcome means no answer yet;
    // afterwards it holds the message type, an error code or the text of a socket error.
    struct Terminal
    {
        std::unique_ptr<QSslSocket> socket;
        protocol::FrameReader reader;
        QString outcome;
    };
    // Created at full size because the handlers keep references to the elements. Growing the
    // vector later would move them and leave those references dangling.
    std::vector<Terminal> terminals(kTerminals);
    int done = 0;
    for (int i = 0; i < kTerminals; ++i) {
        Terminal &t = terminals[size_t(i)];
        t.socket = tlsSocket();
        QSslSocket *s = t.socket.get();
        s->bind(QHostAddress(QStringLiteral("127.0.10.%1").arg(1 + i % kAddresses)));
        // The log-in goes out as soon as this socket's own handshake is done, without waiting for
        // the other terminals.
        QObject::connect(s, &QSslSocket::encrypted, s, [s, &hello] { s->write(hello); });
        QObject::connect(s, &QSslSocket::readyRead, s, [&t, &done] {
            t.reader.append(t.socket->readAll());
            QJsonObject message;
            QString why;
            // A frame may arrive in pieces; the reader keeps them and the outcome stays empty
            // until a whole one is there. Only the first message counts, so a terminal raises the
            // counter once at most.
            if (t.outcome.isEmpty() &&
                t.reader.next(&message, &why) == protocol::FrameReader::Status::Frame) {
                t.outcome = protocol::messageType(message) == QLatin1String("error")
                                ? message.value(QStringLiteral("code")).toString()
                                : protocol::messageType(message);
                ++done;
            }
        });
        QObject::connect(s, &QAbstractSocket::errorOccurred, s, [&t, &done, s] {
            // An error after the answer is ignored. Otherwise a connection closed after a refusal
            // would be counted twice and its code overwritten, and the loop below would stop
            // before every terminal had answered.
            if (t.outcome.isEmpty()) {
                t.outcome = QStringLiteral("socket error: ") + s->errorString();
                ++done;
            }
        });
    }
    // Connecting starts only after every socket has its handlers. The call returns at once, so the
    // attempts overlap instead of running one after another.
    for (Terminal &t : terminals)
        t.socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
    // Longer than the server's 120-second log-in limit, so a terminal that the limit turns away
    // can still report why instead of showing up as unanswered.
    QDeadlineTimer deadline(180000);
    // The handlers run inside processEvents on this same thread, which is why the plain counter
    // needs no lock.
    while (done < kTerminals && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    int connected = 0;
    QString firstFailure;
    for (const Terminal &t : terminals) {
        if (t.outcome == QLatin1String("connected"))
            ++connected;
        else if (firstFailure.isEmpty())
            firstFailure = t.outcome.isEmpty() ? QStringLiteral("(no answer)") : t.outcome;
    }
    EXPECT_EQ(connected, kTerminals) << "first failure: " << firstFailure;
    // The server's log thread may still be writing the last lines.
    QDeadlineTimer logged(10000);
    // Waits only while there are too few lines. The comparison after it asks for the exact number,
    // so a log-in recorded twice fails as well.
    while (server.log().count(QStringLiteral("-> connected in")) < kTerminals &&
           !logged.hasExpired())
        QThread::msleep(20);
    EXPECT_EQ(server.log().count(QStringLiteral("-> connected in")), kTerminals);
}

// Makes one certificate pair with the cert command and checks the files and the printed
// fingerprint. It then repeats the command in ways that must leave the certificate untouched, and
// lastly with --force, which must replace it. The order matters: the refusals are tested against
// the files of the first run.
TEST(CertCommand, MakesAKeyOnlyItsOwnerReadsAndKeepsExistingFiles)
{
    TestServer fixture;
    const QString dir = fixture.dir();
    const QString cert = QDir(dir).filePath(QStringLiteral("made.crt"));
    const QString key = QDir(dir).filePath(QStringLiteral("made.key"));
    // Holds only the two paths. Run again without --force it is itself the "existing files" row.
    const QStringList base{QStringLiteral("cert"), QStringLiteral("--cert"), cert,
                           QStringLiteral("--key"), key};
    const ToolRun made = runTool(
        base + QStringList{QStringLiteral("--names"), QStringLiteral("kasa-1,127.0.0.1,::1"),
                           QStringLiteral("--days"), QStringLiteral("30")});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    // The mask covers Qt's four groups of permission bits: owner, current user, group and others.
    // Testing for equality, not just for the wanted bits, is what proves that group and others
    // have no access at all.
    EXPECT_EQ(QFileInfo(key).permissions() & 0x7777,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                  QFileDevice::WriteUser);
    EXPECT_TRUE(QFileInfo(cert).permissions() & QFileDevice::ReadOther);
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(cert);
    ASSERT_EQ(certificates.size(), 1);
    // Refers to the certificate as read into memory, so it still describes the first one after
    // --force has rewritten the file; the last check relies on that. Inside the loop below, the
    // same name means a table row.
    const QSslCertificate &c = certificates.first();
    EXPECT_EQ(c.publicKey().algorithm(), QSsl::Ec);
    EXPECT_EQ(c.publicKey().length(), 256);
    EXPECT_TRUE(c.isSelfSigned());
    QStringList names;
    const auto alternatives = c.subjectAlternativeNames();
    for (auto it = alternatives.cbegin(); it != alternatives.cend(); ++it)
        names.append(it.value());
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("::1"),
                                  QStringLiteral("kasa-1")}));
    // daysTo() counts midnights, not spans of 24 hours. A certificate made just before midnight
    // and checked just after it has 29 left, so both 29 and 30 are accepted.
    const qint64 days = QDateTime::currentDateTimeUtc().daysTo(c.expiryDate());
    EXPECT_TRUE(days >= 29 && days <= 30) << days;
    EXPECT_TRUE(made.output.contains(QStringLiteral("fingerprint ") +
                                     protocol::certificateFingerprint(c.toDer())))
        << made.output;

    struct Case
    {
        const char *name;
        QStringList args;
        int exitCode;
        QString sentence;
    };
    // Two of the bad-option rows carry --force on purpose: the options must be refused before
    // anything is overwritten, even when overwriting was asked for.
    const Case cases[] = {
        {"existing files are kept", base, 1, QStringLiteral("%1 exists; it is kept").arg(cert)},
        {"a name with a comma inside cannot smuggle an extension",
         base + QStringList{QStringLiteral("--force"), QStringLiteral("--names"),
                            QStringLiteral("ok,DNS:evil")},
         2, QStringLiteral("\"DNS:evil\" is neither a host name nor an IP address")},
        {"days out of range",
         base +
             QStringList{QStringLiteral("--force"), QStringLiteral("--days"), QStringLiteral("0")},
         2, QStringLiteral("--days")},
        {"no key path",
         {QStringLiteral("cert"), QStringLiteral("--cert"), cert},
         2,
         QStringLiteral("--key is missing")},
    };
    // Takes the certificate's bytes before the refused runs, for comparison after each of them.
    const QByteArray before = QFile(cert).exists() ? [&] {
        QFile f(cert);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }()
                                                   : QByteArray();
    for (const Case &c : cases) {
        const ToolRun run = runTool(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.output;
        EXPECT_TRUE(run.output.contains(c.sentence)) << c.name << ": " << run.output;
        QFile f(cert);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // Comparing the bytes catches a file that was rewritten even though the command reported a
        // refusal.
        EXPECT_EQ(f.readAll(), before) << c.name << ": the certificate was changed";
    }
    const ToolRun forced = runTool(base + QStringList{QStringLiteral("--force")});
    EXPECT_EQ(forced.exitCode, 0) << forced.output;
    // The old fingerprint must be gone from the output: success alone would not show that a new
    // certificate was made.
    EXPECT_FALSE(forced.output.contains(protocol::certificateFingerprint(c.toDer())));
}

}  // namespace
