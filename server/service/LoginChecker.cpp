/*
 * Decides log-ins on the I/O thread and leaves only the password hashing to pool threads. check()
 * tries the cheap answers first, such as a back-off, a remembered success or an identical check
 * under way; what is left becomes a Flight and a queued job. The pool thread posts its result back
 * to flightDone(), which frees the address's slot, remembers a success and answers the waiters.
 * The tables and counters are used on the I/O thread without a lock; the mutex in Shared guards
 * the job queue and the owner pointer.
 */
#include "service/LoginChecker.h"

#include "common/Log.h"

#include <QThreadPool>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <deque>
#include <mutex>
#include <stdexcept>

namespace etikon::server {

namespace {

constexpr int kHmacKeyBytes = 32;
// A remembered log-in is forgotten after this time, or when its user's
// entry changes (the key then differs).
constexpr qint64 kRememberMs = 60 * 60 * 1000;
constexpr int kMaxRemembered = 4096;
// Events of connections not logged in, logged per address and window; the
// rest are counted.
constexpr int kLoggedEventsPerWindow = 10;
constexpr int kLogWindowMs = 10000;
// An address's failure count is forgotten this long after its last refusal
// or back-off.
constexpr qint64 kForgetAddressMs = 10 * 60 * 1000;

// The length goes in front so that neighbouring fields cannot run together: user "ab" with
// password "c" and user "a" with password "bc" give different data. It is written in the machine's
// own byte order, which is enough for keys that live only in this process.
void appendField(QByteArray *out, const QByteArray &field)
{
    const qint64 n = field.size();
    out->append(reinterpret_cast<const char *>(&n), sizeof n);
    out->append(field);
}

}  // namespace

// The queue the pool threads take checks from; shared with them so that a
// check finishing after the checker is gone posts nothing.
struct LoginChecker::Shared
{
    struct Job
    {
        QByteArray key;
        std::optional<UserEntry> entry;
        QString password;
    };
    std::mutex mutex;
    std::deque<Job> queue;
    LoginChecker *owner = nullptr;  // null once the checker is gone
};

LoginChecker::LoginChecker(const QString &usersFile,
                           const LoginLimits &limits,
                           Answer answer,
                           QObject *parent)
    : QObject(parent),
      m_limits(limits),
      m_answer(std::move(answer)),
      m_users(usersFile),
      m_hmacKey(kHmacKeyBytes, Qt::Uninitialized),
      m_pool(std::make_unique<QThreadPool>()),
      m_shared(std::make_shared<Shared>())
{
    // The key buffer was allocated uninitialized, so construction fails rather than go on with a
    // key that was not filled.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(m_hmacKey.data()), kHmacKeyBytes) != 1)
        throw std::runtime_error("cannot get random bytes for the log-in key");
    m_shared->owner = this;
    m_pool->setMaxThreadCount(qMax(1, limits.threads));
    m_clock.start();
    m_housekeeping.setInterval(kLogWindowMs);
    connect(&m_housekeeping, &QTimer::timeout, this, &LoginChecker::housekeeping);
    m_housekeeping.start();
}

// Queued checks are dropped without waiting. A thread still hashing holds its own reference to
// Shared and finds owner null when it finishes.
LoginChecker::~LoginChecker()
{
    stop(0);
    std::lock_guard lock(m_shared->mutex);
    m_shared->owner = nullptr;
}

QByteArray LoginChecker::keyFor(const QString &user,
                                const QString &password,
                                const std::optional<UserEntry> &entry) const
{
    QByteArray data;
    appendField(&data, user.toUtf8());
    appendField(&data, password.toUtf8());
    // The stored iterations, salt and hash are part of the key, so a remembered success stops
    // matching once any of them changes.
    if (entry) {
        appendField(&data, QByteArray::number(entry->iterations));
        appendField(&data, entry->salt);
        appendField(&data, entry->hash);
    } else {
        appendField(&data, QByteArrayLiteral("unknown user"));
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), m_hmacKey.constData(), int(m_hmacKey.size()),
         reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size()), out,
         &length);
    return QByteArray(reinterpret_cast<const char *>(out), int(length));
}

// Queued even when the answer is known at once, so that the callback never runs inside the
// caller's own check().
void LoginChecker::answerLater(quint64 session, bool accepted, const QString &problem)
{
    QMetaObject::invokeMethod(
        this, [this, session, accepted, problem] { m_answer(session, accepted, problem); },
        Qt::QueuedConnection);
}

