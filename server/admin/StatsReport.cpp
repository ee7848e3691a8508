/*
 * Reads the lookup database into a StatsReportData and renders it as aligned text,
 * semicolon-separated CSV or an XLSX workbook. runReport() settles the options first, so a usage
 * error is reported without opening the database, then calls readStatsReport() and hands the
 * result to one of the three formatters. These do not touch the database; they share the helpers
 * for times, rates and section names. In the text and XLSX output an empty section list stands for
 * all sections, while the CSV formatter makes one section per call. Times stay milliseconds since
 * the epoch until they are written, then become local time.
 */
#include "admin/StatsReport.h"

#include "common/CommandLine.h"
#include "common/SqliteUtil.h"
#include "monitoring/LookupStats.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTimeZone>

#include <sqlite3.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace etikon::server {

namespace {

// The names serve as --section values, as CSV file names and as keys the formatters compare with,
// and their order is the order of the tables. A new entry needs a branch in each of the three
// formatters; without one its CSV would hold no table and the other formats would leave it out.
const QStringList kSections = {QStringLiteral("summary"), QStringLiteral("not-found"),
                               QStringLiteral("terminals"), QStringLiteral("hours")};

// Finalizes a statement when its Stmt goes out of scope, whichever return is taken. SQLite wants
// statements gone before their connection closes, so a Stmt must be declared after the
// connection's owner.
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
    // The statement is stepped again right after row returns, so text taken from it must be copied
    // inside row. An error can come after some rows were delivered: on false the caller's
    // collection may be incomplete.
    Stmt s = prepare(db, sql, sinceMs);
    if (!s)
        return false;
    int step;
    while ((step = sqlite3_step(s.get())) == SQLITE_ROW)
        row(s.get());
    return step == SQLITE_DONE;
}

// Expects four neighbouring columns in the order lookups, found, not found, errors. In the grouped
// queries sum(found = 1) is NULL when every lookup of a group was an error, and
// sqlite3_column_int64() reads that NULL as 0.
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
    // Errors are left out, since they do not tell whether the barcode exists: 27 found, 2 not
    // found and 5 errors give 27 / 29, shown as "93.1 %".
    const qint64 answered = c.found + c.notFound;
    if (answered == 0)
        return QStringLiteral("—");
    return QString::number(100.0 * double(c.found) / double(answered), 'f', 1) +
           QStringLiteral(" %");
}

// found / (found + not found) as a fraction; -1 without such lookups.
double hitRateFraction(const ReportCounts &c)
{
    // -1 lies outside the range of a rate, so callers test for a negative value and leave the
    // field empty; a true rate of 0, nothing found, stays distinct from it.
    const qint64 answered = c.found + c.notFound;
    return answered == 0 ? -1 : double(c.found) / double(answered);
}

QString localTime(qint64 ms, const QString &format)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(format);
}

// Turns microseconds into milliseconds, with three decimals below 10 ms and one from there on: 850
// becomes "0.850" and 12345 becomes "12.3".
QString ms(qint64 us)
{
    return QString::number(double(us) / 1000, 'f', us < 10000 ? 3 : 1);
}

// One CSV field for a spreadsheet opened in a `;` list-separator locale
// (Turkish, and most of Europe). Text a spreadsheet would take for a formula
// (= + - @, or their full-width forms, first after any blanks; a tab, CR or
// LF first) gets a leading apostrophe; a field holding `;`, a quote, a line
// break or blanks at either end is quoted, so it stays one cell.
QString csvText(const QString &value)
{
    static const QString kFormulaStarts = QStringLiteral("=+-@\uFF1D\uFF0B\uFF0D\uFF20");
    QString v = value;
    // Leading spaces are skipped only to find the deciding character; they stay in the value, so "
    // =1" becomes "'  =1".
    qsizetype first = 0;
    while (first < v.size() && v[first] == u' ')
        ++first;
    if (!v.isEmpty() && (QStringView(u"\t\r\n").contains(v.front()) ||
                         (first < v.size() && kFormulaStarts.contains(v[first]))))
        v.prepend(u'\'');
    // Quoting comes after the apostrophe, which must end up inside the quotes to be part of the
    // cell. =A;"B" first becomes '=A;"B", then its quotes are doubled and the whole is wrapped as
    // "'=A;""B""".
    if (v.contains(u';') || v.contains(u'"') || v.contains(u'\n') || v.contains(u'\r') ||
        v.startsWith(u' ') || v.endsWith(u' ')) {
        v.replace(u'"', QLatin1String("\"\""));
        v = u'"' + v + u'"';
    }
    return v;
}

