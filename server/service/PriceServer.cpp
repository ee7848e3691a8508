#include "service/PriceServer.h"

#include "Frame.h"
#include "common/Log.h"
#include "monitoring/ServerMetrics.h"
#include "service/LoginChecker.h"
#include "service/Session.h"
#include "service/StatementPolicy.h"

#include <QDeadlineTimer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

namespace etikon::server {

namespace errc = protocol::errc;

namespace {

// How long stop() waits for running work in all. Statements are interrupted
// first and hashes take a fraction of a second, so this is reached only by
// something stuck; the process then ends without waiting for it.
constexpr int kStopWaitMs = 2000;
// A refused connection that does not take its error reply is cut off.
constexpr int kRefuseGraceMs = 5000;
// The nice value of the threads running statements other than the lookup.
constexpr int kStatementNice = 10;
// A lookup the catalogue can answer within this time is answered on the I/O
// thread; a longer one is stopped there at this time and run on a worker.
constexpr std::chrono::microseconds kAtOnceBudget{300};
// After a lookup ran over that budget, the session's lookups go to a worker
// for this long: so a client's lookups can hold the I/O thread for at most
// one budget a second beyond those that are quick.
constexpr int kWorkerOnlyMs = 1000;
// The largest message a client may send before log-in.

// Threads running statements other than the lookup (read-only mode) yield
// the processor to the lookups: Linux gives each thread a nice value of its
// own. Done once per thread; it cannot be undone without privileges, and the
// thread serves nothing else.
void lowerThreadPriority()
{
    thread_local bool lowered = false;
    if (lowered)
        return;
    lowered = true;
    ::setpriority(PRIO_PROCESS, id_t(::gettid()), kStatementNice);
}

// Encodes a catalogue's answer (off the I/O thread: a large result is costly).
CallResult encodeOutcome(qint64 id, QueryOutcome outcome, quint32 maxFrameBytes)
{
    if (!outcome.ok)
        return CallResult::error(id, outcome.errorCode, outcome.errorMessage);
    protocol::ResultReply reply;
    reply.id = id;
    reply.columns = std::move(outcome.columns);
    reply.rows = std::move(outcome.rows);
    reply.recordCount = reply.rows.size();
    CallResult r;
    r.rows = reply.recordCount;
    r.frame = reply.toFrame();
    const qsizetype body = r.frame.size() - protocol::kFrameHeaderBytes;
    if (body > qsizetype(maxFrameBytes))
        return CallResult::error(
            id, errc::kResultTooLarge,
            QStringLiteral("the result (%1 bytes) exceeds the frame limit of %2 "
                           "bytes; ask for fewer rows")
                .arg(body)
                .arg(maxFrameBytes));
    return r;
}

SessionLimits sessionLimitsOf(const ServerOptions &options)
{
    SessionLimits limits;
    limits.loginTimeoutMs = options.loginTimeoutMs;
    limits.maxConnectBytes = qMin(kMaxConnectBytes, options.maxRequestBytes);
    limits.maxRequestBytes = options.maxRequestBytes;
    limits.maxOutputBytes = options.maxOutputBytes;
    return limits;
}

// The catalogue's connections: one for each thread that may run a
// statement; the lookups answered on the I/O thread share them.
int connectionLimitOf(const ServerOptions &options)
{
    return qMax(1, options.queryThreads) + (options.statements == StatementPolicy::ReadOnly
                                                ? qMax(1, options.statementThreads)
                                                : 0);
}

LoginLimits loginLimitsOf(const ServerOptions &options)
{
    LoginLimits limits;
    limits.threads = options.loginThreads;
    limits.checksPerAddress = options.loginChecksPerAddress;
    return limits;
}

}  // namespace

PriceServer::PriceServer(const ServerOptions &options,
                         std::unique_ptr<Catalogue> catalogue,
                         QObject *parent)
    : QObject(parent),
      m_options(options),
      m_catalogue(std::move(catalogue)),
      m_lookupPool(std::make_unique<QThreadPool>()),
      m_statementPool(std::make_unique<QThreadPool>())
{
    m_limits = sessionLimitsOf(options);
    m_lookupPool->setMaxThreadCount(qMax(1, options.queryThreads));
    m_statementPool->setMaxThreadCount(qMax(1, options.statementThreads));
    m_catalogue->setConnectionLimit(connectionLimitOf(options));
    m_logins = new LoginChecker(
        options.usersFile, loginLimitsOf(options),
        [this](quint64 session, bool accepted, const QString &problem) {
            if (Session *s = findSession(session))
                s->loginChecked(accepted, problem);
        },
        this);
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
    m_tlsMode = m_options.effectiveTlsMode();
    if (m_tlsMode != TlsMode::Off && !loadServerTls(m_options.tlsCertificate, m_options.tlsKey,
                                                    &m_tlsConfiguration, &m_certificate, error))
        return false;
    m_listener.setTlsSockets(m_tlsMode != TlsMode::Off);
    if (!m_listener.listen(m_options.address, m_options.port)) {
        *error = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(m_options.address.toString())
                     .arg(m_options.port)
                     .arg(m_listener.errorString());
        return false;
    }
    logLine(
        QStringLiteral("%1 serving %2 (statements: %3)")
            .arg(serverName(), m_catalogue->describe(), statementPolicyName(m_options.statements)));
    ServerMetrics::instance().setTls(
        tlsModeName(m_tlsMode), m_certificate.fingerprint,
        m_tlsMode == TlsMode::Off ? 0 : m_certificate.notAfter.toSecsSinceEpoch());
    if (m_tlsMode == TlsMode::Off) {
        logLine(QStringLiteral("TLS off: prices and log-ins travel in clear text"));
    } else {
        logLine(QStringLiteral("TLS %1 (%2): certificate %3")
                    .arg(tlsModeName(m_tlsMode), QSslSocket::sslLibraryVersionString(),
                         describeCertificate(m_certificate)));
        if (m_certificate.notAfter < QDateTime::currentDateTimeUtc())
            logLine(QStringLiteral("warning: the TLS certificate %1 expired on %2; terminals that "
                                   "check it against a shop CA will refuse this server (make a "
                                   "new one with etikon-server cert)")
                        .arg(m_options.tlsCertificate,
                             m_certificate.notAfter.toUTC().toString(Qt::ISODate)));
    }
    // This line is what scripts and tests wait for; it carries the real port
    // when port 0 asked for an ephemeral one. The lines before it go first.
    flushLog();
    const QByteArray line = QStringLiteral("listening on %1:%2\n")
                                .arg(m_listener.serverAddress().toString())
                                .arg(m_listener.serverPort())
                                .toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
    return true;
}

bool PriceServer::stop()
{
    if (m_stopped)
        return true;
    m_stopped = true;
    m_listener.close();
    m_catalogue->interruptAll();
    const QList<Session *> sessions = m_sessions.values();
    for (Session *s : sessions)
        s->abort();
    QDeadlineTimer deadline(kStopWaitMs);
    bool drained = m_logins->stop(int(deadline.remainingTime()));
    for (std::unique_ptr<QThreadPool> *pool : {&m_lookupPool, &m_statementPool}) {
        (*pool)->clear();
        if ((*pool)->waitForDone(int(deadline.remainingTime())))
            continue;
        // ~QThreadPool would wait for the worker without limit.
        (void)pool->release();
        drained = false;
    }
    if (drained)
        logLine(QStringLiteral("stopped"));
    else
        logWarning(QStringLiteral("stopped; work still running is left to the process's exit"));
    // The process may end without running its exit handlers (std::_Exit).
    flushLog();
    return drained;
}

void PriceServer::reload(const ServerOptions &options)
{
    // Everything that reads these runs on this thread, between events.
    m_options = options;
    m_limits = sessionLimitsOf(options);
    m_logins->reload(options.usersFile, loginLimitsOf(options));
    m_catalogue->setQueryTimeoutMs(options.queryTimeoutMs);
    m_catalogue->setConnectionLimit(connectionLimitOf(options));
    // A lower limit of unsent bytes is enforced at once.
    unsentChanged(0);
}

void PriceServer::refuseConnection(QTcpSocket *socket, const QString &why, const QString &message)
{
    if (shouldLogUnauthenticated(socket->peerAddress()))
        logWarning(QStringLiteral("%1:%2 refused: %3")
                       .arg(socket->peerAddress().toString())
                       .arg(socket->peerPort())
                       .arg(why));
    ServerMetrics::instance().errorSent(errc::kServerBusy);
    socket->write(
        protocol::encodeFrame(protocol::ErrorReply{0, errc::kServerBusy, message}.toJson()));
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kRefuseGraceMs, socket, [socket] { socket->abort(); });
    socket->disconnectFromHost();
}

