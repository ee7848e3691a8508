#pragma once

// A small blocking client speaking the raw price-service protocol, built on
// src/protocol, so that tests see exactly what the server sends. It may
// connect from an address of its own in 127.0.0.0/8, so that one test
// process is several terminals to the server, and speak TLS (setTls), taking
// whatever certificate the server shows: what it was is in
// peerFingerprint(). Every wait is bounded.

#include "Frame.h"
#include "Messages.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QSslSocket>
#include <QStringList>

#include <optional>
#include <ostream>

// Lets GoogleTest print QString values in assertions and failure messages.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}
inline std::ostream &operator<<(std::ostream &os, const QString &s)
{
    return os << s.toStdString();
}

namespace etikon::test {

constexpr int kWaitMs = 10000;

// The method and provider of the terminal's calls.
inline const QString kLookupMethod = QStringLiteral("TServerMethods1 .AS_GetRecords");
inline const QString kLookupProvider = QStringLiteral("DataSetProvider1");

class RawClient
{
public:
    RawClient() = default;
    // A client that connects from localAddress ("127.0.0.11") unless a
    // call names another.
    explicit RawClient(const QHostAddress &localAddress) : m_local(localAddress) {}

    // Connects to the server on 127.0.0.1; with from set, from that local
    // address (another loopback address such as 127.0.0.2 is another client
    // address to the server), else from the client's own, if it has one.
    bool connectTo(quint16 port, QString *error = nullptr, const QHostAddress &from = {});
    // Whether connectTo (and logIn) makes a TLS handshake after connecting.
    void setTls(bool tls) { m_tls = tls; }
    // The server's certificate ("SHA256:..."), once a TLS handshake is done.
    QString peerFingerprint() const;
    // The TLS version agreed ("TLSv1.3"), or "" in clear text.
    QString tlsVersion() const;
    bool sendRaw(const QByteArray &bytes);
    bool send(const QJsonObject &message) { return sendRaw(protocol::encodeFrame(message)); }

    // The next frame, or nothing when the connection closed or the wait ran out.
    std::optional<QJsonObject> receive(int timeoutMs = kWaitMs);
    // True when the server closes the connection within the time.
    bool waitForClosed(int timeoutMs = kWaitMs);
    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

    // A connect message with a parameter list like the terminal's.
    static QStringList terminalParams(const QString &user, const QString &password);
    std::optional<QJsonObject> connectWith(const QStringList &params, int protocolVersion = 1);
    // Connects to the port and logs in; false (with the reply) when refused.
    bool logIn(quint16 port,
               const QString &user,
               const QString &password,
               QString *why = nullptr,
               const QHostAddress &from = {});

    protocol::CallRequest lookupCall(const QString &sql, int rowCount = -1, int options = 1);
    std::optional<QJsonObject> call(const protocol::CallRequest &request);
    std::optional<QJsonObject> query(const QString &sql, int rowCount = -1);
    // The terminal's lookup of a barcode, with the client's own command
    // text: the number of rows, or -1 with the error code (or "no reply")
    // in *code.
    int lookUp(const QString &barcode, QString *code = nullptr);

private:
    QHostAddress m_local;
    QSslSocket m_socket;
    bool m_tls = false;
    protocol::FrameReader m_reader{64 * 1024 * 1024};
    qint64 m_nextId = 1;
};

// The type of a reply, or "" when there was none.
QString replyType(const std::optional<QJsonObject> &reply);
// The code of an error reply, or "" for any other message.
QString errorCode(const std::optional<QJsonObject> &reply);
// A short text of a reply for failure messages.
QString describe(const std::optional<QJsonObject> &reply);

}  // namespace etikon::test