// A barcode as a CSV field that a spreadsheet keeps as text: digits only
// (which it would turn into a number, dropping leading zeros and showing
// 8,69E+12) as the text formula ="8690001000004", whose only content is a
// string of digits; anything else as guarded text.
QString csvBarcode(const QString &barcode)
{
    // Only the digits 0 to 9 pass; QChar::isDigit() would also let in those of other scripts. An
    // empty barcode, or one of more than 200 digits, goes to csvText().
    const bool digits =
        !barcode.isEmpty() && barcode.size() <= 200 &&
        std::all_of(barcode.begin(), barcode.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    if (!digits)
        return csvText(barcode);
    // The quotes are doubled because the formula is itself a quoted CSV field: 0042 is written as
    // "=""0042""", which the spreadsheet unquotes to ="0042" and shows as 0042.
    return QStringLiteral("\"=\"\"%1\"\"\"").arg(barcode);
}

// A number with a decimal comma, as a Turkish spreadsheet reads it.
QString csvDecimal(double value, int decimals)
{
    // The comma cannot split the field, because the separator is a semicolon: 0.93103 with 4
    // decimals becomes 0,9310.
    return QString::number(value, 'f', decimals).replace(u'.', u',');
}

// A longer string is returned whole, so a large number pushes its row to the right instead of
// losing digits.
QString padLeft(const QString &s, int width)
{
    return s.rightJustified(width, u' ');
}

bool wanted(const QStringList &sections, const char *name)
{
    return sections.isEmpty() || sections.contains(QLatin1String(name));
}

// Writes bytes to path whole (a temporary file renamed into place), or
// false with one sentence.
bool writeFile(const QString &path, const QByteArray &bytes, QString *error)
{
    // The steps run left to right and stop at the first failure. Until commit() succeeds the bytes
    // are in a temporary file that QSaveFile drops when destroyed, so a failed write leaves an
    // earlier report at path as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

}  // namespace

// Collects what the formatters need. *out is cleared only after the file has proved to be a
// statistics file, and a later SQL error leaves it partly filled, so use it only when true is
// returned. sinceMs itself is included in the range. A terminal or an hour of the day without
// lookups in that range has no entry at all.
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
    // Another process may hold a lock on the file; a query now waits for up to 5 seconds before it
    // fails as busy.
    sqlite3_busy_timeout(raw, 5000);
    const auto sqlError = [&] { return fail(QString::fromUtf8(sqlite3_errmsg(raw))); };

    {
        // Comes before the queries on lookups, so that a foreign database is named as such instead
        // of failing over a missing table.
        Stmt id = prepare(raw, "PRAGMA application_id", 0);
        if (!id || sqlite3_step(id.get()) != SQLITE_ROW)
            return sqlError();
        if (sqlite3_column_int(id.get(), 0) != kStatsApplicationId)
            return fail(QStringLiteral("it is not a statistics file made by serve --stats"));
    }

    *out = StatsReportData();
    out->sinceMs = sinceMs;
    {
        // found has three states: 1, 0, and NULL for an error. An aggregate without GROUP BY gives
        // one row even when no lookup matches, and its sums, min and max are then NULL, which
        // coalesce turns into 0. firstMs and lastMs are 0 in that case too, which is why the
        // formatters test the number of lookups before showing them.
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
        // The percentiles need the single durations, so each matching lookup adds a number here.
        // The total from the query before only sizes the vector; push_back still copes when a
        // lookup was added in between.
        std::vector<qint64> durations;
        durations.reserve(size_t(out->total.lookups));
        if (!forEachRow(raw, "SELECT duration_us FROM lookups WHERE time >= ?", sinceMs,
                        [&](sqlite3_stmt *s) { durations.push_back(sqlite3_column_int64(s, 0)); }))
            return sqlError();
        out->p99Us = nearestRankPercentile(durations, 0.99);
        out->medianUs = nearestRankPercentile(durations, 0.5);
    }
    // found = 0 leaves out the errors, as a comparison with NULL is not true. The barcode as
    // second sort key gives equal counts a fixed order, so repeated runs over the same data agree.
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
    // Column 0 is the key, so countsAt() starts at column 1.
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
                        // The hour arrives as a number, "08" cast to 8, and merges that hour of
                        // all days in the range. The query divides time by 1000 because
                        // 'unixepoch' takes seconds.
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
        // Without lookups both times are 0 and would show as 1970, so the range is left out.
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
        // The barcode stands last because it has no fixed width: a long one cannot push other
        // columns out of line.
        for (const auto &n : d.notFound)
            out += QStringLiteral("  %1  %2  %3  %4  %5\n")
                       .arg(padLeft(QString::number(n.count), 7), localTime(n.firstMs, when),
                            localTime(n.lastMs, when), padLeft(QString::number(n.terminals), 9),
                            printableText(n.barcode));
        out += u'\n';
    }
    // Prints a key column and five count columns, for terminals and hours alike. The widths 8, 8,
    // 9, 6 and 8 are written once for the headings and once for the rows, and must stay equal.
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
                       .arg(printableText(key).leftJustified(keyWidth),
                            padLeft(QString::number(c.lookups), 8),
                            padLeft(QString::number(c.found), 8),
                            padLeft(QString::number(c.notFound), 9),
                            padLeft(QString::number(c.errors), 6), padLeft(hitRate(c), 8));
        out += u'\n';
    };
    if (wanted(sections, "terminals")) {
        // Starts at the length of the heading "terminal" and grows with the longest name: names of
        // 5 and 12 characters give a column of 12.
        int width = 8;
        for (const auto &t : d.byTerminal)
            width = std::max(width, int(t.first.size()));
        countsTable(QStringLiteral("Lookups per terminal"), QStringLiteral("terminal"), width,
                    d.byTerminal);
    }
    if (wanted(sections, "hours")) {
        // Hours become text keys to fit countsTable(): 8 turns into "08:00", five characters, the
        // width given below.
        QList<std::pair<QString, ReportCounts>> hours;
        for (const auto &[hour, c] : d.byHour)
            hours.append({QStringLiteral("%1:00").arg(hour, 2, 10, QLatin1Char('0')), c});
        countsTable(QStringLiteral("Lookups per hour of the day"), QStringLiteral("hour"), 5,
                    hours);
    }
    return out;
}

