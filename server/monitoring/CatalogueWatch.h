#pragma once

// What the status page and /metrics show of the catalogue being served: its
// product count, when it last changed, and the record of the last import
// (CatalogueFigures), read by a worker thread of its own (CatalogueWatch).
//
// Reading them can take a while (counting ten million rows, a database that
// answers slowly), so it never runs on the I/O thread nor on the status
// page's thread: the worker reads them at start, then every period and
// whenever refresh() asks (after a reload), one read at a time, and hands
// each result to a sink that keeps it for the readers. A request made while
// a read runs is served by one more read after it, never by a second one at
// the same time.
//
// The monitoring layer does not know the catalogue: the service gives the
// worker a source that fills the neutral struct below from the backend.

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace etikon::server {

struct CatalogueFigures
{
    QString catalogue;      // as the tools name it ("/srv/prices.db", "postgresql:...")
    qint64 readMs = 0;      // when these figures were read (ms since 1970 UTC)
    qint64 periodMs = 0;    // how often they are read (set by the watch)
    qint64 products = -1;   // -1: could not be counted
    qint64 changedMs = -1;  // the catalogue's last change; -1: unknown
    // The last import run, successful or not, when one is recorded.
    bool importKnown = false;
    qint64 importFinishedMs = 0;
    bool importSuccess = false;
    qint64 imported = 0;
    qint64 removed = 0;
    qint64 duplicates = 0;
    qint64 warnings = 0;
    QString importError;  // why it failed; empty on success
    QString importFile;
};

class CatalogueWatch
{
public:
    // Reads the figures; `stop` becomes true when the server stops, and a
    // long read should then give up soon (its result is dropped).
    using Source = std::function<CatalogueFigures(const std::atomic<bool> &stop)>;
    // Takes each read's result, on the worker thread.
    using Sink = std::function<void(const CatalogueFigures &)>;

    // Starts the worker, which reads at once and then every period.
    CatalogueWatch(Source source, Sink sink, std::chrono::milliseconds period);
    // stop(kStopWait); a worker still reading then is left to end on its own.
    ~CatalogueWatch();

    CatalogueWatch(const CatalogueWatch &) = delete;
    CatalogueWatch &operator=(const CatalogueWatch &) = delete;

    // Asks for a read as soon as the one running (if any) is done.
    void refresh();
    // Reads from now on every period (the next read a period after the last).
    void setPeriod(std::chrono::milliseconds period);
    // Tells the worker to stop and waits at most `wait` for it. True when it
    // ended; false when a read still runs (a database connection that waits
    // for its connect timeout, say): the worker then ends by itself when the
    // read returns, touching nothing but its own state and the sink.
    bool stop(std::chrono::milliseconds wait);

    // How long the destructor waits for a read to give up.
    static constexpr std::chrono::milliseconds kStopWait{1500};

    // The object's and its worker's shared state (CatalogueWatch.cpp).
    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace etikon::server
