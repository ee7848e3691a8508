#pragma once

// The service layer (server/service): `serve` itself: the listener,
// sessions, log-in and the users file, the statement policy, the options and
// their defaults, reload. It may use the catalogue's interface and registry
// (never a backend), monitoring and common.

#include "catalogue/Catalogue.h"
#include "service/Listener.h"
#include "service/ServerOptions.h"
#include "service/SessionHost.h"
#include "service/StatementPolicy.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSslConfiguration>

#include <memory>

class QThreadPool;

namespace etikon::server {

class LoginChecker;
class Session;

// The price server: one Qt event loop does the non-blocking I/O of every
// session; password hashes (LoginChecker) and statements run on bounded
// thread pools (lookups apart from other statements) and their results come
// back to the I/O thread as queued calls addressed by session id, so a
// session that closed meanwhile is simply not found.
//
// Admission: at most maxConnections sessions, at most
// maxUnauthenticatedPerAddress of them from one address before log-in; at
// the limit, a newcomer may take the place of the oldest connection not yet
// logged in of the address holding the most such connections (never of its
// own). Unsent reply bytes are counted over all sessions (see ServerOptions).
class PriceServer : public QObject, public SessionHost
{
    Q_OBJECT
public:
    PriceServer(const ServerOptions &options,
                std::unique_ptr<Catalogue> catalogue,
                QObject *parent = nullptr);
    ~PriceServer() override;

    // Loads the TLS certificate and key (unless TLS is off), starts
    // listening and logs "listening on ADDRESS:PORT" with the real port.
    bool listen(QString *error);
    // The port listened on (the real one when the options said 0).
    quint16 listeningPort() const { return m_listener.serverPort(); }

    // The certificate the server presents; empty fingerprint when TLS is off.
    const CertificateInfo &certificate() const { return m_certificate; }

    // Stops accepting, interrupts running statements (PostgreSQL ones are
    // cancelled), drops queued work, closes every session and waits at most
    // about two seconds for the worker threads. Returns false when a worker
    // still runs: the caller must then end the process without destroying
    // the server (std::_Exit), since that worker still uses it.
    bool stop();

    const ServerOptions &options() const { return m_options; }

    // Takes new settings on SIGHUP: options are those the server runs with
    // and the live ones read again (withLiveSettings in ServerOptions.h).
    // Open connections stay; the limits apply to what comes next (new
    // connections, log-ins and calls), and the users file is read afresh at
    // the next log-in.
    void reload(const ServerOptions &options);

    // SessionHost
    const SessionLimits &sessionLimits() const override { return m_limits; }
    QString serverName() const override;
    TlsMode tlsMode() const override { return m_tlsMode; }
    const QSslConfiguration &tlsConfiguration() const override { return m_tlsConfiguration; }
    void checkLogin(quint64 session,
                    const QHostAddress &address,
                    const QString &user,
                    const QString &password) override;
    void sessionLoggedIn(quint64 session) override;
    bool shouldLogUnauthenticated(const QHostAddress &address) override;
    std::optional<CallResult> runCall(quint64 session, const protocol::CallRequest &call) override;
    void callCompleted(const CallRecord &record) override;
    void unsentChanged(qint64 delta) override;
    bool unsentHighWater() const override;

private:
    void onNewConnection();
    void onSessionFinished(quint64 id);
    Session *findSession(quint64 id) const;
    // Makes room for a connection from address at the connection limit;
    // false when none can be made.
    bool evictFor(const QHostAddress &address);
    void refuseConnection(QTcpSocket *socket, const QString &why, const QString &message);
    void deliver(quint64 session, const CallResult &result);
    // Runs the call on a worker; its reply is delivered when it ends.
    void runOnWorker(quint64 session,
                     const protocol::CallRequest &call,
                     const Admission &admission,
                     Deadline deadline);
    // Whether the session's lookups go straight to a worker for now.
    bool inWorkerOnlySpell(quint64 session);
    // The lookup started on the I/O thread by a catalogue that waits on a
    // database server (Catalogue::startLookup): its reply follows, or it
    // goes on to a worker. False when it was not started.
    bool startLookup(quint64 session,
                     const protocol::CallRequest &call,
                     const Admission &admission,
                     Deadline deadline);
    // The lookup answered on the I/O thread when the catalogue can do so
    // within kAtOnceBudget; nullopt when it must go to a worker.
    std::optional<CallResult> lookUpAtOnce(quint64 session,
                                           const protocol::CallRequest &call,
                                           const Admission &admission,
                                           Deadline deadline);
    void enforceUnsentLimit();

    ServerOptions m_options;
    SessionLimits m_limits;
    std::unique_ptr<Catalogue> m_catalogue;
    Listener m_listener;
    // Fixed at start (TLS settings are not reloaded).
    TlsMode m_tlsMode = TlsMode::Off;
    QSslConfiguration m_tlsConfiguration;
    CertificateInfo m_certificate;
    QHash<quint64, Session *> m_sessions;
    QHash<QHostAddress, int> m_unauthenticated;
    // Sessions whose last lookup tried on the I/O thread ran over its
    // budget, and until when their lookups go straight to a worker.
    QHash<quint64, QDeadlineTimer> m_workerOnly;
    quint64 m_nextId = 1;
    qint64 m_totalUnsent = 0;
    bool m_enforcePending = false;
    std::unique_ptr<QThreadPool> m_lookupPool;
    std::unique_ptr<QThreadPool> m_statementPool;
    LoginChecker *m_logins = nullptr;
    bool m_stopped = false;
};

}  // namespace etikon::server