bool PriceServer::evictFor(const QHostAddress &address)
{
    QHostAddress most;
    int count = 0;
    for (auto it = m_unauthenticated.cbegin(); it != m_unauthenticated.cend(); ++it)
        if (it.value() > count && it.key() != address) {
            most = it.key();
            count = it.value();
        }
    if (count == 0)
        return false;
    Session *oldest = nullptr;
    for (Session *s : std::as_const(m_sessions))
        if (!s->isLoggedIn() && s->address() == most && (!oldest || s->id() < oldest->id()))
            oldest = s;
    if (!oldest)
        return false;
    if (shouldLogUnauthenticated(most))
        logWarning(QStringLiteral("%1 closed: the connection limit is reached and %2 connections "
                                  "from this address have not logged in")
                       .arg(oldest->peer())
                       .arg(count));
    oldest->abort();  // emits finished at once: the place is free
    return true;
}

void PriceServer::onNewConnection()
{
    while (QTcpSocket *socket = m_listener.nextPendingConnection()) {
        if (m_stopped) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const QHostAddress address = socket->peerAddress();
        const int waiting = m_unauthenticated.value(address);
        if (waiting >= m_options.maxUnauthenticatedPerAddress) {
            refuseConnection(
                socket,
                QStringLiteral("server-busy (%1 connections from this address not logged in)")
                    .arg(waiting),
                QStringLiteral("%1 connections from your address have not logged in yet; try "
                               "again later")
                    .arg(waiting));
            continue;
        }
        if (m_sessions.size() >= m_options.maxConnections && !evictFor(address)) {
            refuseConnection(
                socket, QStringLiteral("server-busy (%1 connections open)").arg(m_sessions.size()),
                QStringLiteral("the server has reached its limit of %1 connections; try again "
                               "later")
                    .arg(m_options.maxConnections));
            continue;
        }
        const quint64 id = m_nextId++;
        auto *session = new Session(id, socket, this);
        // Owned by the server, so that sessions still open at exit are freed.
        session->setParent(this);
        m_sessions.insert(id, session);
        ++m_unauthenticated[address];
        connect(session, &Session::finished, this, &PriceServer::onSessionFinished);
    }
}

