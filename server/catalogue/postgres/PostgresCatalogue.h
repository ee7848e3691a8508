#pragma once

// The PostgreSQL backend (server/catalogue/postgres): libpq helpers, the
// schema and gram table, COPY, import, demo and set-up check (PgTools.h). It
// may use the catalogue layer and common, and libpq; never the SQLite
// backend. The registry reaches it by the scheme "postgresql".

#include "catalogue/Catalogue.h"
#include "catalogue/ConnectionPool.h"
#include "catalogue/postgres/PgConnection.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace etikon::server {

struct PgReply;

// The catalogue in a PostgreSQL database, through libpq. Each query takes a
// connection of its own from a pool (one per worker thread in practice).
//
// How a statement is run: one pipelined exchange (libpq's pipeline mode) on
// a pooled connection:
//   BEGIN READ ONLY
//   SELECT set_config(...)   statement_timeout and lock_timeout (both the
//                            statement's time left), idle_in_transaction_
//                            session_timeout, for this transaction only
//   Flush                    the server answers these two at once
//   the statement
//   ROLLBACK
//   [the session reset]      after a client's statement only
//   Sync
// - the server's own lookup, on a session where no client's statement has
//   run (the default policy), goes without the transaction statements:
//   the session is set up once (pgLookupSessionSql: read-only by default,
//   statement_timeout and lock_timeout the statement time limit, the idle
//   limit, the generic plan) and checked each time it is taken (set up with
//   this limit, and default_transaction_read_only still reported on); the
//   exchange is then an empty statement and a flush (the opening: answered
//   at once without touching a table, it shows the host alive), [the
//   preparation,] the lookup, the sync. A call that waited
//   for a worker longer than kSessionLimitSlackMs, a session where a
//   client's statement ran (it is reset first: its check needs a writable
//   transaction for its temporary view), and a server that does not report
//   the setting keep the exchange above;
// - the server's lookup is sent whole at once: one round trip. A client's
//   statement (read-only policy) is sent only once the transaction is known
//   to be open: two round trips, and a text that was sent is never sent
//   again. The read-only transaction refuses every write (SQLSTATE 25006 →
//   statement-refused). The database role should hold SELECT on urunler (and
//   an earlier catalogue's urunler_obrk2) and nothing more, which stops what
//   a read-only transaction allows (server-side files, programs);
// - the lookup is the server's own statement with the barcode and pattern as
//   parameters ($1, $2), answered through the search index when the
//   catalogue has it (PgSchema.h), as a statement prepared once per
//   connection with a generic plan; without the index, or should the
//   indexed statement fail for a reason other than its time limit, the
//   plain statement. Another command text (read-only policy) goes through
//   the extended protocol, which makes the server itself refuse a text
//   holding two statements; transaction control (BEGIN, COMMIT, ...) is
//   refused after the fact: it cannot have changed anything;
// - the session reset after a client's statement removes what a statement
//   can leave in the session even after a rollback (session advisory locks,
//   prepared statements, cursors, listeners, settings, temporary objects):
//   the parts of DISCARD ALL that may run in a pipeline. The server's own
//   lookup leaves nothing (the time limits are SET LOCAL), so it ends with
//   ROLLBACK alone. A failed statement aborts the rest of the pipeline; the
//   rollback and reset then follow in a second exchange. A connection that
//   cannot be reset is closed;
// - failover: when the answer to BEGIN and the time limits does not come
//   within kOpenTimeoutMs, or the connection is found closed before it, the
//   statement is run once more on a fresh connection (the lookup is
//   read-only, and the statement cannot have run: it waits behind the
//   flush; a client's statement was not even sent). That host is then left
//   out of new connections for a while (a CONNINFO with several hosts) and
//   the other idle connections to it are closed. Once the transaction is
//   open, a client's statement is not sent again; the lookup is run once
//   more on a fresh connection when its session is ended under it (57P01,
//   57P02, 57P03, 08xxx, the connection closed), the other idle connections
//   to that host closed first;
// - a client's statement (read-only policy) is checked first, in a
//   transaction of its own that is rolled back: PostgreSQL parses it as a
//   temporary view, and the functions and operators of the view's stored
//   query, and of the views it reads, must be ones a read may call
//   (PgReadCheck.h), or it is refused without running;
// - the time limit is the server's statement_timeout (57014 → timeout);
//   should the database not answer by the limit and one second, the
//   statement is cancelled and its connection closed. Shutdown cancels
//   running statements with PQcancel. A cancel request waits at most
//   kCancelWaitMs for the database (libpq's PQcancel waits for the server
//   to close the request's connection, which a hung host never does);
// - the values collected are bounded by CatalogueOptions::maxResultBytes; a
//   result that outgrows it, or has rows past rowCount, is abandoned by
//   closing its connection, which stops the statement at once;
// - errors are told apart by SQLSTATE, never by message text.
//
// Started lookups: the server's I/O thread starts a lookup itself
// (startLookup) when an idle connection is ready for it: a session set up
// for bare lookups with the current time limit, and the search index's
// layout checked within kSearchIndexRecheckMs. It sends the bare exchange
// above (through the search index without its opening: the database's first
// answer stands in for it) and reads the answer as it arrives, never waiting
// for it, so a lookup costs no hand-over between threads. Anything that
// needs a wait or a decision (setting a session up, checking the layout, a
// connection that fails or stays silent, an error other than the time
// limit, a result of more than kStartedMaxRows rows or a value that does not
// convert) gives the connection up where its state is unknown and leaves the
// lookup to lookup() on a worker, which handles it as above: the lookup only
// reads, so running it again does nothing twice. A host silent past kOpenTimeoutMs is
// suspected as above. The connections are the pool's: with the limit the
// server sets (its threads), a worker waits for one to come back, and the
// I/O thread starts no lookup while a worker waits.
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
    // The lookup sent from the I/O thread and its answer read there as it
    // arrives (see "Started lookups" above).
    bool startsLookups() const override { return true; }
    bool startLookup(const LookupCommand &command,
                     int rowCount,
                     Deadline deadline,
                     LookupDone done) override;
    void setConnectionLimit(int connections) override { m_pool.setLimit(connections); }
    QueryOutcome query(const QString &commandText, int rowCount, Deadline deadline) override;
    void interruptAll() override;
    QString describe() const override;

    // Whether lookups are served through the search index (as last checked).
    bool usesSearchIndex() const { return m_searchIndex.load() > kNoIndex; }

    struct Connection;
    // A statement and its text parameters.
    struct Statement
    {
        QByteArray sql;
        QList<QByteArray> params;
    };

