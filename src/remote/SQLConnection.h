#pragma once

#include "ClientConfig.h"
#include "Frame.h"
#include "Messages.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

class QDeadlineTimer;
class QSslSocket;
class QTcpSocket;

namespace etikon::remote {

// Stand-in for the window's DataSnap connection component: an ordered
// "key=value" parameter list, open/close, and the after-connect and
// after-disconnect callbacks. It talks the price-service protocol over TCP to
// HostName:port taken from the parameter list when open() runs, inside TLS
// unless the configuration says tls=off: the handshake and the trust check
// (ServerTrust.h) come before the log-in is sent, within the connect time
// limit, and a failure of either is an error, never a fall-back to clear
// text.
//
// Every wait is bounded by the configured connect and reply time limits. A
// transport failure closes the connection (after-disconnect runs), so the next
// open() connects afresh. Nothing is retried after it was sent.
//
// What a reply may cost is bounded too: a frame may be 16 MiB, and 16 MiB of
// tiny rows ("[null]," is 7 bytes) would decode into over half a gigabyte.
// Each frame is therefore scanned before it is decoded, and one that holds
// more than kMaxReplyRows arrays or kMaxReplyValues values (every cell, row
// and column description, counted as the commas, '[' and '{' outside
// strings) is refused with a protocol error and the connection is closed.
// Under both limits the decoded reply stays under about 150 MB whatever its
// shape (measured with the worst shapes, 100,000 rows of one-letter cells,
// at about 130 MB). A lookup answers with a handful of rows.
class SQLConnection : public QObject
{
    Q_OBJECT

public:
    explicit SQLConnection(const ClientConfig &config, QObject *parent = nullptr);
    // Closes a live connection without running the after-disconnect callback.
    ~SQLConnection() override;

    static constexpr qsizetype kMaxReplyRows = 100000;
    static constexpr qsizetype kMaxReplyValues = 1000000;

    QString connectionName() const { return QStringLiteral("DataSnapCONNECTION"); }
    QString driverName() const { return QStringLiteral("DataSnap"); }
    bool loginPrompt() const { return false; }

    // The design-time parameter list for a configuration, in order:
    // DriverUnit, CommunicationProtocol, DatasnapContext, DriverAssemblyLoader,
    // DriverName, HostName, port, Filters, CommunicationIPVersion, User_Name, Password.
    static QStringList designTimeParams(const ClientConfig &config);
    static QString driverUnit() { return QStringLiteral("Data.DBXDataSnap"); }
    static QString communicationProtocol() { return QStringLiteral("tcp/ip"); }
    static QString datasnapContext() { return QStringLiteral("datasnap/"); }
    static QString driverAssemblyLoader();

    QStringList &params() { return m_params; }
    const QStringList &params() const { return m_params; }
    // Value of the first "key=value" entry with this key (case-insensitive), or empty.
    QString paramValue(const QString &key) const;

    const ClientConfig &config() const { return m_config; }

    // Connects and logs in with the whole parameter list; runs after-connect on
    // success. Does nothing when already connected. Throws RemoteError.
    void open();
    // Closes; runs after-disconnect when it was connected.
    void close();
    // Connects to the server of the parameter list, makes the TLS handshake
    // without judging the certificate, and returns the certificate's
    // fingerprint ("SHA256:..."); no log-in is sent and nothing is pinned.
    // For IT comparing a server's fingerprint. Throws RemoteError.
    QString inspectFingerprint();
    // "host:port" of the parameter list, as pins and messages name it.
    QString endpointLabel() const { return endpoint().label; }
    bool connected() const;
    // Looks, without blocking, whether the server closed the connection while
    // it sat idle; such a connection is dropped (after-disconnect runs).
    // Returns connected().
    bool checkConnected();

    void setAfterConnect(std::function<void()> handler) { m_afterConnect = std::move(handler); }
    void setAfterDisconnect(std::function<void()> handler)
    {
        m_afterDisconnect = std::move(handler);
    }

    // Sends one call and waits for its answer. Opens the connection first when
    // it is closed, or when the server closed it while it sat idle. An error
    // reply is thrown as RemoteError with the server's code and message.
    protocol::ResultReply call(protocol::CallRequest request);
    // Sends one call on the open connection and returns without waiting for
    // its answer; the next call() reads that answer and drops it, an error
    // included (only a transport failure while sending is thrown). The
    // server answers calls in order, so the next call's answer still comes
    // after it: the two requests cost one round trip instead of two, and
    // leave in one write with the next call's. Does nothing when the
    // connection is closed.
    void post(protocol::CallRequest request);

private:
    struct Endpoint
    {
        QString host;  // blanks around the parameter's value removed
        quint16 port = 0;
        QString label;  // "host:port", for messages
    };
    Endpoint endpoint() const;
    std::unique_ptr<QTcpSocket> connectSocket(const Endpoint &endpoint);
    // The TLS handshake on a connected socket and the server's trust check;
    // throws RemoteError ("tls", "tls-untrusted", "timeout", "config").
    void startTls(QSslSocket *socket, const Endpoint &endpoint, const QDeadlineTimer &deadline);
    // Bytes of requests not yet handed to the kernel, encrypted or not.
    qint64 unsentBytes() const;
    void logIn();
    // Hands the frame to the socket's buffer, unsent.
    void queue(const QByteArray &frame);
    void send(const QByteArray &frame, const QDeadlineTimer &deadline);
    QJsonObject receive(const QDeadlineTimer &deadline);
    [[noreturn]] void fail(const QString &code, const QString &message);
    void onSocketDisconnected();
    // Takes what the socket delivered: whole frames pass to m_reader once
    // they are scanned and found within the reply limits, the rest waits in
    // m_pending. Returns what is wrong with a frame over the limits, else "".
    QString takeArrived();
    // Forgets the socket. After-disconnect runs when the connection was up and
    // notify is set. deferDelete: called from one of the socket's own signals.
    void dropConnection(bool notify, bool deferDelete = false);

    ClientConfig m_config;
    QStringList m_params;
    // Set while inspectFingerprint() connects: the handshake takes any
    // certificate and nothing is recorded.
    bool m_inspecting = false;
    QString m_inspected;
    std::unique_ptr<QTcpSocket> m_socket;
    protocol::FrameReader m_reader;
    QByteArray m_pending;  // bytes of a frame not yet complete
    bool m_connected = false;
    // Set while open(), call() or checkConnected() wait on the socket: its
    // signals then fire inside those waits, and the waiting code handles a
    // closed socket itself.
    bool m_busy = false;
    QString m_peer;
    qint64 m_nextId = 1;
    std::function<void()> m_afterConnect;
    std::function<void()> m_afterDisconnect;
};

}  // namespace etikon::remote
