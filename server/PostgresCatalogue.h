#pragma once

#include "Catalogue.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace etikon::server {

// The catalogue in a PostgreSQL database, through libpq. Each query takes a
// connection of its own from a small pool (one per worker thread in
// practice).
//
// How a command text is run:
// - in a transaction of its own: BEGIN READ ONLY and SET LOCAL
//   statement_timeout, then the text, then ROLLBACK. The read-only
//   transaction refuses every write (SQLSTATE 25006 → statement-refused);
//   the database role should hold SELECT on urunler and nothing more, which
//   stops what a read-only transaction allows (server-side files, programs);
// - through the extended protocol, which makes the server itself refuse a
//   text holding two statements; transaction control (BEGIN, COMMIT, ...)
//   is refused after the fact: it cannot have changed anything;
// - a pooled connection found dead before the text was sent is replaced
//   once; a text that was sent is never sent again;
// - the time limit is the server's statement_timeout (57014 → timeout);
//   shutdown cancels running statements with PQcancel;
// - the values collected are bounded by CatalogueOptions::maxResultBytes; a
//   result that outgrows it, or has rows past rowCount, is abandoned by
//   closing its connection, which stops the statement at once.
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

    QueryOutcome query(const QString &commandText, int rowCount) override;
    void interruptAll() override;
    QString describe() const override;

    struct Connection;

private:
    PostgresCatalogue(const QString &conninfo, const CatalogueOptions &options);
    Connection *acquire(QString *error);
    // Returns a connection to the pool, or closes it when it is not reusable.
    void release(Connection *connection, bool reusable);
    QueryOutcome run(Connection *c, const QString &commandText, int rowCount, bool *reusable);

    QString m_conninfo;
    CatalogueOptions m_options;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::vector<Connection *> m_idle;
    std::vector<Connection *> m_busy;  // cancelled by interruptAll
};

}  // namespace etikon::server
