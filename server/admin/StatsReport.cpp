#include "admin/StatsReport.h"

#include "common/CommandLine.h"
#include "common/SqliteUtil.h"
#include "monitoring/LookupStats.h"

#include <QDate>
#include <QDateTime>
#include <QTimeZone>

#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace etikon::server {

namespace {

const QStringList kSections = {QStringLiteral("summary"), QStringLiteral("not-found"),
                               QStringLiteral("terminals"), QStringLiteral("hours")};

struct StmtDeleter
{
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Prepares sql with the since time bound to parameter 1.
Stmt prepare(sqlite3 *db, const char *sql, qint64 sinceMs)
{
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
        return nullptr;
    sqlite3_bind_int64(raw, 1, sinceMs);
    return Stmt(raw);
}

// Runs sql as prepare() does and calls row(stmt) for every result row. False
// on an SQLite error (the connection's message says which).
template <class Row>
bool forEachRow(sqlite3 *db, const char *sql, qint64 sinceMs, Row row)
{
    Stmt s = prepare(db, sql, sinceMs);
    if (!s)
        return false;
    int step;
    while ((step = sqlite3_step(s.get())) == SQLITE_ROW)
        row(s.get());
    return step == SQLITE_DONE;
}

ReportCounts countsAt(sqlite3_stmt *stmt, int first)
{
    ReportCounts c;
    c.lookups = sqlite3_column_int64(stmt, first);
    c.found = sqlite3_column_int64(stmt, first + 1);
    c.notFound = sqlite3_column_int64(stmt, first + 2);
    c.errors = sqlite3_column_int64(stmt, first + 3);
    return c;
}

// found / (found + not found), as "93.1 %"; "—" without such lookups.
QString hitRate(const ReportCounts &c)
{
    const qint64 answered = c.found + c.notFound;
    if (answered == 0)
        return QStringLiteral("—");
    return QString::number(100.0 * double(c.found) / double(answered), 'f', 1) +
           QStringLiteral(" %");
}

QString hitRateNumber(const ReportCounts &c)
{
    const qint64 answered = c.found + c.notFound;
    return answered == 0 ? QString() : QString::number(double(c.found) / double(answered), 'f', 4);
}

QString localTime(qint64 ms, const QString &format)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(format);
}

QString ms(qint64 us)
{
    return QString::number(double(us) / 1000, 'f', us < 10000 ? 3 : 1);
}

// Text for a terminal: control characters as \xNN, so that a barcode cannot
// move the cursor or change the terminal's colours.
QString printable(const QString &text)
{
    QString out;
    for (const QChar ch : text) {
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7f ||
            (ch.unicode() >= 0x80 && ch.unicode() < 0xa0))
            out += QStringLiteral("\\x%1").arg(ch.unicode(), 2, 16, QLatin1Char('0'));
        else if (ch == u'\\')
            out += QLatin1String("\\\\");
        else
            out += ch;
    }
    return out;
}

// One CSV field (RFC 4180). A value that a spreadsheet would take for a
// formula (starting with = + - @, a tab or a CR) gets a leading apostrophe.
QString csvField(const QString &value, bool userText = false)
{
    QString v = value;
    if (userText && !v.isEmpty() && QStringView(u"=+-@\t\r").contains(v.front()))
        v.prepend(u'\'');
    if (v.contains(u',') || v.contains(u'"') || v.contains(u'\n') || v.contains(u'\r')) {
        v.replace(u'"', QLatin1String("\"\""));
        v = u'"' + v + u'"';
    }
    return v;
}

QString padLeft(const QString &s, int width)
{
    return s.rightJustified(width, u' ');
}

bool wanted(const QStringList &sections, const char *name)
{
    return sections.isEmpty() || sections.contains(QLatin1String(name));
}

void writeOut(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stdout);
    std::fflush(stdout);
}

}  // namespace

