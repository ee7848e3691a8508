#include "service/Session.h"

#include "Fingerprint.h"
#include "WireNames.h"
#include "common/Log.h"
#include "monitoring/ServerMetrics.h"
#include "service/ConnectParameters.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cmath>

namespace etikon::server {

namespace errc = protocol::errc;

namespace {

// Bytes read from the kernel ahead of processing. While a request is in
// flight nothing more is taken, so TCP slows a client that pipelines.
constexpr qint64 kSocketReadBuffer = 256 * 1024;
// Frames handled in one turn of the event loop before the other sessions get
// theirs (only frames answered at once, such as errors, come in a row).
constexpr int kFramesPerTurn = 8;
// A peer that does not take its last reply within this time after an error
// that closes the connection is cut off.
constexpr int kCloseGraceMs = 5000;
constexpr qsizetype kLoggedSqlChars = 500;

// The one class, method and provider this server offers, as the client
// names them.
const QString kServerClass = QLatin1StringView(protocol::kServerClass);
const QString kServerMethod = QLatin1StringView(protocol::kGetRecordsMethod);
const QString kProvider = QLatin1StringView(protocol::kProvider);

// Terminals hold one connection for months; keep-alive probes find peers that
// vanished without a FIN (power cut, cable pulled) within minutes, not hours.
void enableKeepAlive(QTcpSocket *socket)
{
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const int fd = int(socket->socketDescriptor());
    if (fd < 0)
        return;
    const int idle = 120;
    const int interval = 30;
    const int count = 4;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

QString numberText(double d)
{
    return QString::number(d, 'g', 17);
}

}  // namespace

Session::Session(quint64 id, QTcpSocket *socket, SessionHost *host)
    : m_id(id), m_socket(socket), m_host(host), m_reader(host->sessionLimits().maxConnectBytes)
{
    m_socket->setParent(this);
    m_socket->setReadBufferSize(kSocketReadBuffer);
    enableKeepAlive(m_socket);
    m_address = m_socket->peerAddress();
    m_peer = QStringLiteral("%1:%2").arg(m_address.toString()).arg(m_socket->peerPort());

    connect(m_socket, &QTcpSocket::readyRead, this, &Session::processFrames);
    const auto written = [this] {
        updateUnsent();
        // A session held back while the server's unsent bytes were high
        // goes on once its own replies are gone.
        if (m_unsent == 0 && m_heldBack) {
            m_heldBack = false;
            scheduleProcessing();
        }
    };
    connect(m_socket, &QTcpSocket::bytesWritten, this, written);
    if (host->tlsMode() != TlsMode::Off)
        m_ssl = qobject_cast<QSslSocket *>(m_socket);
    if (m_ssl) {
        m_transport = Transport::Undecided;
        // Inside TLS, bytesWritten tells of bytes encrypted; these are the
        // ones that left for the kernel.
        connect(m_ssl, &QSslSocket::encryptedBytesWritten, this, written);
        connect(m_ssl, &QSslSocket::encrypted, this, [this] {
            m_transport = Transport::Encrypted;
            scheduleProcessing();
        });
        connect(m_ssl, &QAbstractSocket::errorOccurred, this, &Session::onTlsError);
    }
    connect(m_socket, &QTcpSocket::disconnected, this, [this] {
        m_host->unsentChanged(-m_unsent);
        m_unsent = 0;
        emit finished(m_id);
    });

    const int loginTimeoutMs = host->sessionLimits().loginTimeoutMs;
    m_loginTimer.setSingleShot(true);
    m_loginTimer.setInterval(loginTimeoutMs);
    connect(&m_loginTimer, &QTimer::timeout, this, [this, loginTimeoutMs] {
        if (m_loggedIn || m_closing)
            return;
        if (m_transport == Transport::Handshaking) {
            // No channel to send an error on.
            if (m_host->shouldLogUnauthenticated(m_address))
                logLine(QStringLiteral("%1 closed: TLS handshake not done within %2 ms")
                            .arg(m_peer)
                            .arg(loginTimeoutMs));
            abort();
            return;
        }
        if (m_host->shouldLogUnauthenticated(m_address))
            logLine(QStringLiteral("%1 closed: no log-in within %2 ms")
                        .arg(m_peer)
                        .arg(loginTimeoutMs));
        refuse(
            errc::kLoginRequired,
            QStringLiteral("no log-in within %1 ms; closing the connection").arg(loginTimeoutMs));
    });
    m_loginTimer.start();
    if (m_host->shouldLogUnauthenticated(m_address))
        logLine(QStringLiteral("%1 opened").arg(m_peer));
    ServerMetrics::instance().connectionOpened();
}

Session::~Session()
{
    ServerMetrics::instance().connectionClosed(m_loggedIn);
}

void Session::abort()
{
    m_closing = true;
    m_loginTimer.stop();
    m_socket->abort();
}

bool Session::chooseTransport()
{
    if (m_transport == Transport::Handshaking)
        return false;
    char first = 0;
    // Peeking leaves the byte for the TLS handshake or the frame reader.
    if (m_socket->peek(&first, 1) != 1)
        return false;
    if (first == protocol::kTlsHandshakeRecord) {
        m_transport = Transport::Handshaking;
        m_ssl->setSslConfiguration(m_host->tlsConfiguration());
        m_ssl->startServerEncryption();
        return false;
    }
    if (m_host->tlsMode() == TlsMode::Required) {
        if (m_host->shouldLogUnauthenticated(m_address))
            logLine(QStringLiteral("%1 closed: tls-required (the client spoke clear text)")
                        .arg(m_peer));
        // What it sent (a connect message holds a password) is dropped
        // unread, and not left in the kernel to turn the close into a reset
        // that could overtake the error.
        m_socket->readAll();
        refuse(errc::kTlsRequired,
               QStringLiteral("this server accepts TLS connections only; set tls=require (the "
                              "default) in the client's settings"));
        return false;
    }
    m_transport = Transport::Clear;
    return true;
}

void Session::onTlsError()
{
    if (m_transport != Transport::Handshaking || m_closing)
        return;
    if (m_host->shouldLogUnauthenticated(m_address))
        logLine(QStringLiteral("%1 closed: TLS handshake failed: %2")
                    .arg(m_peer, m_ssl->errorString()));
    // Not from within the socket's own signal.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!m_closing)
                abort();
        },
        Qt::QueuedConnection);
}