// Builds one section as a whole file, heading line first. The section must be one of kSections;
// for another name no branch matches, and only the byte order mark and a line break come out.
QByteArray formatReportCsv(const StatsReportData &d, const QString &section)
{
    const QString when = QStringLiteral("yyyy-MM-dd HH:mm:ss");
    QStringList lines;
    // Gives the same five fields for each kind of row: 34 lookups with 27 found, 2 not found and 5
    // errors become 34;27;2;5;0,9310. Without an answered lookup the last field is empty but its
    // separator stays, so the columns keep their places.
    const auto countsFields = [](const ReportCounts &c) {
        const double rate = hitRateFraction(c);
        return QStringLiteral("%1;%2;%3;%4;%5")
            .arg(c.lookups)
            .arg(c.found)
            .arg(c.notFound)
            .arg(c.errors)
            .arg(rate < 0 ? QString() : csvDecimal(rate, 4));
    };
    if (section == QLatin1String("summary")) {
        lines.append(QStringLiteral(
            "lookups;found;not_found;errors;hit_rate;latency_median_ms;latency_p99_ms;"
            "terminals;first;last"));
        lines.append(countsFields(d.total) +
                     QStringLiteral(";%1;%2;%3;%4;%5")
                         .arg(csvDecimal(double(d.medianUs) / 1000, 3),
                              csvDecimal(double(d.p99Us) / 1000, 3))
                         .arg(d.terminals)
                         .arg(d.total.lookups ? localTime(d.firstMs, when) : QString(),
                              d.total.lookups ? localTime(d.lastMs, when) : QString()));
    } else if (section == QLatin1String("not-found")) {
        lines.append(QStringLiteral("barcode;not_found;first_seen;last_seen;terminals"));
        for (const auto &n : d.notFound)
            lines.append(QStringLiteral("%1;%2;%3;%4;%5")
                             .arg(csvBarcode(n.barcode))
                             .arg(n.count)
                             .arg(localTime(n.firstMs, when), localTime(n.lastMs, when))
                             .arg(n.terminals));
    } else if (section == QLatin1String("terminals")) {
        lines.append(QStringLiteral("terminal;lookups;found;not_found;errors;hit_rate"));
        for (const auto &[terminal, c] : d.byTerminal)
            lines.append(csvText(terminal) + u';' + countsFields(c));
    } else if (section == QLatin1String("hours")) {
        lines.append(QStringLiteral("hour;lookups;found;not_found;errors;hit_rate"));
        for (const auto &[hour, c] : d.byHour)
            lines.append(QString::number(hour) + u';' + countsFields(c));
    }
    // A byte order mark, so that the spreadsheet reads UTF-8, and CRLF.
    return "\xEF\xBB\xBF" + (lines.join(QLatin1String("\r\n")) + QLatin1String("\r\n")).toUtf8();
}

