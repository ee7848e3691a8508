#pragma once

// The catalogue layer: the product catalogue behind the price server, as
// the service sees it, whatever holds it. A backend answers the checker's
// lookup (catalogue/LookupCommand.h) with its values bound as parameters of a
// statement of its own, and (in read-only mode) runs other command texts
// read-only and bounded; either way it answers typed, exactly converted rows
// or an error with one of the protocol's error codes.
//
// This folder is backend-neutral: the interface, the connection pool, the
// lookup command's parser, the import file and the demo products. It may use
// common/ and the protocol. Each backend is a folder below it
// (catalogue/sqlite/, catalogue/postgres/) and never includes another; the
// registry (catalogue/Registry.h), a library of its own above the backends,
// is the one place that names them: the service and the tools reach every
// backend through it.

#include "Frame.h"
#include "Messages.h"
#include "catalogue/LookupCommand.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace etikon::server {

// The statement time limit unless --query-timeout-ms says otherwise.
inline constexpr int kDefaultQueryTimeoutMs = 5000;

struct CatalogueOptions
{
    // A statement that runs longer is stopped and answered with "timeout".
    int queryTimeoutMs = kDefaultQueryTimeoutMs;
    // A result whose values add up to more is answered with "result-too-large"
    // before it is built in full (the final frame size is checked again).
    qint64 maxResultBytes = protocol::kDefaultMaxFrameBytes;
};

// What a query returns: the result, or an error code from protocol::errc and a
// message fit for the client.
struct QueryOutcome
{
    bool ok = false;
    QList<protocol::Column> columns;
    QList<protocol::Row> rows;
    QString errorCode;
    QString errorMessage;

    static QueryOutcome failure(const QString &code, const QString &message)
    {
        QueryOutcome o;
        o.errorCode = code;
        o.errorMessage = message;
        return o;
    }
};

// When a statement must have ended: the call's arrival plus the statement
// time limit, so that time spent waiting for a worker counts too.
using Deadline = std::chrono::steady_clock::time_point;

class Catalogue
{
public:
    virtual ~Catalogue() = default;

    // Answers the lookup: the rows, column names and types of the command
    // text it was parsed from, with nothing of the client's compiled as SQL.
    // rowCount -1 means all rows, N > 0 at most N rows, 0 only the column
    // descriptions. Called from several worker threads at once;
    // implementations give each caller its own database connection.
    virtual QueryOutcome lookup(const LookupCommand &command, int rowCount, Deadline deadline) = 0;

    // The lookup answered on the calling thread when that is quick: the
    // outcome lookup() would give, made within about `budget`, or nullopt
    // when the caller must call lookup() on a worker instead (the lookup
    // would take longer, or this backend does not answer at once). The
    // server's I/O thread asks this first, so that a quick lookup costs no
    // hand-over between threads.
    virtual std::optional<QueryOutcome> lookupAtOnce(const LookupCommand &command,
                                                     int rowCount,
                                                     Deadline deadline,
                                                     std::chrono::nanoseconds budget)
    {
        Q_UNUSED(command);
        Q_UNUSED(rowCount);
        Q_UNUSED(deadline);
        Q_UNUSED(budget);
        return std::nullopt;
    }

    // For a backend whose lookup waits on a database server: the lookup
    // started on the calling thread (the server's I/O thread, which runs an
    // event loop) without waiting for its answer, which `done` gets later on
    // that thread. `done` gets nullopt when the lookup must be run by
    // lookup() on a worker after all: its result outgrew what the I/O thread
    // takes in, or its connection failed (lookup() then fails over as usual).
    // Returns false, without calling `done`, when it cannot be started so
    // (no idle connection ready for it, say): the caller uses a worker.
    using LookupDone = std::function<void(std::optional<QueryOutcome>)>;
    virtual bool startsLookups() const { return false; }
    virtual bool startLookup(const LookupCommand &command,
                             int rowCount,
                             Deadline deadline,
                             LookupDone done)
    {
        Q_UNUSED(command);
        Q_UNUSED(rowCount);
        Q_UNUSED(deadline);
        Q_UNUSED(done);
        return false;
    }

    // At most so many database connections open at once (the server's
    // threads that run statements): the lookups started on the I/O thread
    // take their connections from the same number. 0: no limit.
    virtual void setConnectionLimit(int connections) { Q_UNUSED(connections); }

    // Runs one statement of the client's, read-only and bounded (the
    // read-only statement policy). rowCount as for lookup.
    virtual QueryOutcome query(const QString &commandText, int rowCount, Deadline deadline) = 0;

    // Makes running and later statements stop soon with an error: the server
    // is shutting down.
    virtual void interruptAll() = 0;

    // "sqlite:/srv/prices.db", for the log.
    virtual QString describe() const = 0;

    // The statement time limit that messages name and that limits derived
    // from it follow; the server changes it when its configuration is
    // reloaded (each call's own deadline is set by the server).
    void setQueryTimeoutMs(int ms) { m_queryTimeoutMs.store(ms, std::memory_order_relaxed); }
    int queryTimeoutMs() const { return m_queryTimeoutMs.load(std::memory_order_relaxed); }

private:
    std::atomic<int> m_queryTimeoutMs{CatalogueOptions().queryTimeoutMs};
};

}  // namespace etikon::server
