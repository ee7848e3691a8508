#pragma once

// Progress of a long catalogue tool run (demo, import) on standard error:
// "importing rows: 37% (370000 of 1000000)", rewritten in place. Shown only
// when standard error is a terminal and the run is large (kMinimumRows or
// more), so logs, pipes and the tests' captured output never hold it; the
// line is erased when the work is done, before the summary line.

#include <QString>

namespace etikon::server {

class Progress
{
public:
    static constexpr qint64 kMinimumRows = 100'000;

    Progress(const QString &what, qint64 total);
    ~Progress();  // done()

    // count of total done; redraws when the whole percentage changed.
    void advance(qint64 count)
    {
        if (m_shown && count * 100 / m_total != m_percent)
            draw(count);
    }
    void done();

private:
    void draw(qint64 count);

    QByteArray m_what;
    qint64 m_total;
    qint64 m_percent = -1;
    bool m_shown;
};

}  // namespace etikon::server
