/*
 * Rewrites one terminal line in place: advance() calls draw() when the whole percentage moves, and
 * done() erases the line.
 */
#include "common/Progress.h"

#include <unistd.h>
#include <cstdio>

namespace etikon::server {

Progress::Progress(const QString &what, qint64 total)
    : m_what(what.toLocal8Bit()),
      m_total(total),
      m_shown(total >= kMinimumRows && ::isatty(STDERR_FILENO) == 1)
{
}

Progress::~Progress()
{
    done();
}

void Progress::draw(qint64 count)
{
    // m_total is at least kMinimumRows here, because advance() draws only while m_shown holds, so
    // the division cannot meet zero.
    m_percent = count * 100 / m_total;
    std::fprintf(stderr, "\r%s: %lld%% (%lld of %lld)", m_what.constData(),
                 static_cast<long long>(m_percent), static_cast<long long>(count),
                 static_cast<long long>(m_total));
    std::fflush(stderr);
}

void Progress::done()
{
    if (!m_shown)
        return;
    // Back to the start of the line and clear it for what follows.
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    m_shown = false;
}

}  // namespace etikon::server
