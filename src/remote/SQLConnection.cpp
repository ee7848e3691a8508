#include "SQLConnection.h"

#include "Fingerprint.h"
#include "RemoteError.h"
#include "ServerTrust.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QtEndian>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace etikon::remote {

namespace {

int remainingMs(const QDeadlineTimer &deadline)
{
    return int(std::clamp<qint64>(deadline.remainingTime(), 0, std::numeric_limits<int>::max()));
}

// "15 s", "0.5 s": time limits as a person reads them.
QString seconds(int ms)
{
    return QCoreApplication::translate("etikon::remote::SQLConnection", "%1 s")
        .arg(QString::number(ms / 1000.0));
}

// Keeps the flag set for one blocking operation and restores it afterwards,
// so nested operations (call() opening the connection) leave it right.
class BusyScope
{
public:
    explicit BusyScope(bool &flag) : m_flag(flag), m_previous(flag) { m_flag = true; }
    ~BusyScope() { m_flag = m_previous; }
    BusyScope(const BusyScope &) = delete;
    BusyScope &operator=(const BusyScope &) = delete;

private:
    bool &m_flag;
    bool m_previous;
};

// JSON carries numbers as doubles. The whole numbers of a reply (protocol,
// id, recordCount) are checked here, as doubles, before the shared decoders
// convert them to integers: a double outside the integer's range does not
// convert to anything defined.
constexpr double kMaxExactWhole = 9007199254740992.0;  // 2^53

// An empty string when member key is a whole number within [min, max], else
// what is wrong with it. A member that is absent is left to the decoders.
QString checkWholeNumber(const QJsonObject &o, const char *key, double min, double max)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined())
        return QString();
    const double d = v.toDouble();
    if (!v.isDouble() || !(d >= min && d <= max) || std::floor(d) != d)
        return QStringLiteral("member \"%1\" must be a whole number from %2 to %3")
            .arg(QLatin1String(key), QString::number(min, 'f', 0), QString::number(max, 'f', 0));
    return QString();
}

// Counts, in a JSON text, the arrays ('[' outside strings) and the values
// (',' '[' and '{' outside strings: at least one less than the number of
// values of every array and object, plus one for each array and object).
// Stops counting once either passes its limit.
struct JsonCounts
{
    qsizetype arrays = 0;
    qsizetype values = 0;
};
JsonCounts countJson(QByteArrayView json, qsizetype maxArrays, qsizetype maxValues)
{
    JsonCounts n;
    bool inString = false;
    for (qsizetype i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
                ++n.arrays;
                ++n.values;
                break;
            case '{':
            case ',':
                ++n.values;
                break;
            default:
                continue;
        }
        if (n.arrays > maxArrays || n.values > maxValues)
            break;
    }
    return n;
}

// Resolves a host name within the deadline. QTcpSocket would resolve it with
// an unbounded blocking look-up inside waitForConnected(), so the look-up runs
// on a thread of its own that is abandoned when the deadline passes.
QList<QHostAddress> resolve(const QString &host,
                            QAbstractSocket::NetworkLayerProtocol protocol,
                            const QDeadlineTimer &deadline,
                            QString *error)
{
    QHostAddress literal;
    if (literal.setAddress(host))
        return {literal};

    struct Shared
    {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<QHostInfo> info;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, host] {
        QHostInfo info = QHostInfo::fromName(host);
        const std::lock_guard lock(shared->mutex);
        shared->info = std::move(info);
        shared->done.notify_all();
    }).detach();

    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_for(lock, std::chrono::milliseconds(remainingMs(deadline)),
                               [&] { return shared->info.has_value(); })) {
        *error = QCoreApplication::translate("etikon::remote::SQLConnection",
                                             "the name was not resolved in time");
        return {};
    }
    if (shared->info->error() != QHostInfo::NoError) {
        *error = shared->info->errorString();
        return {};
    }
    QList<QHostAddress> addresses;
    for (const QHostAddress &a : shared->info->addresses())
        if (protocol == QAbstractSocket::AnyIPProtocol || a.protocol() == protocol)
            addresses.append(a);
    // The price server usually listens on IPv4 only: try those addresses first.
    std::stable_sort(addresses.begin(), addresses.end(), [](const auto &a, const auto &b) {
        return a.protocol() == QAbstractSocket::IPv4Protocol &&
               b.protocol() != QAbstractSocket::IPv4Protocol;
    });
    if (addresses.isEmpty())
        *error = QCoreApplication::translate("etikon::remote::SQLConnection",
                                             "the name has no address of the wanted IP version");
    return addresses;
}

}  // namespace

