#pragma once

#include "Frame.h"
#include "Messages.h"
#include "ServerMetrics.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class QTcpSocket;

namespace etikon::server {

class PriceServer;

// One client connection, living on the I/O thread. It reads frames, checks
// the log-in, and hands slow work (password hash, statement) to the server's
// worker pools. At most one request is in flight: further frames wait in the
// socket (whose read buffer is bounded, so TCP holds the client back) and are
// answered in order.
class Session : public QObject
{
    Q_OBJECT
public:
    Session(quint64 id, QTcpSocket *socket, PriceServer *server);
    ~Session() override;

    quint64 id() const { return m_id; }
    QString peer() const { return m_peer; }

    // Results of the work handed to the pools; called on the I/O thread.
    void loginChecked(bool accepted, const QString &problem);
    void replyReady(const QByteArray &frame, const QString &outcome, const CallResult &result);

    // Closes at once (server shutdown).
    void abort();

signals:
    // The connection is gone; the server deletes the session.
    void finished(quint64 id);

private:
    void onReadyRead();
    void processFrames();
    void handleMessage(const QJsonObject &message);
    void handleConnect(const QJsonObject &message);
    void handleCall(const QJsonObject &message);
    void send(const QByteArray &frame);
    void sendError(qint64 id, const QString &code, const QString &message);
    // Sends an error reply and closes once it is written.
    void refuse(const QString &code, const QString &message);
    void closeGracefully();
    void logRequest(const QString &outcome);

    quint64 m_id;
    QTcpSocket *m_socket;
    PriceServer *m_server;
    QString m_peer;
    protocol::FrameReader m_reader;
    QTimer m_loginTimer;
    bool m_loggedIn = false;
    bool m_busy = false;
    bool m_closing = false;

    // The request in flight, for its log line.
    QString m_pendingUser;
    QStringList m_pendingParams;
    protocol::CallRequest m_pendingCall;
    QElapsedTimer m_started;
};

}  // namespace etikon::server
