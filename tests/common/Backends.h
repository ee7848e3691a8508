#pragma once

// The catalogue backends the server tests run against, as GoogleTest
// parameters: a product table with given rows on either backend, and the
// skip that PostgreSQL cases take when no test cluster is configured.

#include "PgScratch.h"
#include "TestServer.h"

#include <QStringList>

#include <memory>
#include <ostream>
#include <string>

namespace etikon::test {

enum class Backend { Sqlite, Postgres };

inline std::string backendName(Backend b)
{
    return b == Backend::Sqlite ? "sqlite" : "postgresql";
}

inline void PrintTo(Backend b, std::ostream *os)
{
    *os << backendName(b);
}

// For INSTANTIATE_TEST_SUITE_P: names the instances "sqlite" and "postgresql".
struct BackendParamName
{
    template <class ParamInfo>
    std::string operator()(const ParamInfo &info) const
    {
        return backendName(info.param);
    }
};

// A product table with exactly these rows: a SQLite file in dir, or a
// scratch schema in the PostgreSQL test cluster (dropped with this object).
// Throws std::runtime_error when it cannot be made.
class BackendCatalogue
{
public:
    BackendCatalogue(Backend backend, const QString &dir, const QList<Product> &rows);
    // A place for a catalogue with no product table yet (for the catalogue
    // tool to make one): a file name in dir, or an empty scratch schema.
    BackendCatalogue(Backend backend, const QString &dir);

    Backend backend() const { return m_backend; }
    // The --catalogue value.
    QString spec() const;
    // Runs SQL of the test's own on the catalogue (several statements allowed);
    // throws std::runtime_error on failure.
    void exec(const QString &sql) const;
    // The scratch schema of a PostgreSQL catalogue; nullptr on SQLite.
    const PgScratch *postgres() const { return m_pg.get(); }

private:
    Backend m_backend;
    QString m_path;
    std::unique_ptr<PgScratch> m_pg;
};

}  // namespace etikon::test

namespace etikon::test {

// What one run of the etikon-server executable printed and returned.
struct ToolRun
{
    int exitCode = -1;  // -1: did not start, crashed or ran out of time
    QString output;     // stdout and stderr
};

// Runs etikon-server with args and input on standard input; bounded (60 s).
// The process inherits this process's environment.
ToolRun runTool(const QStringList &args, const QByteArray &input = {});

}  // namespace etikon::test

// Skips the current test when it needs PostgreSQL and none is configured.
#define SKIP_WITHOUT_POSTGRES(backend)                            \
    do {                                                          \
        if ((backend) == ::etikon::test::Backend::Postgres &&     \
            ::etikon::test::postgresTestConninfo().isEmpty())     \
            GTEST_SKIP() << ::etikon::test::kPostgresSkipMessage; \
    } while (false)