SQLConnection::SQLConnection(const ClientConfig &config, QObject *parent)
    : QObject(parent), m_config(config), m_params(designTimeParams(config))
{
}

SQLConnection::~SQLConnection()
{
    dropConnection(false);
}

QStringList SQLConnection::designTimeParams(const ClientConfig &config)
{
    return {QStringLiteral("DriverUnit=") + driverUnit(),
            QStringLiteral("CommunicationProtocol=") + communicationProtocol(),
            QStringLiteral("DatasnapContext=") + datasnapContext(),
            QStringLiteral("DriverAssemblyLoader=") + driverAssemblyLoader(),
            QStringLiteral("DriverName=DataSnap"),
            QStringLiteral("HostName=") + config.host,
            QStringLiteral("port=") + QString::number(config.port),
            QStringLiteral("Filters={}"),
            QStringLiteral("CommunicationIPVersion=IP_IPv4"),
            QStringLiteral("User_Name=") + config.user,
            QStringLiteral("Password=") + config.password};
}

QString SQLConnection::driverAssemblyLoader()
{
    return QStringLiteral("Etikon.Remote.ClientDriverLoader,etikon_remote");
}

QString SQLConnection::paramValue(const QString &key) const
{
    for (const QString &entry : m_params) {
        const qsizetype eq = entry.indexOf(u'=');
        const QStringView name = eq < 0 ? QStringView(entry) : QStringView(entry).left(eq);
        if (name.compare(key, Qt::CaseInsensitive) == 0)
            return eq < 0 ? QString() : entry.mid(eq + 1);
    }
    return QString();
}

bool SQLConnection::connected() const
{
    return m_connected;
}

SQLConnection::Endpoint SQLConnection::endpoint() const
{
    Endpoint e;
    e.host = paramValue(QStringLiteral("HostName")).trimmed();
    if (e.host.isEmpty())
        throw RemoteError(QStringLiteral("config"),
                          tr("no price server address: the connection's HostName is empty"));
    const QString portText = paramValue(QStringLiteral("port"));
    bool ok = false;
    const uint port = portText.trimmed().toUInt(&ok);
    if (!ok || port < 1 || port > 65535)
        throw RemoteError(
            QStringLiteral("config"),
            tr("the connection's port \"%1\" is not a port number (1-65535)").arg(portText));
    e.port = quint16(port);
    const bool ipv6 = e.host.contains(u':');
    e.label = (ipv6 ? u'[' + e.host + u']' : e.host) + u':' + QString::number(e.port);
    return e;
}

std::unique_ptr<QTcpSocket> SQLConnection::connectSocket(const Endpoint &endpoint)
{
    const QString version = paramValue(QStringLiteral("CommunicationIPVersion")).trimmed();
    const auto protocol = version.compare(QStringLiteral("IP_IPv4"), Qt::CaseInsensitive) == 0
                              ? QAbstractSocket::IPv4Protocol
                          : version.compare(QStringLiteral("IP_IPv6"), Qt::CaseInsensitive) == 0
                              ? QAbstractSocket::IPv6Protocol
                              : QAbstractSocket::AnyIPProtocol;
    const QDeadlineTimer deadline(m_config.connectTimeoutMs);
    const QString within = tr("cannot connect to the price server at %1 within %2")
                               .arg(endpoint.label, seconds(m_config.connectTimeoutMs));
    QString why;
    const QList<QHostAddress> addresses = resolve(endpoint.host, protocol, deadline, &why);
    if (addresses.isEmpty()) {
        if (deadline.hasExpired())
            throw RemoteError(QStringLiteral("timeout"), within);
        throw RemoteError(
            QStringLiteral("transport"),
            tr("cannot connect to the price server at %1: %2").arg(endpoint.label, why));
    }
    for (const QHostAddress &address : addresses) {
        // With TLS the same socket starts in clear text and makes the
        // handshake once connected; without, it is a plain TCP socket.
        std::unique_ptr<QTcpSocket> socket =
            m_config.tls ? std::make_unique<QSslSocket>() : std::make_unique<QTcpSocket>();
        // The price server is on the shop's own network: never through a proxy.
        socket->setProxy(QNetworkProxy::NoProxy);
        socket->connectToHost(address, endpoint.port);
        if (socket->waitForConnected(remainingMs(deadline))) {
            // Every request is one small frame sent whole, and a posted one
            // may be followed at once by the next: Nagle's algorithm would
            // hold the second back until the first is acknowledged.
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            if (m_config.tls)
                startTls(static_cast<QSslSocket *>(socket.get()), endpoint, deadline);
            return socket;
        }
        why = socket->error() == QAbstractSocket::SocketTimeoutError ? QString()
                                                                     : socket->errorString();
        socket->abort();
        if (deadline.hasExpired())
            break;
    }
    if (why.isEmpty())
        throw RemoteError(QStringLiteral("timeout"), within);
    throw RemoteError(QStringLiteral("transport"),
                      tr("cannot connect to the price server at %1: %2").arg(endpoint.label, why));
}

