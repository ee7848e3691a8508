#pragma once

// The log-in checks of the price server, fair and bounded under load.
//
// - A password is checked against the users file's PBKDF2 hash on a small
//   thread pool, never on the I/O thread.
// - A successful check is remembered in memory, keyed by an HMAC-SHA256 (a
//   random key made per process) of user, password and the user's entry, so
//   the next identical log-in (a shop's terminals all use one account) costs
//   microseconds; a changed entry (adduser) gives another key. Failures are
//   never remembered: a wrong password always costs the full hash.
// - Identical checks that arrive while one is running wait for its answer
//   instead of hashing again (a restart's reconnect storm costs one hash).
// - Per client address: at most checksPerAddress hash computations in
//   flight, and after failuresBeforeBackoff refusals in a row a back-off
//   (doubling up to maxBackoffMs) in which that address is refused at once.
//   One address cannot keep terminals at other addresses out.
// - A check whose connection closed is dropped from the queue.
// - Events of connections that have not logged in (opened, refused, log-in
//   refused, closed) are logged per address at most kLoggedEventsPerWindow
//   times per window; the rest are counted and summed up in one line.

#include "service/Defaults.h"
#include "service/UsersFile.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

class QThreadPool;

namespace etikon::server {

struct LoginLimits
{
    int threads = kDefaultLoginThreads;
    int checksPerAddress = kDefaultLoginChecksPerAddress;
    int failuresBeforeBackoff = 10;
    int firstBackoffMs = 1000;
    int maxBackoffMs = 30000;
};

class LoginChecker : public QObject
{
    Q_OBJECT
public:
    // answer is called on the I/O thread, always on a later turn of the event
    // loop than the check() it answers.
    using Answer = std::function<void(quint64 session, bool accepted, const QString &problem)>;

    LoginChecker(const QString &usersFile,
                 const LoginLimits &limits,
                 Answer answer,
                 QObject *parent = nullptr);
    ~LoginChecker() override;

    void check(quint64 session,
               const QHostAddress &address,
               const QString &user,
               const QString &password);
    // The session closed: its answer is not wanted any more.
    void cancel(quint64 session);
    // Whether an event of a connection from this address that has not
    // logged in (opened, closed, refused, log-in refused) is to be logged:
    // at most kLoggedEventsPerWindow per address and window.
    bool shouldLogUnauthenticated(const QHostAddress &address);

    // Takes the users file (perhaps another one) and the limits again (on
    // SIGHUP): the file is parsed afresh at the next log-in, even when its
    // inode, size and time are unchanged, and remembered log-ins are
    // forgotten. Checks already running finish with the entry they started
    // with. The thread count and per-address limits apply from now on.
    void reload(const QString &usersFile, const LoginLimits &limits);

    // Drops every queued check and waits at most waitMs for the running
    // ones. Returns false when one still runs; its thread is then left to
    // the process's exit.
    bool stop(int waitMs);

    // For tests and the reliability figures.
    int rememberedCount() const { return int(m_remembered.size()); }

private:
    struct Waiter
    {
        quint64 session = 0;
        QHostAddress address;
    };
    struct Flight
    {
        QList<Waiter> waiters;
        QHostAddress owner;  // the address whose in-flight count it uses
    };
    struct AddressState
    {
        int inFlight = 0;
        int failures = 0;
        qint64 backoffUntilMs = 0;
        qint64 windowStartMs = 0;
        int logged = 0;
        int suppressed = 0;
    };
    struct Shared;

    qint64 nowMs() const { return m_clock.elapsed(); }
    QByteArray keyFor(const QString &user,
                      const QString &password,
                      const std::optional<UserEntry> &entry) const;
    void answerLater(quint64 session, bool accepted, const QString &problem);
    void recordOutcome(const QHostAddress &address, bool accepted);
    void flightDone(const QByteArray &key, bool accepted);
    void housekeeping();

    LoginLimits m_limits;
    Answer m_answer;
    UsersFileReader m_users;
    QByteArray m_hmacKey;
    QElapsedTimer m_clock;
    QTimer m_housekeeping;
    std::unique_ptr<QThreadPool> m_pool;
    std::shared_ptr<Shared> m_shared;
    QHash<QByteArray, Flight> m_flights;
    QHash<quint64, QByteArray> m_sessionFlight;
    QHash<QHostAddress, AddressState> m_addresses;
    QHash<QByteArray, qint64> m_remembered;  // key → expiry (ms)
    bool m_stopped = false;
};

}  // namespace etikon::server