private:
    using Pool = ConnectionPool<Connection>;
    class Started;
    struct Request;
    struct Exchange;
    struct Attempt;

    PostgresCatalogue(const QString &conninfo, const CatalogueOptions &options);
    // The request of the checker's lookup: the plain statement, and the
    // gram range when the search index can answer it.
    static Request lookupRequest(const LookupCommand &command);
    // The statement that asks the layout's index for request (in *indexed)
    // and the number of its prepared statement (kLookupNames); -1 for the
    // plain statement (kNoIndex).
    static int indexedStatement(const Request &request, int layout, Statement *indexed);
    // Runs the request in a transaction of its own: the exchange, and once
    // more on a fresh connection when the transaction did not open (see
    // above), or with the plain statement when the indexed one failed.
    QueryOutcome run(const Request &request, int rowCount, Deadline deadline);
    // What the check of a client's statement found.
    struct Check
    {
        enum Kind {
            Allowed,  // it calls only what a read may call: run it
            Answer,   // outcome is the answer (a refusal, its error, a timeout)
            Lost,     // the connection failed during the check
        };
        Kind kind = Allowed;
        QueryOutcome outcome;
    };
    // Finds what a client's statement calls (PgReadCheck.h) in a transaction
    // of its own on c, which is rolled back; the statement is parsed there,
    // never run.
    Check checkStatement(Pool::Lease &c, const QByteArray &sql, Deadline deadline);
    // One pipelined exchange on c: the opening (BEGIN and the time limits),
    // the statement, the end of the transaction; the steps below.
    Attempt exchange(Pool::Lease &c, const Exchange &x, int rowCount, Deadline deadline);
    // Enters pipeline mode and sends the opening, and with it the statement
    // when x.atOnce. False when libpq could not queue it.
    static bool sendOpening(PGconn *conn,
                            const Exchange &x,
                            const QByteArray &limit,
                            const QByteArray &idle,
                            bool prepare,
                            bool prepareControl);
    // Sends the statement (prepared first when prepare), the end of the
    // transaction, the reset when asked for, and the sync.
    static bool sendStatement(PGconn *conn, const Exchange &x, bool prepare);
    // Reads the answers to the opening's statements before openBy; the first
    // error among them goes to *openError. False when the connection failed
    // or stayed silent (*timedOut), with the reason in *why.
    static bool awaitOpening(PGconn *conn,
                             PgClock::time_point openBy,
                             int statements,
                             std::optional<PgReply> *openError,
                             bool *timedOut,
                             QString *why);
    // Reads the statement's answer (after its preparation, when prepare)
    // into *outcome, or the reason it failed into *failure and *error.
    // Returns the attempt when the exchange ends here.
    std::optional<Attempt> readAnswer(Pool::Lease &c,
                                      const Exchange &x,
                                      bool prepare,
                                      int rowCount,
                                      PgClock::time_point answerBy,
                                      QueryOutcome *outcome,
                                      std::optional<QueryOutcome> *failure,
                                      PgReply *error,
                                      bool *gone);
    // Gives c up: "the connection to the catalogue failed: WHY", as an
    // outcome and as the attempt's end.
    static QueryOutcome lostConnection(Pool::Lease &c, const QString &why);
    static Attempt connectionLost(Pool::Lease &c, const QString &why);
    // Reads what is left up to the sync; the reason when the connection was
    // lost on the way.
    static std::optional<QString> readToSync(Pool::Lease &c, PgClock::time_point answerBy);
    // After the sync: forgets prepared statements after a reset, rolls back
    // an aborted transaction (with the reset) in a second exchange, and
    // leaves pipeline mode; the connection is given up when any of it fails.
    static void endExchange(Pool::Lease &c, const Exchange &x);
    // Reads the statement's results (up to the null that ends them) into
    // *outcome, or the reason it failed into *failure. Returns an outcome
    // when the exchange ends here (the connection was given up; *gone when
    // it was lost or its session ended).
    std::optional<QueryOutcome> readStatement(Pool::Lease &c,
                                              int rowCount,
                                              PgClock::time_point answerBy,
                                              QueryOutcome *outcome,
                                              std::optional<QueryOutcome> *failure,
                                              PgReply *error,
                                              bool *gone);
    QueryOutcome classifyError(const PgReply &error) const;
    // How a lookup is run on a session.
    enum class Session {
        Bare,     // as it stands: the session's settings hold (set up now if needed)
        Wrapped,  // inside BEGIN READ ONLY, its time limits and ROLLBACK
        Lost,     // the session could not be set up: the connection failed
    };
    // Sets c up for bare lookups when it lacks the settings (first use, a
    // changed time limit, or the server reports them changed) and says how
    // the lookup runs there; the reason in *failure when Lost.
    Session lookupSession(Pool::Lease &c, Deadline deadline, QString *failure);
    // Which search index the catalogue has (kNoIndex, kGramTable or
    // kLexemeIndex), checked on c when the last check is older than
    // kSearchIndexRecheckMs.
    static constexpr int kNoIndex = 0;
    static constexpr int kGramTable = 1;
    static constexpr int kLexemeIndex = 2;
    int searchIndexLayout(Pool::Lease &c);
    // A host found dead or silent: left out of new connections for a while,
    // its idle connections closed.
    void suspect(const PgHost &host);
    QList<PgHost> suspectedHosts();

    QString m_conninfo;
    CatalogueOptions m_options;
    std::atomic<bool> m_stopping{false};
    // -1 not known yet, else searchIndexLayout's answer; and when it was
    // last checked (ms of PgClock since its epoch).
    std::atomic<int> m_searchIndex{-1};
    std::atomic<qint64> m_searchIndexCheckedMs{0};
    std::mutex m_suspectsMutex;
    std::vector<std::pair<PgHost, PgClock::time_point>> m_suspects;
    Pool m_pool;
    // The lookups started on the I/O thread and not yet answered (that
    // thread only).
    std::set<Started *> m_started;
};

}  // namespace etikon::server
