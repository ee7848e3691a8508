// "Today" on the status page follows the wall clock both ways: a ServerMetrics
// with a clock of the test's own is walked through a table of steps (the clock
// set, some lookups found and not found, then what today's figures must be):
// forward over midnight, ahead by a day and back (NTP correcting a clock that
// was ahead), the day that comes again counting on, and a day no longer kept
// starting at zero.

#include "monitoring/CallRecord.h"
#include "monitoring/ServerMetrics.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <gtest/gtest.h>

#include <map>
#include <vector>

using etikon::server::CallRecord;
using etikon::server::ServerMetrics;
using etikon::server::StatusSnapshot;

namespace {

qint64 localMs(int day, int hour, int minute)
{
    return QDateTime(QDate(2024, 6, 10).addDays(day), QTime(hour, minute)).toMSecsSinceEpoch();
}

CallRecord lookup(const QString &barcode, bool found)
{
    CallRecord r;
    r.peer = QStringLiteral("127.0.0.41:50000");
    r.barcode = barcode;
    r.rows = found ? 1 : 0;
    r.elapsedNs = 250000;
    return r;
}

struct Step
{
    const char *name;
    int day;  // days after 2024-06-10
    int hour;
    int minute;
    int found;                    // lookups found now
    std::vector<QString> missed;  // barcodes not found now
    // Today's figures after the step.
    quint64 lookupsToday;
    std::map<QString, qint64> notFoundToday;
};

TEST(DayFigures, TodayFollowsTheClockBothWays)
{
    const QString a = QStringLiteral("2000000000011");
    const QString b = QStringLiteral("2000000000028");
    const QString c = QStringLiteral("2000000000035");
    const std::vector<Step> steps = {
        {"the first day", 0, 10, 0, 3, {a, a}, 5, {{a, 2}}},
        {"the clock ahead by a day, the same hour", 1, 10, 15, 4, {c}, 5, {{c, 1}}},
        {"set back: the first day counts on", 0, 10, 30, 1, {b}, 7, {{a, 2}, {b, 1}}},
        {"no lookup, still the first day", 0, 11, 0, 0, {}, 7, {{a, 2}, {b, 1}}},
        {"the next day comes again and counts on", 1, 10, 45, 1, {c}, 7, {{c, 2}}},
        {"a new day starts at zero", 2, 8, 0, 1, {}, 1, {}},
        {"back to a day no longer kept: zero again", 0, 12, 0, 1, {a}, 2, {{a, 1}}},
        {"and forward to the newest day kept", 2, 9, 0, 2, {}, 3, {}},
    };
    qint64 now = localMs(0, 9, 0);
    ServerMetrics metrics([&] { return now; });
    for (const Step &s : steps) {
        now = localMs(s.day, s.hour, s.minute);
        for (int i = 0; i < s.found; ++i)
            metrics.callAnswered(lookup(QStringLiteral("8690000000001"), true));
        for (const QString &barcode : s.missed)
            metrics.callAnswered(lookup(barcode, false));

        const StatusSnapshot snap = metrics.snapshot(20);
        quint64 today = 0;
        for (size_t h = 0; h < 24; ++h)
            today += snap.foundByHour[h] + snap.notFoundByHour[h] + snap.errorsByHour[h];
        EXPECT_EQ(today, s.lookupsToday) << s.name;
        EXPECT_EQ(snap.currentHour, s.hour) << s.name;
        std::map<QString, qint64> shown;
        for (const auto &e : snap.topNotFound)
            shown[e.barcode] = e.count;
        EXPECT_EQ(shown, s.notFoundToday) << s.name;
    }
}

}  // namespace
