/*
 * Drives one socket synchronously: connectTo opens it and makes the TLS handshake if asked,
 * connectWith sends the connect message, and call() sends a request and waits for an answer.
 * Answers are not matched to requests by id: the next frame received is taken as the reply, so
 * each reply has to be read before the next request is sent. Bytes that arrive ahead of need wait
 * in m_reader between calls to receive().
 */
#include "RawClient.h"

#include "Fingerprint.h"
#include "LookupCommand.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QSslConfiguration>

namespace etikon::test {

// An address given in from wins over the client's own. Connecting and the handshake each have
// their own limit of kWaitMs, so with TLS the call may take up to 20 seconds.
bool RawClient::connectTo(quint16 port, QString *error, const QHostAddress &from)
{
    const QHostAddress local = from.isNull() ? m_local : from;
    // Binding has to come before connecting, since it fixes the source address of the connection.
    if (!local.isNull() && !m_socket.bind(local)) {
        if (error)
            *error =
                QStringLiteral("cannot bind %1: %2").arg(local.toString(), m_socket.errorString());
        return false;
    }
    m_socket.connectToHost(QHostAddress::LocalHost, port);
    if (!m_socket.waitForConnected(kWaitMs)) {
        if (error)
            *error = m_socket.errorString();
        return false;
    }
    if (!m_tls)
        return true;
    // Has to be set before the handshake starts. With verification off, a self-signed certificate
    // does not end the handshake, and a test can compare peerFingerprint() afterwards.
    QSslConfiguration c = m_socket.sslConfiguration();
    c.setPeerVerifyMode(QSslSocket::VerifyNone);
    c.setCaCertificates({});
    m_socket.setSslConfiguration(c);
    m_socket.startClientEncryption();
    if (m_socket.waitForEncrypted(kWaitMs))
        return true;
    if (error)
        *error = QStringLiteral("TLS handshake failed: %1").arg(m_socket.errorString());
    return false;
}

QString RawClient::peerFingerprint() const
{
    const QSslCertificate certificate = m_socket.peerCertificate();
    return certificate.isNull() ? QString() : protocol::certificateFingerprint(certificate.toDer());
}

// A protocol outside the two named ones is reported as "other".
QString RawClient::tlsVersion() const
{
    if (!m_socket.isEncrypted())
        return {};
    switch (m_socket.sessionProtocol()) {
        case QSsl::TlsV1_2:
            return QStringLiteral("TLSv1.2");
        case QSsl::TlsV1_3:
            return QStringLiteral("TLSv1.3");
        default:
            return QStringLiteral("other");
    }
}

// True means that all bytes were handed to the operating system, not that the server has read
// them. One deadline covers the whole send.
bool RawClient::sendRaw(const QByteArray &bytes)
{
    if (m_socket.write(bytes) != bytes.size())
        return false;
    QDeadlineTimer deadline(kWaitMs);
    // Under TLS, bytes leave the plain buffer once encrypted but may still wait in the encrypted
    // one, so both are counted.
    const auto unsent = [this] {
        return m_socket.bytesToWrite() + m_socket.encryptedBytesToWrite();
    };
    while (unsent() > 0 && !deadline.hasExpired())
        if (!m_socket.waitForBytesWritten(int(deadline.remainingTime())))
            break;
    return unsent() == 0;
}

// Buffered frames come first, because one read may bring several. Socket data is taken before the
// connection state is checked, so a reply sent just before the server closes is still returned.
std::optional<QJsonObject> RawClient::receive(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (true) {
        QJsonObject message;
        QString error;
        if (m_reader.next(&message, &error) == protocol::FrameReader::Status::Frame)
            return message;
        if (m_socket.bytesAvailable() > 0) {
            m_reader.append(m_socket.readAll());
            continue;
        }
        if (deadline.hasExpired() || m_socket.state() != QAbstractSocket::ConnectedState)
            return std::nullopt;
        // At least 1 ms, because Qt takes a negative timeout as no limit.
        m_socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
}

// Whatever arrives meanwhile is thrown away and does not reach receive(). A client that is not
// connected gets true at once.
bool RawClient::waitForClosed(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (m_socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        // The return value is not needed: the loop's condition tells a closed connection from a
        // timeout.
        m_socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        m_socket.readAll();
    }
    return m_socket.state() != QAbstractSocket::ConnectedState;
}

QStringList RawClient::terminalParams(const QString &user, const QString &password)
{
    return {QStringLiteral("DriverUnit=Data.DBXDataSnap"),
            QStringLiteral("HostName= 10.0.0.5 "),
            QStringLiteral("port=211"),
            QStringLiteral("CommunicationProtocol=tcp/ip"),
            QStringLiteral("User_Name=") + user,
            QStringLiteral("Password=") + password,
            QStringLiteral("DBHostName=  10.0.0.5"),
            QStringLiteral("Filters=")};
}

// No value means either that sending failed or that no frame came in time.
std::optional<QJsonObject> RawClient::connectWith(const QStringList &params, int protocolVersion)
{
    protocol::ConnectRequest request;
    request.protocol = protocolVersion;
    request.params = params;
    if (!send(request.toJson()))
        return std::nullopt;
    return receive();
}

// Only a reply of type "connected" counts as success. *why is written on failure alone, with the
// socket's error or the whole reply as JSON; after a refusal the socket is not closed here.
bool RawClient::logIn(quint16 port,
                      const QString &user,
                      const QString &password,
                      QString *why,
                      const QHostAddress &from)
{
    QString error;
    if (!connectTo(port, &error, from)) {
        if (why)
            *why = error;
        return false;
    }
    const auto reply = connectWith(terminalParams(user, password));
    const bool ok = reply && protocol::messageType(*reply) == QLatin1String("connected");
    if (!ok && why)
        *why = describe(reply);
    return ok;
}

// The id is used up when the request is built, not when it is sent, and the numbering goes on
// across reconnects.
protocol::CallRequest RawClient::lookupCall(const QString &sql, int rowCount, int options)
{
    protocol::CallRequest r;
    r.id = m_nextId++;
    r.method = kLookupMethod;
    r.provider = kLookupProvider;
    r.rowCount = rowCount;
    r.options = options;
    r.commandText = sql;
    return r;
}

std::optional<QJsonObject> RawClient::call(const protocol::CallRequest &request)
{
    if (!send(request.toJson()))
        return std::nullopt;
    return receive();
}

std::optional<QJsonObject> RawClient::query(const QString &sql, int rowCount)
{
    return call(lookupCall(sql, rowCount));
}

// 0 means that the lookup worked and found nothing, while -1 means that it failed. *code is left
// untouched on success.
int RawClient::lookUp(const QString &barcode, QString *code)
{
    const auto reply = query(remote::lookupCommandText(barcode));
    if (replyType(reply) == QLatin1String("result"))
        return reply->value(QStringLiteral("recordCount")).toInt();
    if (code)
        *code = reply ? errorCode(reply) : QStringLiteral("no reply");
    return -1;
}

// The empty text for a missing reply lets callers compare the type without checking for a reply
// first.
QString replyType(const std::optional<QJsonObject> &reply)
{
    return reply ? protocol::messageType(*reply) : QString();
}

QString errorCode(const std::optional<QJsonObject> &reply)
{
    if (!reply || protocol::messageType(*reply) != QLatin1String("error"))
        return {};
    return reply->value(QStringLiteral("code")).toString();
}

QString describe(const std::optional<QJsonObject> &reply)
{
    if (!reply)
        return QStringLiteral("(no reply)");
    return QString::fromUtf8(QJsonDocument(*reply).toJson(QJsonDocument::Compact));
}

}  // namespace etikon::test