qint64 Session::pendingBytes() const
{
    return m_held.size() + m_socket->bytesToWrite() + (m_ssl ? m_ssl->encryptedBytesToWrite() : 0);
}

void Session::scheduleProcessing()
{
    if (m_processingScheduled || m_closing)
        return;
    m_processingScheduled = true;
    QMetaObject::invokeMethod(this, &Session::processFrames, Qt::QueuedConnection);
}

void Session::processFrames()
{
    m_processingScheduled = false;
    // Replies made in this turn (a reset and the lookup a client sent right
    // after it, say) leave in one write, so the client is woken once; when
    // the turn ends with a call on a worker, they leave with its reply.
    m_holdFlush = true;
    const struct FlushAtEnd
    {
        Session *s;
        ~FlushAtEnd()
        {
            s->m_holdFlush = false;
            if (!s->m_busy)
                s->releaseHeld();
        }
    } flushAtEnd{this};
    for (int handled = 0; !m_busy && !m_closing; ++handled) {
        if (handled == kFramesPerTurn) {
            scheduleProcessing();
            return;
        }
        // While the server holds many unsent bytes, a session whose own
        // replies are still unsent takes nothing new (see updateUnsent).
        if (m_loggedIn && m_unsent > 0 && m_host->unsentHighWater()) {
            m_heldBack = true;
            return;
        }
        if ((m_transport == Transport::Undecided || m_transport == Transport::Handshaking) &&
            !chooseTransport())
            return;
        if (m_socket->bytesAvailable() > 0) {
            const QByteArray bytes = m_socket->readAll();
            if (!m_firstReadDone && !bytes.isEmpty()) {
                m_firstReadDone = true;
                m_clientStartedTls = bytes[0] == protocol::kTlsHandshakeRecord;
            }
            m_reader.append(bytes);
        }
        QJsonObject message;
        QString error;
        switch (m_reader.next(&message, &error)) {
            case protocol::FrameReader::Status::NeedMore:
                return;
            case protocol::FrameReader::Status::TooLarge:
                if (!m_loggedIn)
                    error = QStringLiteral("a message before log-in may not exceed %1 bytes: %2")
                                .arg(m_host->sessionLimits().maxConnectBytes)
                                .arg(error);
                logNotice(QStringLiteral("%1 closed: frame-too-large: %2%3")
                              .arg(m_peer, error,
                                   m_clientStartedTls && !m_loggedIn
                                       ? QStringLiteral(" (the client began a TLS handshake, and "
                                                        "this server runs with --tls off)")
                                       : QString()));
                refuse(errc::kFrameTooLarge, error);
                return;
            case protocol::FrameReader::Status::Malformed:
                logNotice(QStringLiteral("%1 closed: malformed-frame: %2").arg(m_peer, error));
                refuse(errc::kMalformedFrame, error);
                return;
            case protocol::FrameReader::Status::Frame:
                handleMessage(message);
                break;
        }
    }
}

