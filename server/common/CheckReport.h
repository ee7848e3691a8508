#pragma once

// The lines of `etikon-server check` on standard output: "ok", "warn" (works,
// but should be changed) or "FAIL", then what was checked. Each part of the
// set-up (the catalogue's backend, the users file, the listen address) writes
// its own lines.

#include <QString>

namespace etikon::server {

class CheckReport
{
public:
    void ok(const QString &what);
    void warn(const QString &what);
    void fail(const QString &what);
    int failures() const { return m_failures; }

private:
    static void line(const char *verdict, const QString &what);
    int m_failures = 0;
};

}  // namespace etikon::server