namespace {

// Closes the workbook if the writer is left before its own call to workbook_close(). The normal
// path takes the pointer out of the unique_ptr and makes that call itself, to learn the result.
struct XlsxCloser
{
    void operator()(lxw_workbook *w) const
    {
        if (w)
            workbook_close(w);
    }
};

// Spreadsheet times carry no time zone, so the local date and clock time are stored as they read;
// milliseconds are dropped.
lxw_datetime xlsxTime(qint64 ms)
{
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms);
    return lxw_datetime{t.date().year(), t.date().month(),  t.date().day(),
                        t.time().hour(), t.time().minute(), double(t.time().second())};
}

}  // namespace

bool writeReportXlsx(const QString &path,
                     const StatsReportData &d,
                     const QStringList &sections,
                     QString *error)
{
    std::unique_ptr<lxw_workbook, XlsxCloser> book(
        workbook_new(QFile::encodeName(path).constData()));
    if (!book) {
        *error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    lxw_format *bold = workbook_add_format(book.get());
    format_set_bold(bold);
    lxw_format *time = workbook_add_format(book.get());
    format_set_num_format(time, "yyyy-mm-dd hh:mm:ss");
    lxw_format *rate = workbook_add_format(book.get());
    // Shows a stored 0.931 as 93.1%, so rates are written as fractions, not as percentages.
    format_set_num_format(rate, "0.0%");
    lxw_format *millis = workbook_add_format(book.get());
    format_set_num_format(millis, "0.000");

    // sheet and row are the cursor shared by the lambdas below: header() makes a new sheet and
    // sets the row back to 0, and the others write at the current place. header() must therefore
    // come first in each section, as sheet starts out null.
    lxw_worksheet *sheet = nullptr;
    lxw_row_t row = 0;
    // Cells written as their type: text is a string cell (never a formula,
    // whatever it starts with), numbers and times are numbers.
    const auto header = [&](const char *name, std::initializer_list<const char *> columns) {
        sheet = workbook_add_worksheet(book.get(), name);
        row = 0;
        lxw_col_t col = 0;
        for (const char *c : columns)
            worksheet_write_string(sheet, 0, col++, c, bold);
        worksheet_freeze_panes(sheet, 1, 0);
    };
    const auto text = [&](lxw_col_t col, const QString &value) {
        worksheet_write_string(sheet, row, col, value.toUtf8().constData(), nullptr);
    };
    const auto number = [&](lxw_col_t col, double value, lxw_format *format = nullptr) {
        worksheet_write_number(sheet, row, col, value, format);
    };
    const auto when = [&](lxw_col_t col, qint64 ms) {
        lxw_datetime t = xlsxTime(ms);
        worksheet_write_datetime(sheet, row, col, &t, time);
    };
    const auto counts = [&](lxw_col_t first, const ReportCounts &c) {
        number(first, double(c.lookups));
        number(first + 1, double(c.found));
        number(first + 2, double(c.notFound));
        number(first + 3, double(c.errors));
        // Without answered lookups the cell stays blank; a -1 in it would be taken into a
        // spreadsheet's averages.
        if (const double r = hitRateFraction(c); r >= 0)
            number(first + 4, r, rate);
    };
    if (wanted(sections, "summary")) {
        header("summary", {"lookups", "found", "not_found", "errors", "hit_rate",
                           "latency_median_ms", "latency_p99_ms", "terminals", "first", "last"});
        row = 1;
        counts(0, d.total);
        number(5, double(d.medianUs) / 1000, millis);
        number(6, double(d.p99Us) / 1000, millis);
        number(7, double(d.terminals));
        if (d.total.lookups > 0) {
            when(8, d.firstMs);
            when(9, d.lastMs);
        }
        // A date and time takes 19 characters; in a column of the default width a spreadsheet
        // would show ### instead.
        worksheet_set_column(sheet, 8, 9, 20, nullptr);
    }
    if (wanted(sections, "not-found")) {
        header("not-found", {"barcode", "not_found", "first_seen", "last_seen", "terminals"});
        for (const auto &n : d.notFound) {
            // Stepped before writing, because row 0 holds the headings.
            ++row;
            text(0, n.barcode);
            number(1, double(n.count));
            when(2, n.firstMs);
            when(3, n.lastMs);
            number(4, double(n.terminals));
        }
        worksheet_set_column(sheet, 0, 0, 18, nullptr);
        worksheet_set_column(sheet, 2, 3, 20, nullptr);
    }
    if (wanted(sections, "terminals")) {
        header("terminals", {"terminal", "lookups", "found", "not_found", "errors", "hit_rate"});
        for (const auto &[terminal, c] : d.byTerminal) {
            ++row;
            text(0, terminal);
            counts(1, c);
        }
        worksheet_set_column(sheet, 0, 0, 18, nullptr);
    }
    if (wanted(sections, "hours")) {
        header("hours", {"hour", "lookups", "found", "not_found", "errors", "hit_rate"});
        for (const auto &[hour, c] : d.byHour) {
            ++row;
            number(0, hour);
            counts(1, c);
        }
    }
    // release() comes first because workbook_close() frees the workbook whether or not it
    // succeeds; left in book it would be closed twice. The file is put together in this call, so
    // its code tells whether the report was written.
    const lxw_error rc = workbook_close(book.release());
    if (rc != LXW_NO_ERROR) {
        *error =
            QStringLiteral("cannot write %1: %2").arg(path, QString::fromUtf8(lxw_strerror(rc)));
        return false;
    }
    return true;
}

int runReport(const QStringList &args)
{
    QString path;
    QString since;
    QString format = QStringLiteral("text");
    QString output;
    QString outputDir;
    QStringList sections;
    // Accepts --name=value and --name value. Only the first = splits, so --output=a=b.csv gives
    // the value a=b.csv. An option without = takes the next argument whatever it looks like:
    // --since --format makes --format the date. When an option is repeated the last one counts,
    // except for --section, which collects.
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
        } else if (name == QLatin1String("--output")) {
            output = value;
        } else if (name == QLatin1String("--output-dir")) {
            outputDir = value;
        } else if (name == QLatin1String("--section")) {
            if (!kSections.contains(value))
                return commandFailed(kExitUsage,
                                     QStringLiteral("--section: \"%1\" is not one of %2")
                                         .arg(value, kSections.join(QLatin1String(", "))));
            if (!sections.contains(value))
                sections.append(value);
        } else {
            return commandFailed(kExitUsage, QStringLiteral("unknown option %1").arg(name));
        }
    }
    if (path.isEmpty())
        return commandFailed(kExitUsage,
                             QStringLiteral("--stats is missing (the file serve --stats writes)"));
    const bool csv = format == QLatin1String("csv");
    const bool xlsx = format == QLatin1String("xlsx");
    if (format != QLatin1String("text") && !csv && !xlsx)
        return commandFailed(
            kExitUsage, QStringLiteral("--format: \"%1\" is not text, csv or xlsx").arg(format));
    // The tables in the order of the report.
    QStringList tables;
    // Follows kSections, not the order of the options: --section hours --section summary gives
    // summary, then hours. Without --section it holds all four names, so it is not empty in either
    // case.
    for (const QString &s : kSections)
        if (sections.isEmpty() || sections.contains(s))
            tables.append(s);
    if (!output.isEmpty() && !outputDir.isEmpty())
        return commandFailed(kExitUsage,
                             QStringLiteral("--output and --output-dir cannot go together"));
    if (!outputDir.isEmpty() && !csv)
        return commandFailed(kExitUsage,
                             QStringLiteral("--output-dir is for --format csv (a file per table)"));
    // One CSV stream holds one table. Without --section tables has 4 entries, so a plain --format
    // csv is turned down here, while a single --section may go to standard output or --output.
    if (csv && outputDir.isEmpty() && tables.size() > 1)
        return commandFailed(
            kExitUsage,
            QStringLiteral("--format csv writes one table: give --section (%1), or --output-dir "
                           "DIR for a file per table")
                .arg(kSections.join(QLatin1String(", "))));
    if (xlsx && output.isEmpty())
        return commandFailed(kExitUsage, QStringLiteral("--format xlsx needs --output FILE.xlsx"));
    qint64 sinceMs = 0;
    if (!since.isEmpty()) {
        const QDate date = QDate::fromString(since, QStringLiteral("yyyy-MM-dd"));
        if (!date.isValid())
            return commandFailed(
                kExitUsage,
                QStringLiteral("--since: \"%1\" is not a date (YYYY-MM-DD)").arg(since));
        // The day begins at local midnight, matching the local times in the report. Without
        // --since the limit stays 0.
        sinceMs = date.startOfDay().toMSecsSinceEpoch();
    }
    StatsReportData data;
    QString error;
    if (!readStatsReport(path, sinceMs, &data, &error))
        return commandFailed(kExitFailure, error);

    if (xlsx) {
        if (!writeReportXlsx(output, data, tables, &error))
            return commandFailed(kExitFailure, error);
        return 0;
    }
    if (!outputDir.isEmpty()) {
        if (!QDir().mkpath(outputDir))
            return commandFailed(kExitFailure,
                                 QStringLiteral("cannot make the folder %1").arg(outputDir));
        // Only CSV gets here, by the option test above. The first failure ends the run, and files
        // written before it stay in place.
        for (const QString &table : tables) {
            const QString file = QDir(outputDir).filePath(table + QStringLiteral(".csv"));
            if (!writeFile(file, formatReportCsv(data, table), &error))
                return commandFailed(kExitFailure, error);
        }
        return 0;
    }
    // For CSV tables has exactly one entry at this point, by the one-table test above. The text
    // formatter has its own fixed order, so it can take sections as they were given.
    const QByteArray bytes = csv ? formatReportCsv(data, tables.value(0))
                                 : formatReportText(path, data, sections).toUtf8();
    if (!output.isEmpty()) {
        if (!writeFile(output, bytes, &error))
            return commandFailed(kExitFailure, error);
        return 0;
    }
    // Written as bytes with an explicit length, so the byte order mark and CRLF of a CSV go out as
    // they were built.
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace etikon::server
