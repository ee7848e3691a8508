#pragma once

// The SQLite backend (server/catalogue/sqlite): the embedded catalogue file,
// its schema and gram index, the lookup rewrite, import, demo and set-up
// check (SqliteTools.h). It may use the catalogue layer and common, and
// SQLite; never the PostgreSQL backend. The registry reaches it by the scheme
// "sqlite".

#include "catalogue/Catalogue.h"
#include "catalogue/ConnectionPool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace etikon::server {

// The embedded catalogue: one SQLite file opened read-only. Each query takes a
// connection of its own from a pool (one per worker thread in practice), so
// queries on different threads never share a connection.
//
// Every connection is opened with SQLite's defences for untrusted SQL:
// SQLITE_DBCONFIG_DEFENSIVE, trusted schema off, extension loading and the
// fts3 tokenizer off, no attached databases, and a value (string or blob)
// never longer than kMaxValueBytes, which bounds the work of any one
// function call.
//
// The lookup is answered by the rewriter's statements (SqliteRewrite.h):
// from the barcode and gram indexes when the catalogue has them, else by the
// plain lookup statement; the barcode and pattern are bound as parameters.
//
// Another command text (the read-only statement policy) runs thus:
// - exactly one statement; the rest of the text may hold only blanks and
//   comments; sqlite3_stmt_readonly must say yes;
// - an authorizer allows reading tables and views of the catalogue, SELECT,
//   recursive common table expressions and the functions of
//   kReadFunctions, and nothing else (no PRAGMA, ATTACH, transaction
//   control, table-valued functions, or functions whose cost is not linear
//   in their input);
// - lower SQLite limits (expression depth, compound SELECTs, program size,
//   LIKE pattern length, function arguments) while it is compiled and runs.
//
// For both: a progress handler and a watchdog thread (sqlite3_interrupt, for
// a statement busy inside one long step) stop a statement after
// CatalogueOptions::queryTimeoutMs; the values collected are bounded by
// CatalogueOptions::maxResultBytes.
//
// Column typing: a declared type (case-insensitive) containing CURRENCY,
// MONEY, DECIMAL or NUMERIC is currency; INT integer; REAL, FLOA or DOUB
// float; any other declared type, or none (an expression), takes the storage
// class of its values: integer, float when integers and reals mix, text when
// any text is present or all are null.
class SqliteCatalogue final : public Catalogue
{
public:
    // The longest string or blob a statement may make or read.
    static constexpr int kMaxValueBytes = 1024 * 1024;

    // Opens path read-only and checks that it is an SQLite catalogue with the
    // urunler table. On failure returns null with
    // "cannot open catalogue PATH: <reason>" in *error.
    static std::unique_ptr<SqliteCatalogue> open(const QString &path,
                                                 const CatalogueOptions &options,
                                                 QString *error);
    ~SqliteCatalogue() override;

    QueryOutcome lookup(const LookupCommand &command, int rowCount, Deadline deadline) override;
    // Answers a lookup served from the indexes when it ends within budget
    // (the progress handler stops it at the budget's end); a lookup the
    // plain statement answers (a scan) is always left to a worker.
    std::optional<QueryOutcome> lookupAtOnce(const LookupCommand &command,
                                             int rowCount,
                                             Deadline deadline,
                                             std::chrono::nanoseconds budget) override;
    QueryOutcome query(const QString &commandText, int rowCount, Deadline deadline) override;
    void interruptAll() override;
    QString describe() const override;

    struct Connection;

private:
    using Pool = ConnectionPool<Connection>;

    SqliteCatalogue(const QString &path, const CatalogueOptions &options);
    // A connection ready for a statement due by deadline; an empty lease with
    // the reply in *refusal when the server is stopping, the deadline has
    // passed already, or no connection can be opened. With idleOnly, an
    // empty lease and no refusal when no open connection is idle.
    Pool::Lease begin(Deadline deadline, QueryOutcome *refusal, bool idleOnly = false);
    // The error reply for a failed prepare or step on c.
    QueryOutcome failureOf(Connection &c, int rc) const;
    void watchdog();

    QString m_path;
    QByteArray m_encodedPath;  // for stat(2)
    CatalogueOptions m_options;
    std::atomic<bool> m_stopping{false};
    Pool m_pool;
    std::mutex m_watchMutex;
    std::condition_variable m_watchWake;
    bool m_watchStop = false;
    std::thread m_watchdog;
};

}  // namespace etikon::server
