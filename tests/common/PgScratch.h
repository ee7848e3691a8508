#pragma once

// PostgreSQL for the tests: the test cluster's CONNINFO (ETIKON_TEST_PG, set
// by test.sh from scripts/pg-cluster.sh), a schema of its own for each test
// so that tests never see each other's tables, and a product table made by
// the server's own schema code.

#include "TestServer.h"

#include <QList>
#include <QString>
#include <QStringList>

struct pg_conn;  // libpq's PGconn

namespace etikon::test {

// ETIKON_TEST_PG, or empty when the tests run without a PostgreSQL cluster.
QString postgresTestConninfo();

// What a skipped PostgreSQL test says: how to run it.
inline constexpr const char *kPostgresSkipMessage =
    "ETIKON_TEST_PG is not set: the PostgreSQL cases need a cluster. Run ./test.sh, or "
    "export ETIKON_TEST_PG=\"$(scripts/pg-cluster.sh start /tmp/etikon-pg)\" first";

// A fresh schema t_<pid>_<n> in the database of a CONNINFO, dropped with
// everything in it on destruction. conninfo() reaches the same database with
// that schema first on the search path (then public),
// so the server, the tool and the helpers below all find "urunler" there.
// Throws std::runtime_error with PostgreSQL's message when the schema
// cannot be made.
class PgScratch
{
public:
    explicit PgScratch(const QString &baseConninfo);
    ~PgScratch();
    PgScratch(const PgScratch &) = delete;
    PgScratch &operator=(const PgScratch &) = delete;

    QString schema() const { return m_schema; }
    QString conninfo() const;
    // "postgresql:" + conninfo(), for --catalogue.
    QString spec() const { return QStringLiteral("postgresql:") + conninfo(); }

    // Runs SQL of the test's own (several statements allowed) in the schema;
    // throws std::runtime_error with PostgreSQL's message on failure.
    void exec(const QString &sql) const;
    // The rows of a query as text, SQL NULL as "<null>"; throws on failure.
    QList<QStringList> rows(const QString &sql) const;

private:
    QString m_base;
    QString m_schema;
};

// A session of the test's own holding urunler (in the first schema of
// conninfo's search path) in ACCESS EXCLUSIVE mode, so that every statement
// reading it waits, until release() or the end of this object. Throws
// std::runtime_error with PostgreSQL's message when it cannot take the
// lock. release() may be called from another thread than the one that
// took it.
class PgTableLock
{
public:
    explicit PgTableLock(const QString &conninfo);
    ~PgTableLock();
    PgTableLock(const PgTableLock &) = delete;
    PgTableLock &operator=(const PgTableLock &) = delete;

    // Ends the lock's transaction; false when that failed.
    bool release();

private:
    ::pg_conn *m_conn = nullptr;
};

// A fresh product table with exactly these rows, uid 1..N in this order, in
// the first schema of conninfo's search path, built with the server's own
// schema code (indexes and the search index included) and analyzed. An existing
// table is replaced. Throws std::runtime_error on failure.
void writePostgresCatalogue(const QString &conninfo, const QList<Product> &rows);

}  // namespace etikon::test