bool readStatsReport(const QString &path, qint64 sinceMs, StatsReportData *out, QString *error)
{
    const auto fail = [&](const QString &why) {
        *error = QStringLiteral("cannot read statistics file %1: %2").arg(path, why);
        return false;
    };
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &raw, SQLITE_OPEN_READONLY, nullptr);
    SqliteDb db(raw);
    if (rc != SQLITE_OK)
        return fail(raw ? QString::fromUtf8(sqlite3_errmsg(raw)) : QStringLiteral("out of memory"));
    sqlite3_busy_timeout(raw, 5000);
    const auto sqlError = [&] { return fail(QString::fromUtf8(sqlite3_errmsg(raw))); };

    {
        Stmt id = prepare(raw, "PRAGMA application_id", 0);
        if (!id || sqlite3_step(id.get()) != SQLITE_ROW)
            return sqlError();
        if (sqlite3_column_int(id.get(), 0) != kStatsApplicationId)
            return fail(QStringLiteral("it is not a statistics file made by serve --stats"));
    }

    *out = StatsReportData();
    out->sinceMs = sinceMs;
    {
        Stmt s = prepare(raw,
                         "SELECT count(*), coalesce(sum(found = 1), 0), coalesce(sum(found = 0), "
                         "0), coalesce(sum(found IS NULL), 0), coalesce(min(time), 0), "
                         "coalesce(max(time), 0), count(DISTINCT terminal) FROM lookups "
                         "WHERE time >= ?",
                         sinceMs);
        if (!s || sqlite3_step(s.get()) != SQLITE_ROW)
            return sqlError();
        out->total = countsAt(s.get(), 0);
        out->firstMs = sqlite3_column_int64(s.get(), 4);
        out->lastMs = sqlite3_column_int64(s.get(), 5);
        out->terminals = sqlite3_column_int64(s.get(), 6);
    }
    {
        std::vector<qint64> durations;
        durations.reserve(size_t(out->total.lookups));
        if (!forEachRow(raw, "SELECT duration_us FROM lookups WHERE time >= ?", sinceMs,
                        [&](sqlite3_stmt *s) { durations.push_back(sqlite3_column_int64(s, 0)); }))
            return sqlError();
        out->p99Us = nearestRankPercentile(durations, 0.99);
        out->medianUs = nearestRankPercentile(durations, 0.5);
    }
    if (!forEachRow(raw,
                    "SELECT barcode, count(*), min(time), max(time), count(DISTINCT terminal) "
                    "FROM lookups WHERE time >= ? AND found = 0 GROUP BY barcode "
                    "ORDER BY count(*) DESC, barcode",
                    sinceMs, [&](sqlite3_stmt *s) {
                        out->notFound.append({sqliteColumnText(s, 0), sqlite3_column_int64(s, 1),
                                              sqlite3_column_int64(s, 2),
                                              sqlite3_column_int64(s, 3),
                                              sqlite3_column_int64(s, 4)});
                    }))
        return sqlError();
    if (!forEachRow(raw,
                    "SELECT terminal, count(*), sum(found = 1), sum(found = 0), "
                    "sum(found IS NULL) FROM lookups WHERE time >= ? GROUP BY terminal "
                    "ORDER BY count(*) DESC, terminal",
                    sinceMs, [&](sqlite3_stmt *s) {
                        out->byTerminal.append({sqliteColumnText(s, 0), countsAt(s, 1)});
                    }))
        return sqlError();
    // SQLite's 'localtime' is the C library's, the same as QDateTime's.
    if (!forEachRow(raw,
                    "SELECT CAST(strftime('%H', time / 1000, 'unixepoch', 'localtime') AS "
                    "INTEGER) AS hour, count(*), sum(found = 1), sum(found = 0), "
                    "sum(found IS NULL) FROM lookups WHERE time >= ? GROUP BY hour "
                    "ORDER BY hour",
                    sinceMs, [&](sqlite3_stmt *s) {
                        out->byHour.append({sqlite3_column_int(s, 0), countsAt(s, 1)});
                    }))
        return sqlError();
    return true;
}