void LoginChecker::check(quint64 session,
                         const QHostAddress &address,
                         const QString &user,
                         const QString &password)
{
    if (m_stopped) {
        answerLater(session, false, QStringLiteral("the server is shutting down"));
        return;
    }
    AddressState &state = m_addresses[address];
    const qint64 now = nowMs();
    // A try during the back-off counts as a further failure and so can lengthen it. The state
    // reference sees the new count: after 10 failures the message says 11.
    if (now < state.backoffUntilMs) {
        recordOutcome(address, false);
        answerLater(session, false,
                    QStringLiteral("%1 refused log-ins in a row from this address; waiting")
                        .arg(state.failures));
        return;
    }
    std::optional<UserEntry> entry;
    QString problem;
    // A failed lookup is answered with its problem text and is not counted against the address. An
    // unknown user is a different case: find() succeeds and entry stays empty.
    if (!m_users.find(user, &entry, &problem)) {
        answerLater(session, false, problem);
        return;
    }
    const QByteArray key = keyFor(user, password, entry);
    if (entry) {
        const auto remembered = m_remembered.constFind(key);
        if (remembered != m_remembered.cend() && *remembered > now) {
            recordOutcome(address, true);
            answerLater(session, true, QString());
            return;
        }
    }
    // This comes before the limit on running checks because joining starts no hash: a waiter uses
    // no slot, whatever its address.
    const auto flight = m_flights.find(key);
    if (flight != m_flights.end()) {
        flight->waiters.append({session, address});
        m_sessionFlight.insert(session, key);
        return;
    }
    if (state.inFlight >= m_limits.checksPerAddress) {
        recordOutcome(address, false);
        answerLater(session, false,
                    QStringLiteral("%1 log-in checks from this address are running already")
                        .arg(state.inFlight));
        return;
    }
    // The slot is given back exactly where the flight ends: in flightDone(), or in cancel() if the
    // job was still queued.
    ++state.inFlight;
    Flight added;
    added.waiters.append({session, address});
    added.owner = address;
    m_flights.insert(key, added);
    m_sessionFlight.insert(session, key);
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->queue.push_back({key, entry, password});
    }
    std::shared_ptr<Shared> shared = m_shared;
    m_pool->start([shared] {
        Shared::Job job;
        {
            std::lock_guard lock(shared->mutex);
            // A task is not tied to the job it was started for; it takes whichever is first.
            // Cancelling a job leaves its task behind, so there may be more tasks than jobs, and
            // the surplus ones end here.
            if (shared->queue.empty())
                return;  // cancelled meanwhile
            job = std::move(shared->queue.front());
            shared->queue.pop_front();
            if (!shared->owner)
                return;
        }
        bool accepted = false;
        // An exception must not leave the pool thread, so a check that throws counts as a refusal.
        try {
            accepted = passwordMatches(job.entry, job.password);
        } catch (const std::exception &) {
            accepted = false;
        }
        // The lock is held while posting: the destructor needs it to clear owner, so the checker
        // cannot go away between the test and the call.
        std::lock_guard lock(shared->mutex);
        if (shared->owner) {
            LoginChecker *owner = shared->owner;
            QMetaObject::invokeMethod(
                owner, [owner, key = job.key, accepted] { owner->flightDone(key, accepted); },
                Qt::QueuedConnection);
        }
    });
}

void LoginChecker::reload(const QString &usersFile, const LoginLimits &limits)
{
    m_users = UsersFileReader(usersFile);
    m_remembered.clear();
    m_limits = limits;
    // The pool is gone after stop().
    if (m_pool)
        m_pool->setMaxThreadCount(qMax(1, limits.threads));
}

void LoginChecker::cancel(quint64 session)
{
    const auto found = m_sessionFlight.find(session);
    if (found == m_sessionFlight.end())
        return;
    const QByteArray key = *found;
    m_sessionFlight.erase(found);
    const auto flight = m_flights.find(key);
    // Reached when flightDone() has already taken the flight out and an answer it gives closes
    // another waiting session.
    if (flight == m_flights.end())
        return;
    flight->waiters.removeIf([session](const Waiter &w) { return w.session == session; });
    // A flight without waiters stays in the table while its hash runs, and an identical log-in
    // arriving meanwhile can still join it.
    if (!flight->waiters.isEmpty())
        return;
    // Nobody waits for it: drop it if no thread has taken it yet.
    bool removed = false;
    {
        std::lock_guard lock(m_shared->mutex);
        for (auto it = m_shared->queue.begin(); it != m_shared->queue.end(); ++it)
            if (it->key == key) {
                m_shared->queue.erase(it);
                removed = true;
                break;
            }
    }
    // No thread will report a job taken off the queue, so its slot and flight are released here.
    // Otherwise flightDone() does it.
    if (removed) {
        AddressState &state = m_addresses[flight->owner];
        state.inFlight = qMax(0, state.inFlight - 1);
        m_flights.erase(flight);
    }
}