void SQLConnection::startTls(QSslSocket *socket,
                             const Endpoint &endpoint,
                             const QDeadlineTimer &deadline)
{
    const ServerTrust trust(m_config);
    trust.prepare(socket, endpoint.host);
    if (m_inspecting)
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    socket->startClientEncryption();
    if (!socket->waitForEncrypted(remainingMs(deadline))) {
        const bool timedOut = socket->error() == QAbstractSocket::SocketTimeoutError ||
                              (deadline.hasExpired() && socket->sslHandshakeErrors().isEmpty());
        const QString message = timedOut
                                    ? tr("no TLS handshake with the price server at %1 within %2")
                                          .arg(endpoint.label, seconds(m_config.connectTimeoutMs))
                                    : trust.handshakeFailure(*socket, endpoint.label);
        socket->abort();
        throw RemoteError(timedOut ? QStringLiteral("timeout") : QStringLiteral("tls"), message);
    }
    if (m_inspecting) {
        m_inspected = protocol::certificateFingerprint(socket->peerCertificate().toDer());
        return;
    }
    try {
        trust.check(*socket, endpoint.label);
    } catch (...) {
        socket->abort();
        throw;
    }
}

qint64 SQLConnection::unsentBytes() const
{
    const auto *ssl = qobject_cast<const QSslSocket *>(m_socket.get());
    return m_socket->bytesToWrite() + (ssl ? ssl->encryptedBytesToWrite() : 0);
}

QString SQLConnection::inspectFingerprint()
{
    if (!m_config.tls)
        throw RemoteError(QStringLiteral("config"),
                          tr("etikon.ini says tls=off: this checker makes no TLS connection"));
    const Endpoint target = endpoint();
    const BusyScope busy(m_busy);
    m_inspecting = true;
    m_inspected.clear();
    try {
        std::unique_ptr<QTcpSocket> socket = connectSocket(target);
        socket->abort();
    } catch (...) {
        m_inspecting = false;
        throw;
    }
    m_inspecting = false;
    return m_inspected;
}

void SQLConnection::open()
{
    if (m_connected)
        return;
    const Endpoint target = endpoint();
    {
        const BusyScope busy(m_busy);
        m_socket = connectSocket(target);
        m_peer = target.label;
        m_reader = protocol::FrameReader(protocol::kDefaultMaxFrameBytes);
        m_pending.clear();
        connect(m_socket.get(), &QAbstractSocket::disconnected, this,
                &SQLConnection::onSocketDisconnected);
        logIn();
        m_connected = true;
    }
    if (m_afterConnect)
        m_afterConnect();
}

void SQLConnection::logIn()
{
    protocol::ConnectRequest request;
    request.params = m_params;
    const QDeadlineTimer deadline(m_config.replyTimeoutMs);
    send(protocol::encodeFrame(request.toJson()), deadline);
    const QJsonObject reply = receive(deadline);
    const QString type = protocol::messageType(reply);
    QString error;
    if (type == QLatin1String("connected")) {
        // This client speaks protocol 1 only: a server that answers with
        // another number would send messages it cannot be sure to read.
        const QJsonValue version = reply.value(QLatin1String("protocol"));
        if (version.isDouble() && version.toDouble() != double(protocol::kProtocolVersion))
            fail(QStringLiteral("protocol"),
                 tr("the price server at %1 speaks protocol %2; this client speaks "
                    "protocol %3")
                     .arg(m_peer, QString::number(version.toDouble(), 'g', 17))
                     .arg(protocol::kProtocolVersion));
        error = checkWholeNumber(reply, "protocol", protocol::kProtocolVersion,
                                 protocol::kProtocolVersion);
        if (error.isEmpty() && protocol::ConnectReply::fromJson(reply, &error))
            return;
    } else if (type == QLatin1String("error")) {
        error = checkWholeNumber(reply, "id", 0, kMaxExactWhole);
        if (error.isEmpty())
            if (const auto refused = protocol::ErrorReply::fromJson(reply, &error))
                fail(refused->code, refused->message);
    } else {
        error = QStringLiteral("unexpected \"%1\" message").arg(type);
    }
    fail(QStringLiteral("protocol"),
         tr("the price server at %1 answered the log-in with a message this client "
            "cannot read: %2")
             .arg(m_peer, error));
}

