#pragma once

// A pool of database connections shared by the worker threads of one
// catalogue. It owns every connection: idle ones in the pool, busy ones
// through a Lease that gives the connection back (or closes it) in its
// destructor, so that no exit path of a query can leak or forget one.
//
// The pool knows the busy connections too, so that another thread can
// interrupt or cancel what runs on them (forEachBusy holds the pool's lock:
// a connection cannot be closed while the callback uses it).
//
// A pool may be given a limit of connections open at once (setLimit): a
// caller that finds none idle and the limit reached waits, until a given
// time, for one to come back, and the waiting callers are served before
// anyone who asks for an idle one only.

#include <QString>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace etikon::server {

template <class Connection>
class ConnectionPool
{
public:
    // Opens a new connection; null with a reason in *error on failure.
    using Opener = std::function<std::unique_ptr<Connection>(QString *error)>;
    // Whether a connection may serve another query (asked when it comes
    // back, and again before an idle one is handed out).
    using Check = std::function<bool(Connection &)>;

    class Lease
    {
    public:
        Lease() = default;
        Lease(Lease &&other) noexcept { *this = std::move(other); }
        Lease &operator=(Lease &&other) noexcept
        {
            if (this != &other) {
                reset();
                m_pool = std::exchange(other.m_pool, nullptr);
                m_connection = std::move(other.m_connection);
                m_reusable = other.m_reusable;
            }
            return *this;
        }
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        ~Lease() { reset(); }

        explicit operator bool() const { return bool(m_connection); }
        Connection *operator->() const { return m_connection.get(); }
        Connection &operator*() const { return *m_connection; }

        // Closes the connection when the lease ends instead of pooling it
        // (its state is unknown: a statement abandoned half-way, say).
        void discard() { m_reusable = false; }

    private:
        friend class ConnectionPool;
        Lease(ConnectionPool *pool, std::unique_ptr<Connection> connection)
            : m_pool(pool), m_connection(std::move(connection))
        {
        }
        void reset()
        {
            if (m_pool && m_connection)
                m_pool->giveBack(std::move(m_connection), m_reusable);
            m_pool = nullptr;
        }

        ConnectionPool *m_pool = nullptr;
        std::unique_ptr<Connection> m_connection;
        bool m_reusable = true;
    };

    // onReturn, when given, is asked instead of check when a connection
    // comes back (a cheaper check, when the full one is made before reuse
    // anyway).
    ConnectionPool(Opener open, Check check, Check onReturn = {})
        : m_opener(std::move(open)), m_check(std::move(check)), m_onReturn(std::move(onReturn))
    {
    }
    ConnectionPool(const ConnectionPool &) = delete;
    ConnectionPool &operator=(const ConnectionPool &) = delete;

    using Clock = std::chrono::steady_clock;

    // At most this many connections open at once (0: no limit).
    void setLimit(int limit)
    {
        std::lock_guard lock(m_mutex);
        m_limit = limit;
        m_returned.notify_all();
    }

    // An idle connection that passes the check, else a new one; an empty
    // lease with the reason in *error when none can be opened. At the
    // limit, waits until waitUntil for a connection to come back (and says
    // so in *error when none did). With idleOnly, an empty lease (and no
    // error) instead of opening one or waiting, and also while others wait.
    Lease acquire(QString *error,
                  bool idleOnly = false,
                  Clock::time_point waitUntil = Clock::time_point::max())
    {
        std::vector<std::unique_ptr<Connection>> stale;
        std::unique_ptr<Connection> found;
        bool mayOpen = false;
        {
            std::unique_lock lock(m_mutex);
            if (idleOnly && m_waiting > 0)
                return Lease();
            while (true) {
                while (!m_idle.empty() && !found) {
                    std::unique_ptr<Connection> c = std::move(m_idle.back());
                    m_idle.pop_back();
                    --m_open;
                    if (m_check(*c))
                        found = std::move(c);
                    else
                        stale.push_back(std::move(c));
                }
                if (found || idleOnly)
                    break;
                if (m_limit <= 0 || m_open < m_limit) {
                    mayOpen = true;
                    break;
                }
                if (m_stopWaiting) {
                    if (error)
                        *error = QStringLiteral("the catalogue is shutting down");
                    break;
                }
                ++m_waiting;
                const bool returned =
                    m_returned.wait_until(lock, waitUntil) == std::cv_status::no_timeout;
                --m_waiting;
                if (!returned && m_idle.empty() && m_open >= m_limit) {
                    if (error)
                        *error = QStringLiteral("all %1 connections to the catalogue stayed busy")
                                     .arg(m_limit);
                    break;
                }
            }
            // Counted from here, so that no other caller opens past the
            // limit while this one connects.
            if (found || mayOpen) {
                ++m_open;
                if (found)
                    m_busy.push_back(found.get());
            }
        }
        stale.clear();  // closed outside the lock
        if (found)
            return Lease(this, std::move(found));
        if (!mayOpen)
            return Lease();
        std::unique_ptr<Connection> opened = m_opener(error);
        std::lock_guard lock(m_mutex);
        if (!opened) {
            --m_open;
            m_returned.notify_one();
            return Lease();
        }
        m_busy.push_back(opened.get());
        return Lease(this, std::move(opened));
    }

    // Ends every wait for a connection, now and from now on (the catalogue
    // is shutting down): those callers get an empty lease.
    void stopWaiting()
    {
        std::lock_guard lock(m_mutex);
        m_stopWaiting = true;
        m_returned.notify_all();
    }

    // How many callers wait for a connection to come back.
    int waiting()
    {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }

    // Closes the idle connections for which drop(Connection &) is true (the
    // others to a host found dead or silent, say).
    template <class F>
    void dropIdle(F &&drop)
    {
        std::vector<std::unique_ptr<Connection>> dropped;
        {
            std::lock_guard lock(m_mutex);
            const auto firstDropped = std::stable_partition(
                m_idle.begin(), m_idle.end(),
                [&](const std::unique_ptr<Connection> &c) { return !drop(*c); });
            std::move(firstDropped, m_idle.end(), std::back_inserter(dropped));
            m_idle.erase(firstDropped, m_idle.end());
            m_open -= int(dropped.size());
            if (!dropped.empty())
                m_returned.notify_all();
        }
        // closed here, outside the lock
    }

    // Calls f(Connection &) for every connection in use, under the pool's lock.
    template <class F>
    void forEachBusy(F &&f)
    {
        std::lock_guard lock(m_mutex);
        for (Connection *c : m_busy)
            f(*c);
    }

private:
    void giveBack(std::unique_ptr<Connection> connection, bool reusable)
    {
        // Checked before the lock: the check may ask the database.
        const bool keep = reusable && (m_onReturn ? m_onReturn(*connection) : m_check(*connection));
        {
            std::lock_guard lock(m_mutex);
            m_busy.erase(std::remove(m_busy.begin(), m_busy.end(), connection.get()), m_busy.end());
            m_returned.notify_one();
            if (keep) {
                m_idle.push_back(std::move(connection));
                return;
            }
            --m_open;
        }
        // Not kept: closed here, outside the lock, and no longer busy, so
        // forEachBusy can no longer reach it.
    }

    Opener m_opener;
    Check m_check;
    Check m_onReturn;
    std::mutex m_mutex;
    std::condition_variable m_returned;
    int m_limit = 0;
    int m_open = 0;     // idle and busy, and those being opened
    int m_waiting = 0;  // callers waiting for one to come back
    bool m_stopWaiting = false;
    std::vector<std::unique_ptr<Connection>> m_idle;
    std::vector<Connection *> m_busy;
};

}  // namespace etikon::server
