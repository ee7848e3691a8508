// The catalogue's connection pool under its connection limit: a caller at
// the limit waits for a connection to come back (and no longer than it was
// told), waiting callers come before those asking for an idle one only, and
// a connection closed or never opened frees its place.

#include "catalogue/ConnectionPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

using etikon::server::ConnectionPool;
using namespace std::chrono_literals;

namespace {

struct Connection
{
    int number = 0;
};

using Pool = ConnectionPool<Connection>;

// A pool whose connections are numbered as they are opened; opening fails
// while failOpen is set.
struct Fixture
{
    std::atomic<int> opened{0};
    std::atomic<bool> failOpen{false};
    Pool pool{[this](QString *error) -> std::unique_ptr<Connection> {
                  if (failOpen) {
                      *error = QStringLiteral("refused");
                      return nullptr;
                  }
                  return std::make_unique<Connection>(Connection{++opened});
              },
              [](Connection &) { return true; }};
};

// Whether a caller is waiting within a few seconds.
bool waitForWaiter(Pool &pool)
{
    const auto until = Pool::Clock::now() + 10s;
    while (pool.waiting() == 0) {
        if (Pool::Clock::now() > until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// An acquire on another thread that waits up to `wait`: the number of the
// connection it got (0 for none; it goes back at once) and the reason given.
std::future<std::pair<int, QString>> acquireElsewhere(Pool &pool, std::chrono::seconds wait)
{
    return std::async(std::launch::async, [&pool, wait] {
        QString why;
        const Pool::Lease c = pool.acquire(&why, false, Pool::Clock::now() + wait);
        return std::make_pair(c ? c->number : 0, why);
    });
}

TEST(ConnectionPool, AtTheLimitACallerWaitsForAConnectionToComeBackAndNoLonger)
{
    Fixture f;
    f.pool.setLimit(2);
    QString error;
    Pool::Lease a = f.pool.acquire(&error);
    Pool::Lease b = f.pool.acquire(&error);
    ASSERT_TRUE(a && b);

    // Nobody gives one back: empty, with the reason, once the wait is over.
    const auto start = Pool::Clock::now();
    Pool::Lease none = f.pool.acquire(&error, false, start + 80ms);
    EXPECT_FALSE(none);
    EXPECT_GE(Pool::Clock::now() - start, 80ms);
    EXPECT_EQ(error, QStringLiteral("all 2 connections to the catalogue stayed busy"));
    EXPECT_EQ(f.opened, 2);

    // One given back while another caller waits: that caller gets it.
    auto waiter = acquireElsewhere(f.pool, 10s);
    ASSERT_TRUE(waitForWaiter(f.pool));
    const int givenBack = a->number;
    a = Pool::Lease();
    EXPECT_EQ(waiter.get().first, givenBack);
    EXPECT_EQ(f.opened, 2) << "no connection beyond the limit";
}

TEST(ConnectionPool, WaitingCallersComeBeforeThoseAskingForAnIdleOne)
{
    Fixture f;
    f.pool.setLimit(1);
    QString error;
    Pool::Lease a = f.pool.acquire(&error);
    ASSERT_TRUE(a);
    EXPECT_FALSE(f.pool.acquire(&error, true)) << "none idle";
    auto waiter = acquireElsewhere(f.pool, 10s);
    ASSERT_TRUE(waitForWaiter(f.pool));
    a = Pool::Lease();
    // Idle now, but a caller is waiting for it.
    EXPECT_FALSE(f.pool.acquire(&error, true));
    EXPECT_NE(waiter.get().first, 0);
    // With nobody waiting, the idle connection is handed out.
    Pool::Lease b = f.pool.acquire(&error, true);
    EXPECT_TRUE(b);

    // Shutting down ends a wait at once.
    auto stopped = acquireElsewhere(f.pool, 60s);
    ASSERT_TRUE(waitForWaiter(f.pool));
    f.pool.stopWaiting();
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    const auto [got, why] = stopped.get();
    EXPECT_EQ(got, 0);
    EXPECT_EQ(why, QStringLiteral("the catalogue is shutting down"));
}

TEST(ConnectionPool, AConnectionClosedOrNeverOpenedFreesItsPlace)
{
    Fixture f;
    f.pool.setLimit(1);
    QString error;
    {
        Pool::Lease a = f.pool.acquire(&error);
        ASSERT_TRUE(a);
        a.discard();
    }
    // Closed: a new one may be opened at once.
    Pool::Lease b = f.pool.acquire(&error, false, Pool::Clock::now());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->number, 2);
    b.discard();
    b = Pool::Lease();

    f.failOpen = true;
    EXPECT_FALSE(f.pool.acquire(&error, false, Pool::Clock::now() + 10s));
    EXPECT_EQ(error, QStringLiteral("refused")) << "a failed open does not wait";
    f.failOpen = false;
    Pool::Lease c = f.pool.acquire(&error, false, Pool::Clock::now());
    ASSERT_TRUE(c) << "the failed open left its place taken";
    EXPECT_EQ(c->number, 3);

    // Idle connections dropped free theirs too.
    c = Pool::Lease();
    f.pool.dropIdle([](Connection &) { return true; });
    Pool::Lease d = f.pool.acquire(&error, false, Pool::Clock::now());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->number, 4);
}

}  // namespace