void PriceServer::sessionLoggedIn(quint64 id)
{
    Session *session = findSession(id);
    if (!session)
        return;
    const auto it = m_unauthenticated.find(session->address());
    if (it != m_unauthenticated.end() && --it.value() <= 0)
        m_unauthenticated.erase(it);
}

void PriceServer::onSessionFinished(quint64 id)
{
    Session *session = m_sessions.take(id);
    if (!session)
        return;
    m_workerOnly.remove(id);
    m_logins->cancel(id);
    if (!session->isLoggedIn()) {
        const auto it = m_unauthenticated.find(session->address());
        if (it != m_unauthenticated.end() && --it.value() <= 0)
            m_unauthenticated.erase(it);
    }
    if (session->isLoggedIn() || shouldLogUnauthenticated(session->address()))
        logLine(QStringLiteral("%1 closed").arg(session->peer()));
    session->deleteLater();
}

Session *PriceServer::findSession(quint64 id) const
{
    return m_sessions.value(id, nullptr);
}

void PriceServer::checkLogin(quint64 session,
                             const QHostAddress &address,
                             const QString &user,
                             const QString &password)
{
    m_logins->check(session, address, user, password);
}

bool PriceServer::shouldLogUnauthenticated(const QHostAddress &address)
{
    return m_logins->shouldLogUnauthenticated(address);
}

void PriceServer::deliver(quint64 session, const CallResult &result)
{
    QMetaObject::invokeMethod(
        this,
        [this, session, result] {
            if (Session *s = findSession(session))
                s->replyReady(result);
        },
        Qt::QueuedConnection);
}

std::optional<CallResult> PriceServer::runCall(quint64 session, const protocol::CallRequest &call)
{
    const Admission admission = admitStatement(m_options.statements, call.commandText);
    if (admission.kind == Admission::Kind::Refused)
        return CallResult::error(call.id, errc::kStatementRefused, admission.refusal);
    const bool isLookup = admission.kind == Admission::Kind::Lookup;
    // The time limit counts from here: waiting for a worker is part of it.
    const Deadline deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_options.queryTimeoutMs);
    if (isLookup && !inWorkerOnlySpell(session)) {
        if (m_catalogue->startsLookups()) {
            if (startLookup(session, call, admission, deadline))
                return std::nullopt;
        } else if (std::optional<CallResult> answer =
                       lookUpAtOnce(session, call, admission, deadline)) {
            return answer;
        }
    }
    runOnWorker(session, call, admission, deadline);
    return std::nullopt;
}