void Session::handleMessage(const QJsonObject &message)
{
    const QString type = protocol::messageType(message);
    if (!m_loggedIn) {
        if (type == QLatin1String("connect")) {
            handleConnect(message);
            return;
        }
        logNotice(QStringLiteral("%1 closed: login-required (a %2 message before log-in)")
                      .arg(m_peer, logQuote(type)));
        refuse(errc::kLoginRequired,
               QStringLiteral("log in first: the first message must be \"connect\""));
        return;
    }
    if (type == QLatin1String("call")) {
        handleCall(message);
        return;
    }
    const QString text = type == QLatin1String("connect")
                             ? QStringLiteral("this connection is already logged in")
                             : QStringLiteral("unknown message type %1").arg(logQuote(type));
    logNotice(QStringLiteral("%1 %2 -> error=malformed-message").arg(m_peer, logQuote(type)));
    sendError(protocol::messageId(message).value_or(0), errc::kMalformedMessage, text);
}

void Session::handleConnect(const QJsonObject &message)
{
    // The protocol number is checked before the rest: a newer client may
    // shape its connect message differently. Only a whole number other than
    // 1 is another protocol; anything else is a malformed connect below.
    const QJsonValue version = message.value(QStringLiteral("protocol"));
    const double number = version.toDouble();
    if (version.isDouble() && std::isfinite(number) && std::trunc(number) == number &&
        number != protocol::kProtocolVersion) {
        logNotice(QStringLiteral("%1 connect protocol=%2 -> unsupported-protocol")
                      .arg(m_peer, numberText(number)));
        refuse(errc::kUnsupportedProtocol,
               QStringLiteral("protocol %1 is not supported; this server speaks protocol %2")
                   .arg(numberText(number))
                   .arg(protocol::kProtocolVersion));
        return;
    }
    QString error;
    const auto request = protocol::ConnectRequest::fromJson(message, &error);
    if (!request) {
        logNotice(QStringLiteral("%1 connect -> malformed-message: %2").arg(m_peer, error));
        refuse(errc::kMalformedMessage, QStringLiteral("bad connect message: %1").arg(error));
        return;
    }
    const QString user =
        connectParameter(request->params, QLatin1String("User_Name")).value_or(QString());
    const auto password = connectParameter(request->params, QLatin1String("Password"));
    m_pendingUser = user;
    m_pendingParams = request->params;
    m_started.start();
    m_busy = true;
    if (!password || user.isEmpty()) {
        // Answered on the next turn, like a checked log-in.
        const QString problem = password ? QStringLiteral("no User_Name parameter")
                                         : QStringLiteral("no Password parameter");
        QMetaObject::invokeMethod(
            this, [this, problem] { loginChecked(false, problem); }, Qt::QueuedConnection);
        return;
    }
    m_host->checkLogin(m_id, m_address, user, *password);
}