void SQLConnection::close()
{
    if (m_socket && m_socket->state() == QAbstractSocket::ConnectedState) {
        m_socket->disconnect(this);
        // Every request was written out completely, so this closes at once.
        m_socket->disconnectFromHost();
    }
    dropConnection(true);
}

bool SQLConnection::checkConnected()
{
    if (!m_connected)
        return false;
    {
        const BusyScope busy(m_busy);
        // A zero wait reads what has arrived; an end of stream among it turns
        // the socket unconnected. The loop ends when nothing more is waiting.
        QString tooLarge;
        for (int i = 0;
             i < 64 && tooLarge.isEmpty() && m_socket->state() == QAbstractSocket::ConnectedState &&
             m_socket->waitForReadyRead(0);
             ++i)
            tooLarge = takeArrived();
        if (tooLarge.isEmpty())
            tooLarge = takeArrived();
        // A frame over the limits is out of step with what this side can
        // read: the connection is of no use, as after any unreadable reply.
        if (!tooLarge.isEmpty()) {
            dropConnection(true);
            return false;
        }
    }
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        dropConnection(true);
    return m_connected;
}

protocol::ResultReply SQLConnection::call(protocol::CallRequest request)
{
    checkConnected();
    if (!m_connected)
        open();

    const BusyScope busy(m_busy);
    // Anything that arrived unasked (a notice before the server closes an idle
    // connection) cannot answer this request: skip it.
    for (;;) {
        QJsonObject stale;
        QString error;
        const auto status = m_reader.next(&stale, &error);
        if (status == protocol::FrameReader::Status::NeedMore)
            break;
        if (status != protocol::FrameReader::Status::Frame)
            fail(QStringLiteral("protocol"),
                 tr("the price server at %1 sent data this client cannot read: %2")
                     .arg(m_peer, error));
    }

    request.id = m_nextId++;
    const QDeadlineTimer deadline(m_config.replyTimeoutMs);
    send(request.toFrame(), deadline);
    for (;;) {
        const QJsonObject reply = receive(deadline);
        const QString type = protocol::messageType(reply);
        QString error;
        if (type == QLatin1String("result")) {
            error = checkWholeNumber(reply, "id", 1, kMaxExactWhole);
            if (error.isEmpty())
                error = checkWholeNumber(reply, "recordCount", 0, kMaxExactWhole);
            auto result =
                error.isEmpty() ? protocol::ResultReply::fromJson(reply, &error) : std::nullopt;
            // The record count is the number of rows in the reply: a count
            // that disagrees would show rows that are not there, or hide some.
            if (result && result->recordCount != result->rows.size()) {
                error = QStringLiteral("the record count %1 does not match the %2 rows sent")
                            .arg(result->recordCount)
                            .arg(result->rows.size());
                result.reset();
            }
            if (result && result->id == request.id)
                return std::move(*result);
            if (result)
                continue;  // an answer to an earlier request
        } else if (type == QLatin1String("error")) {
            error = checkWholeNumber(reply, "id", 0, kMaxExactWhole);
            const auto failure =
                error.isEmpty() ? protocol::ErrorReply::fromJson(reply, &error) : std::nullopt;
            if (failure && (failure->id == request.id || failure->id == 0))
                throw RemoteError(failure->code, failure->message);
            if (failure)
                continue;
        } else {
            error = QStringLiteral("unexpected \"%1\" message").arg(type);
        }
        fail(QStringLiteral("protocol"),
             tr("the price server at %1 sent a reply this client cannot read: %2")
                 .arg(m_peer, error));
    }
}

void SQLConnection::post(protocol::CallRequest request)
{
    if (!m_connected)
        return;
    const BusyScope busy(m_busy);
    request.id = m_nextId++;
    // Left in the socket's buffer: it leaves with the next call's request in
    // one write (the server then answers both in one turn), or on the event
    // loop's next turn when no call follows at once.
    queue(request.toFrame());
}

void SQLConnection::queue(const QByteArray &frame)
{
    if (m_socket->write(frame) != frame.size())
        fail(QStringLiteral("transport"), tr("lost the connection to the price server at %1: %2")
                                              .arg(m_peer, m_socket->errorString()));
}