void PriceServer::runOnWorker(quint64 session,
                              const protocol::CallRequest &call,
                              const Admission &admission,
                              Deadline deadline)
{
    Catalogue *catalogue = m_catalogue.get();
    const quint32 maxFrameBytes = m_options.maxFrameBytes;
    const bool isLookup = admission.kind == Admission::Kind::Lookup;
    QThreadPool *pool = isLookup ? m_lookupPool.get() : m_statementPool.get();
    pool->start([this, session, call, catalogue, maxFrameBytes, admission, isLookup, deadline] {
        if (!isLookup)
            lowerThreadPriority();
        CallResult result;
        try {
            result = encodeOutcome(
                call.id,
                isLookup ? catalogue->lookup(admission.lookup, call.rowCount, deadline)
                         : catalogue->query(call.commandText, call.rowCount, deadline),
                maxFrameBytes);
        } catch (const std::bad_alloc &) {
            result = CallResult::error(call.id, errc::kResultTooLarge,
                                       QStringLiteral("the result does not fit in memory"));
        } catch (const std::exception &e) {
            result = CallResult::error(call.id, errc::kInternal, QString::fromLocal8Bit(e.what()));
        }
        if (isLookup)
            result.barcode = QString::fromUtf8(admission.lookup.barcode);
        deliver(session, result);
    });
}

bool PriceServer::inWorkerOnlySpell(quint64 session)
{
    const auto workerOnly = m_workerOnly.constFind(session);
    if (workerOnly == m_workerOnly.cend())
        return false;
    if (!workerOnly->hasExpired())
        return true;
    m_workerOnly.erase(workerOnly);
    return false;
}

bool PriceServer::startLookup(quint64 session,
                              const protocol::CallRequest &call,
                              const Admission &admission,
                              Deadline deadline)
{
    try {
        return m_catalogue->startLookup(
            admission.lookup, call.rowCount, deadline,
            [this, session, call, admission, deadline](std::optional<QueryOutcome> outcome) {
                if (m_stopped || !findSession(session))
                    return;
                if (!outcome) {
                    m_workerOnly.insert(session, QDeadlineTimer(kWorkerOnlyMs));
                    runOnWorker(session, call, admission, deadline);
                    return;
                }
                CallResult result =
                    encodeOutcome(call.id, std::move(*outcome), m_options.maxFrameBytes);
                result.barcode = QString::fromUtf8(admission.lookup.barcode);
                if (Session *s = findSession(session))
                    s->replyReady(result);
            });
    } catch (const std::exception &) {
        // The worker tries again and reports what goes wrong.
        return false;
    }
}

std::optional<CallResult> PriceServer::lookUpAtOnce(quint64 session,
                                                    const protocol::CallRequest &call,
                                                    const Admission &admission,
                                                    Deadline deadline)
{
    std::optional<QueryOutcome> outcome;
    try {
        outcome =
            m_catalogue->lookupAtOnce(admission.lookup, call.rowCount, deadline, kAtOnceBudget);
    } catch (const std::exception &) {
        // The worker tries again and reports what goes wrong.
        outcome.reset();
    }
    if (!outcome) {
        m_workerOnly.insert(session, QDeadlineTimer(kWorkerOnlyMs));
        return std::nullopt;
    }
    CallResult result = encodeOutcome(call.id, std::move(*outcome), m_options.maxFrameBytes);
    result.barcode = QString::fromUtf8(admission.lookup.barcode);
    return result;
}

void PriceServer::callCompleted(const CallRecord &record)
{
    // Every answered call passes here once, on the I/O thread.
    ServerMetrics::instance().callAnswered(record);
}

void PriceServer::unsentChanged(qint64 delta)
{
    m_totalUnsent += delta;
    if (m_totalUnsent > m_options.unsentLimit() && !m_enforcePending) {
        m_enforcePending = true;
        QMetaObject::invokeMethod(this, &PriceServer::enforceUnsentLimit, Qt::QueuedConnection);
    }
}

bool PriceServer::unsentHighWater() const
{
    return m_totalUnsent > m_options.unsentLimit() / 2;
}

void PriceServer::enforceUnsentLimit()
{
    m_enforcePending = false;
    while (m_totalUnsent > m_options.unsentLimit()) {
        Session *largest = nullptr;
        for (Session *s : std::as_const(m_sessions))
            if (!largest || s->unsentBytes() > largest->unsentBytes())
                largest = s;
        if (!largest || largest->unsentBytes() == 0)
            return;
        logWarning(QStringLiteral("%1 dropped: %2 bytes of replies not taken by the client; the "
                                  "server holds %3 unsent bytes, over its limit of %4")
                       .arg(largest->peer())
                       .arg(largest->unsentBytes())
                       .arg(m_totalUnsent)
                       .arg(m_options.unsentLimit()));
        largest->abort();  // its bytes are subtracted at once
    }
}

}  // namespace etikon::server