void Session::loginChecked(bool accepted, const QString &problem)
{
    m_busy = false;
    if (m_closing)
        return;
    ServerMetrics::instance().loginChecked(accepted);
    const QString head = QStringLiteral("%1 connect user=%2 params=%3 -> ")
                             .arg(m_peer, logQuote(m_pendingUser), maskedParams(m_pendingParams));
    const QString took = QStringLiteral(" in %1 ms").arg(m_started.elapsed());
    if (accepted) {
        m_loggedIn = true;
        m_loginTimer.stop();
        m_reader.setMaxFrameBytes(m_host->sessionLimits().maxRequestBytes);
        m_host->sessionLoggedIn(m_id);
        logLine(head + QStringLiteral("connected") + took);
        send(protocol::encodeFrame(
            protocol::ConnectReply{protocol::kProtocolVersion, m_host->serverName()}.toJson()));
        scheduleProcessing();
        return;
    }
    if (m_host->shouldLogUnauthenticated(m_address))
        logWarning(head + errc::kLoginRefused + took +
                   (problem.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(problem)));
    // The same words whatever went wrong: the client learns neither whether
    // the user exists nor anything about the password.
    refuse(errc::kLoginRefused,
           QStringLiteral("log-in refused for user \"%1\"").arg(m_pendingUser));
}

void Session::handleCall(const QJsonObject &message)
{
    m_started.start();
    QString error;
    const auto call = protocol::CallRequest::fromJson(message, &error);
    if (!call) {
        // An id that is not a whole number 0..2^53-1 is not echoed.
        m_pendingCall = protocol::CallRequest{};
        m_pendingCall.id = protocol::messageId(message).value_or(0);
        finishCall(CallResult::error(m_pendingCall.id, errc::kMalformedMessage,
                                     QStringLiteral("bad call message: %1").arg(error)));
        return;
    }
    m_pendingCall = *call;

    const auto fail = [&](const QString &code, const QString &text) {
        finishCall(CallResult::error(call->id, code, text));
    };
    const QStringView method = call->method;
    const qsizetype dot = method.indexOf(u'.');
    const QStringView className = dot < 0 ? QStringView() : method.left(dot).trimmed();
    const QStringView methodName = dot < 0 ? method : method.sliced(dot + 1);
    if (className != kServerClass || methodName != kServerMethod)
        return fail(errc::kUnknownMethod,
                    QStringLiteral("unknown method %1; this server offers %2.%3")
                        .arg(logQuote(call->method), kServerClass, kServerMethod));
    if (call->provider != kProvider)
        return fail(errc::kUnknownProvider,
                    QStringLiteral("unknown provider %1; this server offers %2")
                        .arg(logQuote(call->provider), kProvider));
    if (call->rowCount < -1)
        return fail(
            errc::kMalformedMessage,
            QStringLiteral("rowCount %1 is not -1 (all rows) or a row count").arg(call->rowCount));
    if (call->rowCount == 0 && (call->options & 2) && call->commandText.trimmed().isEmpty()) {
        // The client closing a dataset: nothing to run, an empty answer.
        protocol::ResultReply empty;
        empty.id = call->id;
        CallResult result;
        result.frame = empty.toFrame();
        result.reset = true;
        finishCall(result);
        return;
    }
    m_busy = true;
    if (const std::optional<CallResult> answer = m_host->runCall(m_id, *call)) {
        m_busy = false;
        finishCall(*answer);
    }
}

