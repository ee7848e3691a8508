#pragma once

#include "Catalogue.h"
#include "ConnectionPool.h"

#include <atomic>
#include <functional>

namespace etikon::server {

struct PgReply;

// The catalogue in a PostgreSQL database, through libpq. Each query takes a
// connection of its own from a pool (one per worker thread in practice).
//
// How a statement is run:
// - in a transaction of its own, opened with one round trip: BEGIN READ
//   ONLY and SET LOCAL statement_timeout, lock_timeout (both the statement
//   time limit) and idle_in_transaction_session_timeout; the read-only
//   transaction refuses every write (SQLSTATE 25006 → statement-refused).
//   The database role should hold SELECT on urunler and nothing more, which
//   stops what a read-only transaction allows (server-side files, programs);
// - the lookup is the server's own statement with the barcode and pattern as
//   parameters ($1, $2); another command text (read-only policy) goes
//   through the extended protocol, which makes the server itself refuse a
//   text holding two statements; transaction control (BEGIN, COMMIT, ...)
//   is refused after the fact: it cannot have changed anything;
// - afterwards one round trip ends the transaction and resets what a
//   statement can leave in the session even after a rollback (session
//   advisory locks, prepared statements, cursors, listeners, settings,
//   temporary objects): ROLLBACK and the parts of DISCARD ALL that may run
//   in one query string. A connection that cannot be reset is closed;
// - a pooled connection found dead before the text was sent is replaced
//   once; a text that was sent is never sent again;
// - the time limit is the server's statement_timeout (57014 → timeout);
//   should the database not answer by the limit and one second, the
//   statement is cancelled and its connection closed. Shutdown cancels
//   running statements with PQcancel;
// - the values collected are bounded by CatalogueOptions::maxResultBytes; a
//   result that outgrows it, or has rows past rowCount, is abandoned by
//   closing its connection, which stops the statement at once;
// - errors are told apart by SQLSTATE, never by message text.
//
// Column typing, from the result's column type: numeric → currency (its
// exact text through Currency::parse, so more than four decimals are
// rounded half away from zero); int2, int4, int8 → integer; float4, float8 →
// float (the shortest text that reads back as the same double); anything
// else → text, in PostgreSQL's text form (bool "t"/"f", dates as ISO text).
class PostgresCatalogue final : public Catalogue
{
public:
    // Connects with conninfo (which must hold no password: see
    // checkConninfo) and checks that the urunler table can be read. On
    // failure returns null with "cannot open catalogue postgresql:CONNINFO:
    // <reason>" in *error.
    static std::unique_ptr<PostgresCatalogue> open(const QString &conninfo,
                                                   const CatalogueOptions &options,
                                                   QString *error);
    ~PostgresCatalogue() override;

    QueryOutcome lookup(const LookupCommand &command, int rowCount, Deadline deadline) override;
    QueryOutcome query(const QString &commandText, int rowCount, Deadline deadline) override;
    void interruptAll() override;
    QString describe() const override;

    struct Connection;
    // A statement and its text parameters.
    struct Statement
    {
        QByteArray sql;
        QList<QByteArray> params;
    };

private:
    using Pool = ConnectionPool<Connection>;

    PostgresCatalogue(const QString &conninfo, const CatalogueOptions &options);
    // Opens the transaction, runs the statement, ends and resets.
    QueryOutcome runInTransaction(const Statement &statement, int rowCount, Deadline deadline);
    // Sends the statement and reads its result; discards the lease's
    // connection when it is left in an unknown state.
    QueryOutcome runStatement(Pool::Lease &c,
                              const Statement &statement,
                              int rowCount,
                              Deadline deadline);
    QueryOutcome classifyError(const PgReply &error) const;

    QString m_conninfo;
    CatalogueOptions m_options;
    std::atomic<bool> m_stopping{false};
    Pool m_pool;
};

}  // namespace etikon::server