QString formatReportText(const QString &path, const StatsReportData &d, const QStringList &sections)
{
    const QString when = QStringLiteral("yyyy-MM-dd HH:mm");
    QString out;
    if (wanted(sections, "summary")) {
        out += QStringLiteral("Lookups in %1").arg(path);
        if (d.sinceMs > 0)
            out +=
                QStringLiteral(" since %1").arg(localTime(d.sinceMs, QStringLiteral("yyyy-MM-dd")));
        if (d.total.lookups > 0)
            out += QStringLiteral(": %1 to %2")
                       .arg(localTime(d.firstMs, when), localTime(d.lastMs, when));
        out += QStringLiteral("\n\n");
        const QList<std::pair<QString, QString>> rows = {
            {QStringLiteral("lookups"), QString::number(d.total.lookups)},
            {QStringLiteral("found"), QString::number(d.total.found)},
            {QStringLiteral("not found"), QString::number(d.total.notFound)},
            {QStringLiteral("errors"), QString::number(d.total.errors)},
            {QStringLiteral("hit rate"), hitRate(d.total)},
            {QStringLiteral("latency median"), ms(d.medianUs) + QStringLiteral(" ms")},
            {QStringLiteral("latency p99"), ms(d.p99Us) + QStringLiteral(" ms")},
            {QStringLiteral("terminals"), QString::number(d.terminals)},
        };
        for (const auto &[name, value] : rows)
            out += QStringLiteral("  %1 %2\n").arg(name.leftJustified(16), value);
        out += u'\n';
    }
    if (wanted(sections, "not-found")) {
        out +=
            QStringLiteral("Barcodes not found (%1), most often first\n\n").arg(d.notFound.size());
        out += QStringLiteral("  %1  %2  %3  %4  barcode\n")
                   .arg(padLeft(QStringLiteral("count"), 7), QStringLiteral("first seen      "),
                        QStringLiteral("last seen       "), QStringLiteral("terminals"));
        for (const auto &n : d.notFound)
            out += QStringLiteral("  %1  %2  %3  %4  %5\n")
                       .arg(padLeft(QString::number(n.count), 7), localTime(n.firstMs, when),
                            localTime(n.lastMs, when), padLeft(QString::number(n.terminals), 9),
                            printable(n.barcode));
        out += u'\n';
    }
    const auto countsTable = [&](const QString &title, const QString &keyName, int keyWidth,
                                 const QList<std::pair<QString, ReportCounts>> &rows) {
        out += title + QStringLiteral("\n\n");
        out +=
            QStringLiteral("  %1  %2  %3  %4  %5  %6\n")
                .arg(keyName.leftJustified(keyWidth), padLeft(QStringLiteral("lookups"), 8),
                     padLeft(QStringLiteral("found"), 8), padLeft(QStringLiteral("not found"), 9),
                     padLeft(QStringLiteral("errors"), 6), padLeft(QStringLiteral("hit rate"), 8));
        for (const auto &[key, c] : rows)
            out += QStringLiteral("  %1  %2  %3  %4  %5  %6\n")
                       .arg(printable(key).leftJustified(keyWidth),
                            padLeft(QString::number(c.lookups), 8),
                            padLeft(QString::number(c.found), 8),
                            padLeft(QString::number(c.notFound), 9),
                            padLeft(QString::number(c.errors), 6), padLeft(hitRate(c), 8));
        out += u'\n';
    };
    if (wanted(sections, "terminals")) {
        int width = 8;
        for (const auto &t : d.byTerminal)
            width = std::max(width, int(t.first.size()));
        countsTable(QStringLiteral("Lookups per terminal"), QStringLiteral("terminal"), width,
                    d.byTerminal);
    }
    if (wanted(sections, "hours")) {
        QList<std::pair<QString, ReportCounts>> hours;
        for (const auto &[hour, c] : d.byHour)
            hours.append({QStringLiteral("%1:00").arg(hour, 2, 10, QLatin1Char('0')), c});
        countsTable(QStringLiteral("Lookups per hour of the day"), QStringLiteral("hour"), 5,
                    hours);
    }
    return out;
}