void Session::replyReady(const CallResult &result)
{
    m_busy = false;
    if (m_closing)
        return;
    finishCall(result);
    scheduleProcessing();
}

void Session::finishCall(const CallResult &result)
{
    CallRecord record;
    record.address = m_address;
    record.peer = m_peer;
    record.id = m_pendingCall.id;
    record.barcode = result.barcode;
    record.rows = result.rows;
    record.errorCode = result.errorCode;
    record.elapsedNs = m_started.nsecsElapsed();
    record.elapsedMs = record.elapsedNs / 1'000'000;

    // Built by appending: this runs for every call on the I/O thread.
    QString line;
    line.reserve(160 + qMin(m_pendingCall.commandText.size(), kLoggedSqlChars));
    line += m_peer;
    line += QLatin1String(" call id=");
    line += QString::number(record.id);
    line += QLatin1String(" method=");
    line += logQuote(m_pendingCall.method);
    line += QLatin1String(" provider=");
    line += logQuote(m_pendingCall.provider);
    line += QLatin1String(" rowCount=");
    line += QString::number(m_pendingCall.rowCount);
    line += QLatin1String(" options=");
    line += QString::number(m_pendingCall.options);
    line += QLatin1String(" -> ");
    if (!result.errorCode.isEmpty()) {
        line += QLatin1String("error=");
        line += result.errorCode;
    } else if (result.reset) {
        line += QLatin1String("rows=0 (reset)");
    } else {
        line += QLatin1String("rows=");
        line += QString::number(result.rows);
    }
    line += QLatin1String(" in ");
    line += QString::number(record.elapsedMs);
    line += QLatin1String(" ms sql=");
    const QString &sql = m_pendingCall.commandText;
    line += sql.size() > kLoggedSqlChars
                ? logQuote(sql.left(kLoggedSqlChars) + QStringLiteral("..."))
                : logQuote(sql);
    logCallLine(line);
    m_host->callCompleted(record);
    send(result.frame);
}

void Session::updateUnsent()
{
    const qint64 now = pendingBytes();
    if (now != m_unsent) {
        m_host->unsentChanged(now - m_unsent);
        m_unsent = now;
    }
}

void Session::releaseHeld()
{
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        m_held.clear();
        return;
    }
    if (!m_held.isEmpty()) {
        m_socket->write(m_held);
        m_held.clear();
    }
    // Out now rather than on the event loop's next turn.
    if (pendingBytes() > 0)
        m_socket->flush();
}

void Session::send(const QByteArray &frame)
{
    if (m_closing && m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    // Held in the session, not in the socket, which would send it on the
    // event loop's next turn.
    m_held.append(frame);
    if (!m_holdFlush && !m_busy)
        releaseHeld();
    const qint64 unsent = pendingBytes();
    if (unsent > m_host->sessionLimits().maxOutputBytes) {
        logWarning(QStringLiteral("%1 dropped: %2 bytes of replies not taken by the client")
                       .arg(m_peer)
                       .arg(unsent));
        abort();
        return;
    }
    updateUnsent();
}

void Session::sendError(qint64 id, const QString &code, const QString &message)
{
    ServerMetrics::instance().errorSent(code);
    send(protocol::encodeFrame(protocol::ErrorReply{id, code, message}.toJson()));
}

void Session::refuse(const QString &code, const QString &message)
{
    sendError(0, code, message);
    closeGracefully();
}

void Session::closeGracefully()
{
    if (m_closing)
        return;
    m_closing = true;
    m_loginTimer.stop();
    releaseHeld();
    QTimer::singleShot(kCloseGraceMs, this, [this] { m_socket->abort(); });
    // Sends what is queued, then closes; emits disconnected when done.
    m_socket->disconnectFromHost();
}

}  // namespace etikon::server
