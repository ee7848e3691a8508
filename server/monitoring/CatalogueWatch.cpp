/*
 * A detached thread calls source for the catalogue's figures and hands them to sink: once at the
 * start, then whenever the period has passed since the last read or refresh() asks. The object and
 * the thread share one State, whose mutex guards the period, the request and done. The mutex is
 * released while source and sink run, so refresh() and setPeriod() need not wait for a slow read.
 */
#include "monitoring/CatalogueWatch.h"

#include "common/Log.h"

#include <QDateTime>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace etikon::server {

// Shared by the object and its worker, so that a worker left reading after
// stop() still has what it uses when the object is gone.
struct CatalogueWatch::State
{
    Source source;
    Sink sink;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    std::chrono::milliseconds period;
    bool refreshAsked = true;  // the first read, at once
    bool done = false;
    // Atomic because the worker tests it after a read without holding the mutex.
    std::atomic<bool> stop{false};
};

namespace {

void work(const std::shared_ptr<CatalogueWatch::State> &state)
{
    std::unique_lock lock(state->mutex);
    auto lastRead = std::chrono::steady_clock::now();
    while (true) {
        // The period is read afresh on every wake: setPeriod() takes effect
        // for the read under way.
        while (!state->stop.load() && !state->refreshAsked &&
               std::chrono::steady_clock::now() < lastRead + state->period)
            state->wake.wait_until(lock, lastRead + state->period);
        if (state->stop.load())
            break;
        // Cleared before the read, so that a refresh() arriving during it causes another read
        // right after.
        state->refreshAsked = false;
        const qint64 periodMs = state->period.count();
        lock.unlock();
        CatalogueFigures figures = state->source(state->stop);
        if (figures.readMs == 0)
            figures.readMs = QDateTime::currentMSecsSinceEpoch();
        figures.periodMs = periodMs;
        if (!state->stop.load())
            state->sink(figures);
        lock.lock();
        // The period counts from the end of a read: with 60 s and a read of 10 s, reads start 70 s
        // apart.
        lastRead = std::chrono::steady_clock::now();
    }
    state->done = true;
    state->ended.notify_all();
}

}  // namespace

CatalogueWatch::CatalogueWatch(Source source, Sink sink, std::chrono::milliseconds period)
    : m_state(std::make_shared<State>())
{
    m_state->source = std::move(source);
    m_state->sink = std::move(sink);
    m_state->period = period;
    std::thread(work, m_state).detach();
}

CatalogueWatch::~CatalogueWatch()
{
    if (!m_state->stop.load())
        stop(kStopWait);
}

void CatalogueWatch::refresh()
{
    const std::lock_guard lock(m_state->mutex);
    m_state->refreshAsked = true;
    m_state->wake.notify_all();
}

void CatalogueWatch::setPeriod(std::chrono::milliseconds period)
{
    const std::lock_guard lock(m_state->mutex);
    m_state->period = period;
    m_state->wake.notify_all();
}

bool CatalogueWatch::stop(std::chrono::milliseconds wait)
{
    std::unique_lock lock(m_state->mutex);
    // Set under the mutex, so that the worker cannot miss the wake-up between testing the flag and
    // going to sleep.
    m_state->stop.store(true);
    m_state->wake.notify_all();
    if (m_state->ended.wait_for(lock, wait, [&] { return m_state->done; }))
        return true;
    logWarning(QStringLiteral(
        "the catalogue's figures for the status page are still being read; not waiting for them"));
    return false;
}

}  // namespace etikon::server
