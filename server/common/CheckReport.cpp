/*
 * Prints each verdict on standard output and flushes it at once; only a failure raises the count
 * that failures() returns, a warning does not.
 */
#include "common/CheckReport.h"

#include <cstdio>

namespace etikon::server {

void CheckReport::ok(const QString &what)
{
    line("ok  ", what);
}

void CheckReport::warn(const QString &what)
{
    line("warn", what);
}

void CheckReport::fail(const QString &what)
{
    line("FAIL", what);
    ++m_failures;
}

void CheckReport::line(const char *verdict, const QString &what)
{
    std::printf("%s  %s\n", verdict, what.toUtf8().constData());
    std::fflush(stdout);
}

}  // namespace etikon::server
