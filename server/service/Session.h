#pragma once

#include "Frame.h"
#include "Messages.h"
#include "service/SessionHost.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

class QSslSocket;
class QTcpSocket;

namespace etikon::server {

// One client connection, living on the I/O thread. It reads frames, checks
// the log-in, and hands slow work (password hash, statement) to its host
// (SessionHost.h).
//
// Transport: when the server speaks TLS, the socket is a QSslSocket still in
// clear text, and the client's first byte decides. A TLS handshake record
// (0x16; a frame's first byte is 0) starts the server handshake on the same
// socket, and frames are read once it is done; anything else is served in
// clear text (optional mode) or answered with one clear tls-required error
// (required mode). The handshake runs within the log-in time limit and the
// connection counts as not logged in meanwhile, so a client stalling in it
// holds its place no longer than one stalling before its connect message. At most one request is in
// flight: further frames wait in the socket (whose read buffer is bounded, so TCP holds the client
// back) and are answered in order. A session handles a few frames per turn of the event loop, so
// that a client sending many small bad frames cannot hold the I/O thread from the others.
class Session : public QObject
{
    Q_OBJECT
public:
    Session(quint64 id, QTcpSocket *socket, SessionHost *host);
    ~Session() override;

    quint64 id() const { return m_id; }
    QString peer() const { return m_peer; }
    QHostAddress address() const { return m_address; }
    bool isLoggedIn() const { return m_loggedIn; }
    qint64 unsentBytes() const { return m_unsent; }

    // Results of the work handed to the host; called on the I/O thread.
    void loginChecked(bool accepted, const QString &problem);
    void replyReady(const CallResult &result);

    // Closes at once (server shutdown, a client dropped to free memory).
    void abort();
    // Sends an error without id and closes once it is written.
    void refuse(const QString &code, const QString &message);

signals:
    // The connection is gone; the server deletes the session.
    void finished(quint64 id);

private:
    enum class Transport {
        Clear,        // frames in clear text
        Undecided,    // TLS is spoken here; the client's first byte has not come
        Handshaking,  // the TLS handshake runs
        Encrypted,    // frames inside TLS
    };

    void processFrames();
    // Decides the transport from the first byte, without taking it; true
    // when frames can be read now.
    bool chooseTransport();
    void onTlsError();
    // Reply bytes not yet handed to the kernel, encrypted or not.
    qint64 pendingBytes() const;
    void scheduleProcessing();
    void handleMessage(const QJsonObject &message);
    void handleConnect(const QJsonObject &message);
    void handleCall(const QJsonObject &message);
    // The one place where a call ends: logs it, reports it to the host and
    // sends the reply.
    void finishCall(const CallResult &result);
    void send(const QByteArray &frame);
    // Hands the held replies to the socket and flushes it.
    void releaseHeld();
    void sendError(qint64 id, const QString &code, const QString &message);
    void closeGracefully();
    void updateUnsent();

    quint64 m_id;
    QTcpSocket *m_socket;
    // The same socket when TLS may be spoken on it, else null.
    QSslSocket *m_ssl = nullptr;
    Transport m_transport = Transport::Clear;
    // The first bytes read began like a TLS handshake (logged when the
    // server has TLS off).
    bool m_firstReadDone = false;
    bool m_clientStartedTls = false;
    SessionHost *m_host;
    QHostAddress m_address;
    QString m_peer;
    protocol::FrameReader m_reader;
    QTimer m_loginTimer;
    bool m_loggedIn = false;
    bool m_busy = false;
    bool m_closing = false;
    bool m_processingScheduled = false;
    // Set while processFrames runs: replies are held until it ends (or,
    // when it ends with a call on a worker, until that call's reply).
    bool m_holdFlush = false;
    QByteArray m_held;
    // Frames were left unread while the server's unsent bytes were high;
    // reading goes on once this session's own replies are gone.
    bool m_heldBack = false;
    qint64 m_unsent = 0;

    // The request in flight, for its log line.
    QString m_pendingUser;
    QStringList m_pendingParams;
    protocol::CallRequest m_pendingCall;
    QElapsedTimer m_started;
};

}  // namespace etikon::server