QString formatReportCsv(const StatsReportData &d, const QStringList &sections)
{
    const QString when = QStringLiteral("yyyy-MM-ddTHH:mm:ss");
    QStringList blocks;
    const auto countsRow = [](const ReportCounts &c) {
        return QStringLiteral("%1,%2,%3,%4,%5")
            .arg(c.lookups)
            .arg(c.found)
            .arg(c.notFound)
            .arg(c.errors)
            .arg(hitRateNumber(c));
    };
    if (wanted(sections, "summary")) {
        QString b = QStringLiteral(
            "lookups,found,not_found,errors,hit_rate,latency_median_ms,latency_p99_ms,"
            "terminals,first,last\n");
        b += countsRow(d.total) + QStringLiteral(",%1,%2,%3,%4,%5\n")
                                      .arg(ms(d.medianUs), ms(d.p99Us))
                                      .arg(d.terminals)
                                      .arg(d.total.lookups ? localTime(d.firstMs, when) : QString(),
                                           d.total.lookups ? localTime(d.lastMs, when) : QString());
        blocks.append(b);
    }
    if (wanted(sections, "not-found")) {
        QString b = QStringLiteral("barcode,not_found,first_seen,last_seen,terminals\n");
        for (const auto &n : d.notFound)
            b += QStringLiteral("%1,%2,%3,%4,%5\n")
                     .arg(csvField(n.barcode, true))
                     .arg(n.count)
                     .arg(localTime(n.firstMs, when), localTime(n.lastMs, when))
                     .arg(n.terminals);
        blocks.append(b);
    }
    if (wanted(sections, "terminals")) {
        QString b = QStringLiteral("terminal,lookups,found,not_found,errors,hit_rate\n");
        for (const auto &[terminal, c] : d.byTerminal)
            b += csvField(terminal, true) + u',' + countsRow(c) + u'\n';
        blocks.append(b);
    }
    if (wanted(sections, "hours")) {
        QString b = QStringLiteral("hour,lookups,found,not_found,errors,hit_rate\n");
        for (const auto &[hour, c] : d.byHour)
            b += QString::number(hour) + u',' + countsRow(c) + u'\n';
        blocks.append(b);
    }
    // Sections are tables of their own, one empty line apart.
    return blocks.join(u'\n');
}

int runReport(const QStringList &args)
{
    QString path;
    QString since;
    QString format = QStringLiteral("text");
    QStringList sections;
    for (qsizetype i = 0; i < args.size(); ++i) {
        QString name = args[i];
        QString value;
        const qsizetype eq = name.indexOf(u'=');
        if (name.startsWith(QLatin1String("--")) && eq > 0) {
            value = name.mid(eq + 1);
            name = name.left(eq);
        } else if (name.startsWith(QLatin1String("--"))) {
            if (i + 1 >= args.size())
                return commandFailed(kExitUsage, QStringLiteral("%1 needs a value").arg(name));
            value = args[++i];
        } else {
            return commandFailed(kExitUsage,
                                 QStringLiteral("unexpected argument \"%1\"").arg(name));
        }
        if (name == QLatin1String("--stats")) {
            path = value;
        } else if (name == QLatin1String("--since")) {
            since = value;
        } else if (name == QLatin1String("--format")) {
            format = value;
        } else if (name == QLatin1String("--section")) {
            if (!kSections.contains(value))
                return commandFailed(kExitUsage,
                                     QStringLiteral("--section: \"%1\" is not one of %2")
                                         .arg(value, kSections.join(QLatin1String(", "))));
            sections.append(value);
        } else {
            return commandFailed(kExitUsage, QStringLiteral("unknown option %1").arg(name));
        }
    }
    if (path.isEmpty())
        return commandFailed(kExitUsage,
                             QStringLiteral("--stats is missing (the file serve --stats writes)"));
    if (format != QLatin1String("text") && format != QLatin1String("csv"))
        return commandFailed(kExitUsage,
                             QStringLiteral("--format: \"%1\" is not text or csv").arg(format));
    qint64 sinceMs = 0;
    if (!since.isEmpty()) {
        const QDate date = QDate::fromString(since, QStringLiteral("yyyy-MM-dd"));
        if (!date.isValid())
            return commandFailed(
                kExitUsage,
                QStringLiteral("--since: \"%1\" is not a date (YYYY-MM-DD)").arg(since));
        sinceMs = date.startOfDay().toMSecsSinceEpoch();
    }
    StatsReportData data;
    QString error;
    if (!readStatsReport(path, sinceMs, &data, &error))
        return commandFailed(kExitFailure, error);
    writeOut(format == QLatin1String("csv") ? formatReportCsv(data, sections)
                                            : formatReportText(path, data, sections));
    return 0;
}

}  // namespace etikon::server