void SQLConnection::send(const QByteArray &frame, const QDeadlineTimer &deadline)
{
    queue(frame);
    // Written at once when the socket takes it, as it nearly always does;
    // waiting is only for what it did not take.
    m_socket->flush();
    while (unsentBytes() > 0) {
        if (m_socket->waitForBytesWritten(remainingMs(deadline)))
            continue;
        if (m_socket->state() == QAbstractSocket::ConnectedState)
            fail(QStringLiteral("timeout"), tr("no answer from the price server at %1 within %2")
                                                .arg(m_peer, seconds(m_config.replyTimeoutMs)));
        fail(QStringLiteral("transport"), tr("lost the connection to the price server at %1: %2")
                                              .arg(m_peer, m_socket->errorString()));
    }
}

QJsonObject SQLConnection::receive(const QDeadlineTimer &deadline)
{
    for (;;) {
        QJsonObject message;
        QString error;
        switch (m_reader.next(&message, &error)) {
            case protocol::FrameReader::Status::Frame:
                return message;
            case protocol::FrameReader::Status::TooLarge:
            case protocol::FrameReader::Status::Malformed:
                fail(QStringLiteral("protocol"),
                     QStringLiteral(
                         "the price server at %1 sent a reply this client cannot read: %2")
                         .arg(m_peer, error));
            case protocol::FrameReader::Status::NeedMore:
                break;
        }
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            fail(QStringLiteral("transport"),
                 tr("the price server at %1 closed the connection without answering").arg(m_peer));
        const bool arrived =
            !deadline.hasExpired() && m_socket->waitForReadyRead(remainingMs(deadline));
        // Read even after a failed wait: the answer may have come with the end of stream.
        const QString tooLarge = takeArrived();
        if (!tooLarge.isEmpty())
            fail(QStringLiteral("protocol"), tooLarge);
        if (arrived || m_socket->state() != QAbstractSocket::ConnectedState)
            continue;
        if (deadline.hasExpired() || m_socket->error() == QAbstractSocket::SocketTimeoutError)
            fail(QStringLiteral("timeout"), tr("no answer from the price server at %1 within %2")
                                                .arg(m_peer, seconds(m_config.replyTimeoutMs)));
        fail(QStringLiteral("transport"), tr("lost the connection to the price server at %1: %2")
                                              .arg(m_peer, m_socket->errorString()));
    }
}

QString SQLConnection::takeArrived()
{
    m_pending.append(m_socket->readAll());
    for (;;) {
        if (m_pending.size() < protocol::kFrameHeaderBytes)
            return QString();
        const quint32 length = qFromBigEndian<quint32>(m_pending.constData());
        // A header over the frame limit goes on to the reader, which refuses it.
        if (length > m_reader.maxFrameBytes()) {
            m_reader.append(m_pending);
            m_pending.clear();
            return QString();
        }
        const qsizetype frameBytes = protocol::kFrameHeaderBytes + qsizetype(length);
        if (m_pending.size() < frameBytes)
            return QString();
        const JsonCounts n =
            countJson(QByteArrayView(m_pending).sliced(protocol::kFrameHeaderBytes, length),
                      kMaxReplyRows + 2, kMaxReplyValues);
        // Two arrays are the reply's lists of columns and of rows.
        if (n.arrays > kMaxReplyRows + 2 || n.values > kMaxReplyValues) {
            m_pending.clear();
            return tr("the price server at %1 sent a reply of more than %2 rows or %3 values; "
                      "this client takes at most that many")
                .arg(m_peer)
                .arg(kMaxReplyRows)
                .arg(kMaxReplyValues);
        }
        if (m_pending.size() == frameBytes) {
            m_reader.append(m_pending);
            m_pending.clear();
            return QString();
        }
        m_reader.append(QByteArrayView(m_pending).first(frameBytes).toByteArray());
        m_pending.remove(0, frameBytes);
    }
}

void SQLConnection::fail(const QString &code, const QString &message)
{
    // After a transport failure or a reply that was not understood the stream
    // is out of step: the connection is of no further use.
    dropConnection(true);
    throw RemoteError(code, message);
}

void SQLConnection::onSocketDisconnected()
{
    if (m_busy)
        return;
    dropConnection(true, true);
}

void SQLConnection::dropConnection(bool notify, bool deferDelete)
{
    const bool wasConnected = m_connected;
    m_connected = false;
    m_reader = protocol::FrameReader(protocol::kDefaultMaxFrameBytes);
    m_pending.clear();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        if (deferDelete)
            m_socket.release()->deleteLater();
        else
            m_socket.reset();
    }
    if (wasConnected && notify && m_afterDisconnect)
        m_afterDisconnect();
}

}  // namespace etikon::remote
