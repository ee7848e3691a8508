#pragma once

#include "Catalogue.h"
#include "ServerOptions.h"

#include <QHash>
#include <QObject>
#include <QTcpServer>
#include <QThreadPool>

#include <memory>

namespace etikon::server {

class Session;

// The price server: one Qt event loop does the non-blocking I/O of every
// session; password hashes and statements run on two bounded thread pools and
// their results come back to the I/O thread as queued calls addressed by
// session id, so a session that closed meanwhile is simply not found.
class PriceServer : public QObject
{
    Q_OBJECT
public:
    PriceServer(const ServerOptions &options,
                std::unique_ptr<Catalogue> catalogue,
                QObject *parent = nullptr);
    ~PriceServer() override;

    // Starts listening and logs "listening on ADDRESS:PORT" with the real port.
    bool listen(QString *error);

    // Stops accepting, stops running statements, closes every session and
    // waits (bounded) for the worker threads.
    void stop();

    const ServerOptions &options() const { return m_options; }

    // For sessions, on the I/O thread.
    void checkLogin(quint64 session, const QString &user, const QString &password);
    void runQuery(quint64 session, const protocol::CallRequest &call);
    QString serverName() const;

private:
    void onNewConnection();
    void onSessionFinished(quint64 id);
    Session *findSession(quint64 id) const;

    ServerOptions m_options;
    std::unique_ptr<Catalogue> m_catalogue;
    QTcpServer m_listener;
    QHash<quint64, Session *> m_sessions;
    quint64 m_nextId = 1;
    QThreadPool m_queryPool;
    QThreadPool m_loginPool;
    bool m_stopped = false;
};

}  // namespace etikon::server
