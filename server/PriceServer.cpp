/*
 * Accepts terminal connections, wraps each in a session and answers the sessions' login checks and
 * queries. The blocking work runs in two thread pools, one for password checks and one for
 * catalogue statements. Workers know a session by its number only; their answers are queued back
 * to the server object's thread, which looks the number up and drops the answer if the session has
 * gone. The session table is therefore used on that one thread and needs no lock. Stopping closes
 * the listener, interrupts statements and aborts sessions before it waits for the pools.
 */
#include "PriceServer.h"

#include "Frame.h"
#include "RequestLog.h"
#include "Session.h"
#include "UsersFile.h"

#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <exception>

namespace etikon::server {

namespace errc = protocol::errc;

namespace {

// How long stop() waits for running work; statements are interrupted first,
// so this is only reached by a hash computation or a stuck file system.
constexpr int kStopWaitMs = 10000;

}  // namespace

PriceServer::PriceServer(const ServerOptions &options,
                         std::unique_ptr<Catalogue> catalogue,
                         QObject *parent)
    : QObject(parent), m_options(options), m_catalogue(std::move(catalogue))
{
    // An option of zero or less still gives one thread. With separate pools, a burst of logins
    // cannot take the threads that queries need.
    m_queryPool.setMaxThreadCount(qMax(1, options.queryThreads));
    m_loginPool.setMaxThreadCount(qMax(1, options.loginThreads));
    // Many terminals reconnect at once after a network outage.
    m_listener.setListenBacklogSize(1024);
    connect(&m_listener, &QTcpServer::newConnection, this, &PriceServer::onNewConnection);
}

PriceServer::~PriceServer()
{
    stop();
}

QString PriceServer::serverName() const
{
    return QStringLiteral("etikon-server " ETIKON_SERVER_VERSION);
}

bool PriceServer::listen(QString *error)
{
    if (!m_listener.listen(m_options.address, m_options.port)) {
        *error = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(m_options.address.toString())
                     .arg(m_options.port)
                     .arg(m_listener.errorString());
        return false;
    }
    logLine(QStringLiteral("%1 serving %2").arg(serverName(), m_catalogue->describe()));
    // This line is what scripts and tests wait for; it carries the real port
    // when port 0 asked for an ephemeral one.
    const QByteArray line = QStringLiteral("listening on %1:%2\n")
                                .arg(m_listener.serverAddress().toString())
                                .arg(m_listener.serverPort())
                                .toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
    return true;
}

void PriceServer::stop()
{
    // The destructor calls this again after an explicit stop, so a second call must do nothing.
    if (m_stopped)
        return;
    m_stopped = true;
    m_listener.close();
    // Interrupting comes before the waits below, which would otherwise last as long as the running
    // statements.
    m_catalogue->interruptAll();
    // The loop walks a copy, because a session that finishes inside abort() would be taken out of
    // m_sessions by onSessionFinished.
    const QList<Session *> sessions = m_sessions.values();
    for (Session *s : sessions)
        s->abort();
    // Each pool has its own limit, so the two waits can take up to 20 seconds together.
    m_queryPool.waitForDone(kStopWaitMs);
    m_loginPool.waitForDone(kStopWaitMs);
    logLine(QStringLiteral("stopped"));
}

void PriceServer::onNewConnection()
{
    // One signal can stand for several waiting connections, so the queue is emptied each time.
    while (QTcpSocket *socket = m_listener.nextPendingConnection()) {
        if (m_stopped) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // With a limit of 100, the 100th session is accepted and the next connection refused.
        // Refused sockets never enter m_sessions and do not count.
        if (m_sessions.size() >= m_options.maxConnections) {
            logLine(QStringLiteral("%1:%2 refused: server-busy (%3 connections open)")
                        .arg(socket->peerAddress().toString())
                        .arg(socket->peerPort())
                        .arg(m_sessions.size()));
            ServerMetrics::instance().errorSent(errc::kServerBusy);
            // The reply carries id 0 because no request has been read that it could answer.
            socket->write(protocol::encodeFrame(
                protocol::ErrorReply{0, errc::kServerBusy,
                                     QStringLiteral("the server has reached its limit of %1 "
                                                    "connections; try again later")
                                         .arg(m_options.maxConnections)}
                    .toJson()));
            // Connected before the disconnect below, which may complete at once.
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // Closing waits for the reply to be written, so a peer that does not read could hold
            // the socket open; after 5 seconds it is cut off. With the socket as context, the
            // timer does nothing once the socket is deleted.
            QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
            socket->disconnectFromHost();
            continue;
        }
        // Numbers are not reused, so a late answer cannot reach a newer session.
        const quint64 id = m_nextId++;
        auto *session = new Session(id, socket, this);
        // Owned by the server, so that sessions still open at exit are freed.
        session->setParent(this);
        m_sessions.insert(id, session);
        connect(session, &Session::finished, this, &PriceServer::onSessionFinished);
    }
}

void PriceServer::onSessionFinished(quint64 id)
{
    // Taking the entry out makes a repeated signal for the same number harmless.
    Session *session = m_sessions.take(id);
    if (!session)
        return;
    logLine(QStringLiteral("%1 closed").arg(session->peer()));
    // Deletion is deferred because the session is still emitting the signal that led here.
    session->deleteLater();
}

Session *PriceServer::findSession(quint64 id) const
{
    return m_sessions.value(id, nullptr);
}

void PriceServer::checkLogin(quint64 session, const QString &user, const QString &password)
{
    const QString usersFile = m_options.usersFile;
    m_loginPool.start([this, session, user, password, usersFile] {
        QString problem;
        bool accepted = false;
        try {
            // If this throws, accepted stays false and the login is refused with the exception's
            // text as the problem.
            accepted = verifyUser(usersFile, user, password, &problem);
        } catch (const std::exception &e) {
            problem = QString::fromLocal8Bit(e.what());
        }
        // Session objects belong to the server's thread, so the worker only queues the answer.
        QMetaObject::invokeMethod(
            this,
            [this, session, accepted, problem] {
                if (Session *s = findSession(session))
                    s->loginChecked(accepted, problem);
            },
            Qt::QueuedConnection);
    });
}

void PriceServer::runQuery(quint64 session, const protocol::CallRequest &call)
{
    Catalogue *catalogue = m_catalogue.get();
    const quint32 maxFrameBytes = m_options.maxFrameBytes;
    // The request is copied into the task, since the caller's reference may be gone when a thread
    // picks it up. The catalogue is a plain pointer and must outlive the task.
    m_queryPool.start([this, session, call, catalogue, maxFrameBytes] {
        QByteArray frame;
        QString outcome;
        CallResult answered;
        // Replaces frame, log text and result together, so a failure found after encoding leaves
        // nothing of the earlier success.
        const auto error = [&](const QString &code, const QString &message) {
            frame = protocol::encodeFrame(protocol::ErrorReply{call.id, code, message}.toJson());
            outcome = QStringLiteral("error=") + code;
            answered = CallResult{-1, code};
        };
        try {
            QueryOutcome result = catalogue->query(call.commandText, call.rowCount);
            if (result.ok) {
                protocol::ResultReply reply;
                reply.id = call.id;
                reply.columns = std::move(result.columns);
                reply.rows = std::move(result.rows);
                // Counted from reply.rows, as result.rows has just been moved from.
                reply.recordCount = reply.rows.size();
                // Encoded here, off the I/O thread: a large result is costly.
                frame = protocol::encodeFrame(reply.toJson());
                outcome = QStringLiteral("rows=%1").arg(reply.recordCount);
                answered.rows = reply.recordCount;
                // The limit applies to the payload without its header: at a limit of 1000, a
                // payload of 1000 bytes passes and 1001 becomes an error. The message is built
                // before error() overwrites the frame whose size it quotes.
                if (frame.size() - protocol::kFrameHeaderBytes > qsizetype(maxFrameBytes))
                    error(errc::kResultTooLarge,
                          QStringLiteral("the result (%1 bytes) exceeds the frame limit of %2 "
                                         "bytes; ask for fewer rows")
                              .arg(frame.size() - protocol::kFrameHeaderBytes)
                              .arg(maxFrameBytes));
            } else {
                error(result.errorCode, result.errorMessage);
            }
        } catch (const std::bad_alloc &) {
            // This handler must precede the std::exception one, which would also catch bad_alloc
            // and report it as an internal error.
            error(errc::kResultTooLarge, QStringLiteral("the result does not fit in memory"));
        } catch (const std::exception &e) {
            error(errc::kInternal, QString::fromLocal8Bit(e.what()));
        }
        // Queued on success and failure alike, so a session still open gets its reply either way.
        QMetaObject::invokeMethod(
            this,
            [this, session, frame, outcome, answered] {
                if (Session *s = findSession(session))
                    s->replyReady(frame, outcome, answered);
            },
            Qt::QueuedConnection);
    });
}

}  // namespace etikon::server
