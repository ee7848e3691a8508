/*
 * Runs one client connection as a state machine on the I/O thread. Bytes pass from the socket
 * through m_reader to processFrames, which gives each complete message to handleMessage; calls are
 * accepted only after a successful connect. Slow work leaves through checkLogin or runQuery with
 * m_busy set, and returns through loginChecked or replyReady, which clear it, answer and resume
 * reading. The m_pending fields and m_started describe the single request in flight, so they must
 * be used before the next frame is handled. Once m_closing is set it stays set: no more frames are
 * handled and late results are dropped.
 */
#include "Session.h"

#include "PriceServer.h"
#include "RequestLog.h"

#include <QTcpSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace etikon::server {

namespace errc = protocol::errc;

namespace {

// Before log-in only a connect message is valid, and it is small; a client
// that has not logged in may not make the server buffer more than this.
constexpr qsizetype kMaxConnectFrameBytes = 64 * 1024;
// Bytes read from the kernel ahead of processing. While a request is in
// flight nothing more is taken, so TCP slows a client that pipelines.
constexpr qint64 kSocketReadBuffer = 256 * 1024;
// A peer that does not take its last reply within this time after an error
// that closes the connection is cut off.
constexpr int kCloseGraceMs = 5000;
constexpr qsizetype kLoggedSqlChars = 500;

// Method and provider names are compared exactly, including case.
const QString kServerClass = QStringLiteral("TServerMethods1");
const QString kServerMethod = QStringLiteral("AS_GetRecords");
const QString kProvider = QStringLiteral("DataSetProvider1");

// Terminals hold one connection for months; keep-alive probes find peers that
// vanished without a FIN (power cut, cable pulled) within minutes, not hours.
void enableKeepAlive(QTcpSocket *socket)
{
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    // Turns off the delay TCP uses to gather small writes, so short replies leave at once.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const int fd = int(socket->socketDescriptor());
    if (fd < 0)
        return;
    // In seconds: the first probe goes out after 120 s of silence, then up to 4 probes 30 s apart,
    // so a vanished peer is noticed after about 120 + 4 * 30 = 240 s.
    const int idle = 120;
    const int interval = 30;
    const int count = 4;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// The value of the first "key=value" entry whose key matches, any case.
std::optional<QString> paramValue(const QStringList &params, QLatin1String key)
{
    for (const QString &p : params) {
        const qsizetype eq = p.indexOf(u'=');
        if (eq >= 0 && QStringView(p).left(eq).compare(key, Qt::CaseInsensitive) == 0)
            return p.mid(eq + 1);
    }
    return std::nullopt;
}

}  // namespace

Session::Session(quint64 id, QTcpSocket *socket, PriceServer *server)
    : m_id(id), m_socket(socket), m_server(server), m_reader(server->options().maxFrameBytes)
{
    // Makes the socket a child, so it is deleted together with the session.
    m_socket->setParent(this);
    m_socket->setReadBufferSize(kSocketReadBuffer);
    enableKeepAlive(m_socket);
    // Kept as text because the socket forgets its peer address once disconnected, while log lines
    // may still need it.
    m_peer =
        QStringLiteral("%1:%2").arg(m_socket->peerAddress().toString()).arg(m_socket->peerPort());

    connect(m_socket, &QTcpSocket::readyRead, this, &Session::onReadyRead);
    // A graceful close, an abort and a hang-up by the peer all end up here.
    connect(m_socket, &QTcpSocket::disconnected, this, [this] { emit finished(m_id); });

    m_loginTimer.setSingleShot(true);
    m_loginTimer.setInterval(server->options().loginTimeoutMs);
    // The time runs until the log-in has been decided, password hash included. If it expires while
    // the hash is being computed, the session starts closing and loginChecked later drops the
    // result.
    connect(&m_loginTimer, &QTimer::timeout, this, [this] {
        if (m_loggedIn || m_closing)
            return;
        logLine(QStringLiteral("%1 closed: no log-in within %2 ms")
                    .arg(m_peer)
                    .arg(m_server->options().loginTimeoutMs));
        refuse(errc::kLoginRequired,
               QStringLiteral("no log-in within %1 ms; closing the connection")
                   .arg(m_server->options().loginTimeoutMs));
    });
    m_loginTimer.start();
    logLine(QStringLiteral("%1 opened").arg(m_peer));
    ServerMetrics::instance().connectionOpened();
}

Session::~Session()
{
    // m_loggedIn is not reset on closing, so it still tells whether this connection ever got past
    // log-in. Opening is counted in the constructor, which keeps the two counts paired.
    ServerMetrics::instance().connectionClosed(m_loggedIn);
}

void Session::abort()
{
    // Set before the socket is aborted, because that can emit disconnected during the call. Unsent
    // replies are discarded.
    m_closing = true;
    m_loginTimer.stop();
    m_socket->abort();
}

void Session::onReadyRead()
{
    processFrames();
}

// Also called when a result comes back, since bytes already taken into m_reader cause no new
// readyRead. If two calls arrive together, the first sets m_busy and ends the loop; the second
// waits in m_reader until replyReady calls this again.
void Session::processFrames()
{
    while (!m_busy && !m_closing) {
        if (m_socket->bytesAvailable() > 0)
            m_reader.append(m_socket->readAll());
        QJsonObject message;
        QString error;
        switch (m_reader.next(&message, &error)) {
            case protocol::FrameReader::Status::NeedMore:
                // Applies to a frame that is still incomplete: with 65536 bytes buffered the
                // session goes on waiting, with 65537 it is refused.
                if (!m_loggedIn && m_reader.bufferedBytes() > kMaxConnectFrameBytes) {
                    logLine(QStringLiteral("%1 closed: frame-too-large before log-in").arg(m_peer));
                    refuse(errc::kFrameTooLarge,
                           QStringLiteral("a message before log-in may not exceed %1 bytes")
                               .arg(kMaxConnectFrameBytes));
                }
                return;
            case protocol::FrameReader::Status::TooLarge:
                logLine(QStringLiteral("%1 closed: frame-too-large: %2").arg(m_peer, error));
                refuse(errc::kFrameTooLarge, error);
                return;
            case protocol::FrameReader::Status::Malformed:
                logLine(QStringLiteral("%1 closed: malformed-frame: %2").arg(m_peer, error));
                refuse(errc::kMalformedFrame, error);
                return;
            case protocol::FrameReader::Status::Frame:
                // The loop condition is tested again afterwards: a request answered on the spot
                // lets the next frame follow in the same pass, while one given to a pool stops the
                // loop.
                handleMessage(message);
                break;
        }
    }
}

void Session::handleMessage(const QJsonObject &message)
{
    const QString type = protocol::messageType(message);
    // A wrong message type before log-in ends the connection; after log-in it only earns an error
    // reply and the session goes on.
    if (!m_loggedIn) {
        if (type == QLatin1String("connect")) {
            handleConnect(message);
            return;
        }
        logLine(QStringLiteral("%1 closed: login-required (a %2 message before log-in)")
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
    logLine(QStringLiteral("%1 %2 -> error=malformed-message").arg(m_peer, logQuote(type)));
    // An id that is absent or not a number reads as 0, and the reply then carries 0.
    sendError(qint64(message.value(QStringLiteral("id")).toDouble()), errc::kMalformedMessage,
              text);
}

void Session::handleConnect(const QJsonObject &message)
{
    // The protocol number is checked before the rest: a newer client may
    // shape its connect message differently.
    const QJsonValue version = message.value(QStringLiteral("protocol"));
    // A protocol field that is absent or not a number is left for fromJson to judge.
    if (version.isDouble() && version.toDouble() != protocol::kProtocolVersion) {
        logLine(QStringLiteral("%1 connect protocol=%2 -> unsupported-protocol")
                    .arg(m_peer)
                    .arg(version.toDouble()));
        refuse(errc::kUnsupportedProtocol,
               QStringLiteral("protocol %1 is not supported; this server speaks protocol %2")
                   .arg(version.toDouble())
                   .arg(protocol::kProtocolVersion));
        return;
    }
    QString error;
    const auto request = protocol::ConnectRequest::fromJson(message, &error);
    if (!request) {
        logLine(QStringLiteral("%1 connect -> malformed-message: %2").arg(m_peer, error));
        refuse(errc::kMalformedMessage, QStringLiteral("bad connect message: %1").arg(error));
        return;
    }
    const QString user =
        paramValue(request->params, QLatin1String("User_Name")).value_or(QString());
    const auto password = paramValue(request->params, QLatin1String("Password"));
    // Stored before either path below, because loginChecked builds its log line from these fields.
    m_pendingUser = user;
    m_pendingParams = request->params;
    m_started.start();
    // A missing parameter skips the hash but still goes through loginChecked, so it is counted,
    // logged and refused like a wrong password. A password that is present but empty goes on to
    // checkLogin.
    if (!password || user.isEmpty()) {
        loginChecked(false, password ? QStringLiteral("no User_Name parameter")
                                     : QStringLiteral("no Password parameter"));
        return;
    }
    // Set before the hand-over, since the result clears it; in the opposite order a result
    // arriving at once would leave the session busy for good.
    m_busy = true;
    m_server->checkLogin(m_id, user, *password);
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
        logLine(head + QStringLiteral("connected") + took);
        // Sent before reading resumes, so the client gets this reply ahead of answers to calls it
        // queued behind its connect message.
        send(protocol::encodeFrame(
            protocol::ConnectReply{protocol::kProtocolVersion, m_server->serverName()}.toJson()));
        processFrames();
        return;
    }
    // The actual reason goes only into the log, for example "(no User_Name parameter)".
    logLine(head + errc::kLoginRefused + took +
            (problem.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(problem)));
    // The same words whatever went wrong: the client learns neither whether
    // the user exists nor anything about the password.
    refuse(errc::kLoginRefused,
           QStringLiteral("log-in refused for user \"%1\"").arg(m_pendingUser));
}

// Checks method, provider, row count and command text in that order and reports the first failure.
// None of these failures closes the connection.
void Session::handleCall(const QJsonObject &message)
{
    m_started.start();
    QString error;
    const auto call = protocol::CallRequest::fromJson(message, &error);
    if (!call) {
        const qint64 id = qint64(message.value(QStringLiteral("id")).toDouble());
        logLine(QStringLiteral("%1 call id=%2 -> error=malformed-message (%3)")
                    .arg(m_peer)
                    .arg(id)
                    .arg(error));
        sendError(id, errc::kMalformedMessage, QStringLiteral("bad call message: %1").arg(error));
        return;
    }
    // Must precede the checks below, because fail logs through logRequest, which reads this field.
    // The malformed case above writes its own line, as it has no parsed call to store.
    m_pendingCall = *call;

    const auto fail = [&](const QString &code, const QString &text) {
        logRequest(QStringLiteral("error=") + code);
        sendError(call->id, code, text);
    };
    // Splits at the first dot. Without a dot the class name is empty and matches nothing, so a
    // bare "AS_GetRecords" is refused; a second dot stays in the method name and is refused too.
    const qsizetype dot = call->method.indexOf(u'.');
    const QString className = dot < 0 ? QString() : call->method.left(dot).trimmed();
    const QString methodName = dot < 0 ? call->method : call->method.mid(dot + 1);
    if (className != kServerClass || methodName != kServerMethod)
        return fail(errc::kUnknownMethod,
                    QStringLiteral("unknown method %1; this server offers %2.%3")
                        .arg(logQuote(call->method), kServerClass, kServerMethod));
    if (call->provider != kProvider)
        return fail(errc::kUnknownProvider,
                    QStringLiteral("unknown provider %1; this server offers %2")
                        .arg(logQuote(call->provider), kProvider));
    // -1, 0 and positive counts pass; -2 and below do not.
    if (call->rowCount < -1)
        return fail(
            errc::kMalformedMessage,
            QStringLiteral("rowCount %1 is not -1 (all rows) or a row count").arg(call->rowCount));
    // All three conditions are needed. With rowCount 0 and options 3, a blank command is answered
    // here, but a non-blank one still goes to runQuery. A blank command without the bit of value 2
    // is refused further down.
    if (call->rowCount == 0 && (call->options & 2) && call->commandText.trimmed().isEmpty()) {
        // The client closing a dataset: nothing to run, an empty answer.
        protocol::ResultReply empty;
        empty.id = call->id;
        logRequest(QStringLiteral("rows=0 (reset)"));
        send(protocol::encodeFrame(empty.toJson()));
        return;
    }
    if (call->commandText.trimmed().isEmpty())
        return fail(errc::kStatementRefused, QStringLiteral("the command text is empty"));

    m_busy = true;
    m_server->runQuery(m_id, *call);
}

void Session::replyReady(const QByteArray &frame, const QString &outcome, const CallResult &result)
{
    m_busy = false;
    if (m_closing)
        return;
    // Metrics and log line come before processFrames, which may start the next call and overwrite
    // m_pendingCall and m_started. The time counts from the arrival of the call in handleCall, so
    // it includes waiting for a worker thread.
    ServerMetrics::instance().callAnswered(m_peer, m_pendingCall.commandText, result,
                                           m_started.nsecsElapsed());
    logRequest(outcome);
    send(frame);
    processFrames();
}

void Session::logRequest(const QString &outcome)
{
    // A copy is shortened, leaving the stored call whole. Cutting before quoting means no escape
    // sequence is split, though the quoted text can exceed 500 characters.
    QString sql = m_pendingCall.commandText;
    if (sql.size() > kLoggedSqlChars)
        sql = sql.left(kLoggedSqlChars) + QStringLiteral("...");
    logLine(
        QStringLiteral("%1 call id=%2 method=%3 provider=%4 rowCount=%5 options=%6 -> %7 in %8 ms "
                       "sql=%9")
            .arg(m_peer)
            .arg(m_pendingCall.id)
            .arg(logQuote(m_pendingCall.method), logQuote(m_pendingCall.provider))
            .arg(m_pendingCall.rowCount)
            .arg(m_pendingCall.options)
            .arg(outcome)
            .arg(m_started.elapsed())
            .arg(logQuote(sql)));
}

void Session::send(const QByteArray &frame)
{
    // A closing session writes only while the socket is still fully connected.
    if (m_closing && m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    m_socket->write(frame);
    // Includes the frame just written. With the default limit, 33554432 bytes may wait and one
    // more drops the client.
    if (m_socket->bytesToWrite() > m_server->options().maxOutputBytes) {
        logLine(QStringLiteral("%1 dropped: %2 bytes of replies not taken by the client")
                    .arg(m_peer)
                    .arg(m_socket->bytesToWrite()));
        // A graceful close would wait for the very bytes the client is not taking.
        abort();
    }
}

void Session::sendError(qint64 id, const QString &code, const QString &message)
{
    ServerMetrics::instance().errorSent(code);
    send(protocol::encodeFrame(protocol::ErrorReply{id, code, message}.toJson()));
}

void Session::refuse(const QString &code, const QString &message)
{
    // The error has to be queued before closing begins, since closing only flushes what is already
    // written. It carries id 0 instead of the id of a call.
    sendError(0, code, message);
    closeGracefully();
}

void Session::closeGracefully()
{
    // If queuing the error went over the output limit, abort has already closed the session and
    // nothing is left to do.
    if (m_closing)
        return;
    m_closing = true;
    m_loginTimer.stop();
    // Started first because disconnectFromHost may finish at once when nothing is queued. Tying
    // the timer to this session cancels it if the session is deleted earlier.
    QTimer::singleShot(kCloseGraceMs, this, [this] { m_socket->abort(); });
    // Sends what is queued, then closes; emits disconnected when done.
    m_socket->disconnectFromHost();
}

}  // namespace etikon::server