void LoginChecker::flightDone(const QByteArray &key, bool accepted)
{
    const auto found = m_flights.find(key);
    if (found == m_flights.end())
        return;
    // Copied and erased before the callbacks run, since an answer may lead back into cancel() and
    // change the table.
    const Flight flight = *found;
    m_flights.erase(found);
    AddressState &owner = m_addresses[flight.owner];
    owner.inFlight = qMax(0, owner.inFlight - 1);
    if (accepted) {
        // Expired entries go first; if 4096 are still valid, all are forgotten, which costs each
        // of those log-ins one more hash.
        if (m_remembered.size() >= kMaxRemembered) {
            const qint64 now = nowMs();
            m_remembered.removeIf([now](const auto &it) { return it.value() <= now; });
            if (m_remembered.size() >= kMaxRemembered)
                m_remembered.clear();
        }
        m_remembered.insert(key, nowMs() + kRememberMs);
    }
    // Each waiter counts for its own address: one failed hash with five waiters from one address
    // adds five failures there.
    for (const Waiter &w : flight.waiters) {
        m_sessionFlight.remove(w.session);
        recordOutcome(w.address, accepted);
        m_answer(w.session, accepted, QString());
    }
}

void LoginChecker::recordOutcome(const QHostAddress &address, bool accepted)
{
    AddressState &state = m_addresses[address];
    if (accepted) {
        state.failures = 0;
        state.backoffUntilMs = 0;
        return;
    }
    ++state.failures;
    const int over = state.failures - m_limits.failuresBeforeBackoff;
    if (over >= 0) {
        // With the default limits the 10th failure gives 1 s, the 11th 2 s, the 14th 16 s, and
        // from the 15th on the 30 s cap holds. Limiting the shift to 20 keeps the product within
        // 64 bits.
        const qint64 backoff =
            qMin<qint64>(m_limits.maxBackoffMs, qint64(m_limits.firstBackoffMs) << qMin(over, 20));
        state.backoffUntilMs = qMax(state.backoffUntilMs, nowMs() + backoff);
    }
}

bool LoginChecker::shouldLogUnauthenticated(const QHostAddress &address)
{
    AddressState &state = m_addresses[address];
    const qint64 now = nowMs();
    // A window with suppressed events is not restarted here, as housekeeping() must report their
    // count first. It runs every 10 s, so a window begun 1 s after one run lasts until the second
    // run after it, about 19 s.
    if (now - state.windowStartMs >= kLogWindowMs && state.suppressed == 0) {
        state.windowStartMs = now;
        state.logged = 0;
    }
    if (state.logged < kLoggedEventsPerWindow) {
        ++state.logged;
        return true;
    }
    ++state.suppressed;
    return false;
}

void LoginChecker::housekeeping()
{
    const qint64 now = nowMs();
    for (auto it = m_addresses.begin(); it != m_addresses.end();) {
        AddressState &state = it.value();
        if (state.suppressed > 0 && now - state.windowStartMs >= kLogWindowMs) {
            logWarning(QStringLiteral("%1: %2 further events of connections not logged in were not "
                                      "logged (at most %3 per address every %4 s)")
                           .arg(it.key().toString())
                           .arg(state.suppressed)
                           .arg(kLoggedEventsPerWindow)
                           .arg(kLogWindowMs / 1000));
            state.suppressed = 0;
            state.logged = 0;
            state.windowStartMs = now;
        }
        // An address with a check in flight or an unreported count is kept. One without failures
        // goes as soon as its log window is over, as there is nothing left to remember.
        const bool idle = state.inFlight == 0 && state.suppressed == 0 &&
                          now - qMax(state.backoffUntilMs, state.windowStartMs) > kForgetAddressMs;
        if (idle || (state.inFlight == 0 && state.failures == 0 && state.suppressed == 0 &&
                     now - state.windowStartMs >= kLogWindowMs))
            it = m_addresses.erase(it);
        else
            ++it;
    }
    // check() already ignores expired entries; this frees their memory.
    m_remembered.removeIf([now](const auto &it) { return it.value() <= now; });
}

// May be called again, as the destructor does: without a pool it returns true. Sessions whose
// checks are dropped here get no answer.
bool LoginChecker::stop(int waitMs)
{
    m_stopped = true;
    m_housekeeping.stop();
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->queue.clear();
    }
    if (!m_pool)
        return true;
    m_pool->clear();
    if (m_pool->waitForDone(waitMs)) {
        m_pool.reset();
        return true;
    }
    // A hash still runs (each takes a fraction of a second): its thread is
    // left to the process's exit rather than waited for without limit.
    (void)m_pool.release();
    return false;
}

}  // namespace etikon::server
