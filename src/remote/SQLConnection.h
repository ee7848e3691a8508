#pragma once

#include "ClientConfig.h"
#include "Messages.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

class QTcpSocket;

namespace etikon::remote {

// Stand-in for the window's DataSnap connection component: an ordered
// "key=value" parameter list, open/close, and the after-connect and
// after-disconnect callbacks. It talks the price-service protocol over TCP to
// HostName:port taken from the parameter list when open() runs.
//
// Every wait is bounded by the configured connect and reply time limits. A
// transport failure closes the connection (after-disconnect runs), so the next
// open() connects afresh. Nothing is retried after it was sent.
class SQLConnection : public QObject
{
    Q_OBJECT

public:
    explicit SQLConnection(const ClientConfig &config, QObject *parent = nullptr);
    // Closes a live connection without running the after-disconnect callback.
    ~SQLConnection() override;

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
    bool connected() const;

    void setAfterConnect(std::function<void()> handler) { m_afterConnect = std::move(handler); }
    void setAfterDisconnect(std::function<void()> handler) { m_afterDisconnect = std::move(handler); }

    // Sends one call and waits for its answer. Opens the connection first when
    // it is closed, or when the server closed it while it sat idle. An error
    // reply is thrown as RemoteError with the server's code and message.
    protocol::ResultReply call(protocol::CallRequest request);

private:
    void dropConnection();

    ClientConfig m_config;
    QStringList m_params;
    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_pending;
    qint64 m_nextId = 1;
    std::function<void()> m_afterConnect;
    std::function<void()> m_afterDisconnect;
};

}  // namespace etikon::remote
