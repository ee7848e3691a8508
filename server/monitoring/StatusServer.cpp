/*
 * Renders the server's status as one HTML page and serves it, together with the metrics text,
 * through an HttpServer. start() is the way to a StatusServer: it hands HttpServer two routes
 * whose handlers read the ServerMetrics singleton when called, so no figures are kept here.
 * renderStatusPage() takes one snapshot and appends the sections in page order: import alert,
 * cards, catalogue, hour chart, missing barcodes, totals. The helpers before it return text or
 * HTML fragments that are inserted as they stand, so variable text has to go through html() first.
 */
#include "monitoring/StatusServer.h"

#include "common/Log.h"
#include "monitoring/LookupRecord.h"
#include "monitoring/ServerMetrics.h"

#include <QDateTime>

#include <cmath>

namespace etikon::server {

namespace {

// The limit passed to snapshot() for the table of missing barcodes. The note under that table
// prints the list's real size, so its wording holds when this number changes.
constexpr int kTopNotFound = 20;

QString html(const QString &text)
{
    // toHtmlEscaped() leaves the apostrophe alone. The replacement has to come second: done first,
    // the & it brings in would be escaped again and the reader would see the entity's characters.
    return text.toHtmlEscaped().replace(u'\'', QLatin1String("&#39;"));
}

QString percent(quint64 part, quint64 whole)
{
    // Without a count there is no rate; the dash keeps that apart from a real 0.0 %.
    if (whole == 0)
        return QStringLiteral("—");
    // Divided as double, because integer division would drop the fraction: 2 of 3 gives "66.7 %".
    return QString::number(100.0 * double(part) / double(whole), 'f', 1) + QStringLiteral(" %");
}

QString duration(qint64 ms)
{
    // Every division cuts off the rest, so 119 s reads "1 min". From an hour on two units are
    // shown: 18120000 ms are 18120 s, which is 5 h with 120 s left, hence "5 h 2 min". From a day
    // on the minutes go: 200000 s read "2 d 7 h".
    const qint64 s = ms / 1000;
    if (s < 60)
        return QStringLiteral("%1 s").arg(s);
    if (s < 3600)
        return QStringLiteral("%1 min").arg(s / 60);
    if (s < 86400)
        return QStringLiteral("%1 h %2 min").arg(s / 3600).arg(s % 3600 / 60);
    return QStringLiteral("%1 d %2 h").arg(s / 86400).arg(s % 86400 / 3600);
}

QString localTime(qint64 ms, const char *format)
{
    // The result is in the time zone of the server, not that of the browser showing the page.
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QLatin1String(format));
}

QString number(double v)
{
    // Small values keep a second decimal: 3.456 gives "3.46", while 12.34 gives "12.3".
    return QString::number(v, 'f', v < 10 ? 2 : 1);
}

// The smallest of 1, 2, 5 × 10^k at or above v (at least 4), so that the
// chart's scale has round numbers.
quint64 niceCeiling(quint64 v)
{
    // Tries 1, 2, 5, then 10, 20, 50 and so on: 37 gives 50 and 137 gives 200. The floor of 4
    // makes 0 give 5, so the result is never 0 and hourChart() can divide by it.
    quint64 step = 1;
    while (true) {
        for (const quint64 m : {1, 2, 5}) {
            if (m * step >= v && m * step >= 4)
                return m * step;
        }
        step *= 10;
    }
}

// Lookups today per hour as stacked bars: found, not found, errors.
QString hourChart(const StatusSnapshot &s)
{
    constexpr int kWidth = 480;
    constexpr int kHeight = 190;
    constexpr int kLeft = 40;
    constexpr int kRight = 6;
    constexpr int kTop = 10;
    constexpr int kBottom = 22;
    // In viewBox units the plot is 190 - 10 - 22 = 158 high, and each hour's slot is (480 - 40 -
    // 6) / 24, about 18.1 wide. The style sheet stretches the whole drawing to the page's width.
    constexpr double kPlotHeight = kHeight - kTop - kBottom;
    constexpr double kSlot = double(kWidth - kLeft - kRight) / 24;
    // The maximum is taken over whole stacks, not over their parts, so that no bar rises above the
    // top grid line.
    quint64 highest = 0;
    for (size_t h = 0; h < 24; ++h)
        highest = std::max(highest, s.foundByHour[h] + s.notFoundByHour[h] + s.errorsByHour[h]);
    const quint64 scale = niceCeiling(highest);
    // SVG's y grows downwards, so a count of 0 lies at 10 + 158 = 168 and the full scale at 10.
    // With a scale of 50, a count of 30 lies at 10 + 158 * 0.4 = 73.2.
    const auto y = [&](quint64 v) { return kTop + kPlotHeight * (1 - double(v) / double(scale)); };

    QString svg =
        QStringLiteral(
            "<svg id=\"hour-chart\" viewBox=\"0 0 %1 %2\" role=\"img\" "
            "aria-label=\"Lookups today per hour\" xmlns=\"http://www.w3.org/2000/svg\">\n")
            .arg(kWidth)
            .arg(kHeight);
    // The middle line is placed by the same halved integer that labels it, so it stays true for
    // odd scales: a scale of 5 gets a line marked 2 at the height of 2, slightly below the middle.
    for (const quint64 v : {quint64(0), scale / 2, scale}) {
        svg += QStringLiteral(
                   "<line x1=\"%1\" x2=\"%2\" y1=\"%3\" y2=\"%3\" class=\"grid\"/>"
                   "<text x=\"%4\" y=\"%5\" class=\"axis\" text-anchor=\"end\">%6</text>\n")
                   .arg(kLeft)
                   .arg(kWidth - kRight)
                   .arg(y(v), 0, 'f', 1)
                   .arg(kLeft - 4)
                   .arg(y(v) + 4, 0, 'f', 1)
                   .arg(v);
    }
    for (int h = 0; h < 24; ++h) {
        const quint64 found = s.foundByHour[size_t(h)];
        const quint64 notFound = s.notFoundByHour[size_t(h)];
        const quint64 errors = s.errorsByHour[size_t(h)];
        const quint64 total = found + notFound + errors;
        // 1.5 units stay free on each side of a bar, which leaves 3 between neighbours.
        const double x = kLeft + h * kSlot + 1.5;
        const double w = kSlot - 3;
        // Chained arg() calls fill the lowest marker left, at each place it occurs, so their order
        // has to follow the numbers. %2 and %3 stand both in the data attributes and in the
        // tooltip text.
        svg += QStringLiteral(
                   "<g class=\"hour\" data-hour=\"%1\" data-lookups=\"%2\" "
                   "data-not-found=\"%3\"><title>%4:00 – %2 lookups, %3 not found, "
                   "%5 errors</title>")
                   .arg(h)
                   .arg(total)
                   .arg(notFound)
                   .arg(h, 2, 10, QLatin1Char('0'))
                   .arg(errors);
        // Stacked from the bottom: found, not found, errors.
        quint64 below = 0;
        // std::pair deduces the names as const char pointers, whatever their length; the list
        // needs its three elements to be of one type.
        for (const auto &[count, cls] :
             {std::pair{found, "found"}, std::pair{notFound, "miss"}, std::pair{errors, "error"}}) {
            // An empty part has to be skipped, as the minimum height below would otherwise draw a
            // sliver for it.
            if (count == 0)
                continue;
            // Each part starts where the one below it ended. With 30 found, 7 not found and a
            // scale of 50, the first rectangle reaches from 168 up to 73.2, and the second from
            // there up to y(37), about 51.1.
            const double top = y(below + count);
            // The height is at least 0.5, so that a single error stays visible beside thousands of
            // lookups: 1 on a scale of 5000 would be only about 0.03 high.
            svg +=
                QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" class=\"%5\"/>")
                    .arg(x, 0, 'f', 1)
                    .arg(top, 0, 'f', 1)
                    .arg(w, 0, 'f', 1)
                    .arg(std::max(0.5, y(below) - top), 0, 'f', 1)
                    .arg(QLatin1String(cls));
            below += count;
        }
        svg += QStringLiteral("</g>\n");
        // Every third hour and the current one, never two side by side.
        if (h == s.currentHour || (h % 3 == 0 && std::abs(h - s.currentHour) > 1))
            svg += QStringLiteral(
                       "<text x=\"%1\" y=\"%2\" class=\"axis%3\" "
                       "text-anchor=\"middle\">%4</text>\n")
                       .arg(x + w / 2, 0, 'f', 1)
                       .arg(kHeight - 6)
                       .arg(h == s.currentHour ? QStringLiteral(" now") : QString())
                       .arg(h, 2, 10, QLatin1Char('0'));
    }
    svg += QStringLiteral("</svg>\n");
    return svg;
}

// Goes unescaped into the page's style element and also styles the SVG, which is part of the same
// document. The class names here must match those written by the functions around it.
const char *const kStyle = R"(
body{font-family:"DejaVu Sans","Liberation Sans",Arial,sans-serif;background:#f3f4f6;
color:#1f2733;margin:0 auto;padding:12px;max-width:760px;line-height:1.35}
h1{font-size:1.35em;margin:.2em 0}h2{font-size:1.05em;margin:0 0 .5em}
.sub{color:#5b6472;margin:0 0 12px;font-size:.9em}
.cards{display:grid;grid-template-columns:repeat(auto-fit,minmax(150px,1fr));gap:8px}
.card,section{background:#fff;border-radius:8px;padding:10px 12px;box-shadow:0 1px 2px #0002}
section{margin-top:10px}
.k{color:#5b6472;font-size:.82em}.v{font-size:1.55em;font-weight:bold;margin:2px 0}
table{width:100%;border-collapse:collapse;font-size:.9em}
th,td{padding:4px 6px;border-bottom:1px solid #e5e7eb;text-align:left}
.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
.code{font-family:"DejaVu Sans Mono",monospace;word-break:break-all}
svg{width:100%;height:auto;display:block}
.grid{stroke:#e5e7eb;stroke-width:1}.axis{font-size:11px;fill:#5b6472}
.axis.now{fill:#1f2733;font-weight:bold}
.found{fill:#2f6fb5}.miss{fill:#e08a1e}.error{fill:#c0392b}
.legend span{display:inline-block;width:10px;height:10px;margin:0 4px 0 10px;border-radius:2px}
.note{color:#5b6472;font-size:.82em;margin:.5em 0 0}
.alert{background:#c0392b;color:#fff;border-radius:8px;padding:10px 12px;margin:0 0 10px;
font-weight:bold}
.failed{color:#c0392b;font-weight:bold}.ok{color:#1e7b34;font-weight:bold}
)";

QString card(const char *id, const QString &title, const QString &value, const QString &note)
{
    // The arg() overload with several strings replaces all markers in one pass, so a percent sign
    // with a digit inside a value is not taken for a marker. Nothing is escaped here: value and
    // note may hold markup, and callers escape what needs it.
    return QStringLiteral(
               "<div class=\"card\"><div class=\"k\">%1</div><div class=\"v\" "
               "id=\"%2\">%3</div><div class=\"k\">%4</div></div>\n")
        .arg(title, QLatin1String(id), value, note);
}

QString row(const QString &name, const char *id, quint64 value)
{
    // The first arg() fills %1 and %2 together and leaves %3 for the number. The name is inserted
    // as HTML.
    return QStringLiteral("<tr><td>%1</td><td class=\"n\" id=\"%2\">%3</td></tr>\n")
        .arg(name, QLatin1String(id))
        .arg(value);
}

// "2026-12-15 03:30 (5 h 2 min ago)", or "in the future" when the clock
// says so.
QString momentAndAge(qint64 ms, qint64 nowMs)
{
    const QString when = localTime(ms, "yyyy-MM-dd HH:mm");
    // Up to a minute ahead is taken for a small difference between clocks and not reported as the
    // future.
    if (ms > nowMs + 60 * 1000)
        return when + QStringLiteral(" (in the future by this server's clock)");
    // Within that minute the difference is negative; the clamp turns a moment 30 s ahead into "0 s
    // ago".
    return when + QStringLiteral(" (%1 ago)").arg(duration(std::max<qint64>(0, nowMs - ms)));
}

// A failed last import, in a bar under the title: the first thing seen.
QString importAlert(const StatusSnapshot &s)
{
    // Returns an empty string when the catalogue is not read yet, no import is recorded or the
    // last one succeeded, so the caller can append the result without a test.
    if (!s.catalogue || !s.catalogue->importKnown || s.catalogue->importSuccess)
        return {};
    // html() is applied last, after printableText(), so that whatever that call returns is escaped
    // too.
    return QStringLiteral(
               "<p class=\"alert\" id=\"import-alert\">The last import FAILED at %1 (the "
               "terminals are still served the catalogue as it was before it): %2</p>\n")
        .arg(html(localTime(s.catalogue->importFinishedMs, "yyyy-MM-dd HH:mm")),
             html(printableText(s.catalogue->importError)));
}

// The catalogue: products, last change, the last import's time and outcome.
QString catalogueSection(const StatusSnapshot &s)
{
    QString out = QStringLiteral("<section id=\"catalogue\"><h2>Catalogue</h2>\n");
    // This test has to come before the reference below is taken from s.catalogue. The early return
    // closes the section itself.
    if (!s.catalogue) {
        out += QStringLiteral(
            "<p class=\"note\">Not read yet: the catalogue's figures are read in the "
            "background and shown at the next refresh.</p>\n</section>\n");
        return out;
    }
    const CatalogueFigures &c = *s.catalogue;
    // Appends to out directly, so rows appear in the order of the calls. The value is taken as
    // HTML, which lets callers add spans but leaves the escaping to them.
    const auto line = [&](const QString &name, const char *id, const QString &valueHtml) {
        out += QStringLiteral("<tr><td>%1</td><td id=\"%2\">%3</td></tr>\n")
                   .arg(name, QLatin1String(id), valueHtml);
    };
    out += QStringLiteral("<table>\n");
    line(QStringLiteral("catalogue"), "catalogue-name",
         QStringLiteral("<span class=\"code\">%1</span>").arg(html(printableText(c.catalogue))));
    // A negative count stands for a failed count, so an empty catalogue still shows as 0.
    line(QStringLiteral("products"), "catalogue-products",
         c.products >= 0 ? QString::number(c.products)
                         : QStringLiteral("<span class=\"failed\">could not be counted</span>"));
    // Here too a negative value means that there is none to show; 0 would be formatted as a date.
    line(QStringLiteral("last change"), "catalogue-changed",
         c.changedMs >= 0 ? html(momentAndAge(c.changedMs, s.nowMs)) : QStringLiteral("unknown"));
    if (!c.importKnown) {
        line(QStringLiteral("last import"), "import-finished",
             QStringLiteral("none recorded (etikon-server import records each run)"));
    } else {
        line(QStringLiteral("last import"), "import-finished",
             html(momentAndAge(c.importFinishedMs, s.nowMs)));
        if (c.importSuccess) {
            // The text for %4 is complete before it is inserted, with its own %1 already filled.
            // It is empty when nothing was removed, and the sentence then ends after the warnings.
            line(
                QStringLiteral("outcome"), "import-outcome",
                QStringLiteral("<span class=\"ok\">OK</span>: <span id=\"import-rows\">%1</span> "
                               "products imported, <span id=\"import-duplicates\">%2</span> "
                               "duplicate barcodes, <span id=\"import-warnings\">%3</span> "
                               "warnings%4")
                    .arg(c.imported)
                    .arg(c.duplicates)
                    .arg(c.warnings)
                    .arg(c.removed > 0 ? QStringLiteral(", %1 old products replaced").arg(c.removed)
                                       : QString()));
        } else {
            line(QStringLiteral("outcome"), "import-outcome",
                 QStringLiteral("<span class=\"failed\">FAILED</span>: "
                                "<span id=\"import-error\">%1</span>")
                     .arg(html(printableText(c.importError))));
        }
        // Outside the branch on the outcome, so the file is named for failed imports as well.
        if (!c.importFile.isEmpty())
            line(QStringLiteral("file"), "import-file",
                 QStringLiteral("<span class=\"code\">%1</span>")
                     .arg(html(printableText(c.importFile))));
    }
    out += QStringLiteral(
               "</table>\n<p class=\"note\">Read at %1; read again every %2 s and after "
               "a reload (SIGHUP).</p>\n</section>\n")
               .arg(localTime(c.readMs, "HH:mm:ss"))
               .arg(c.periodMs / 1000);
    return out;
}

}  // namespace

QByteArray renderStatusPage()
{
    // Everything below reads this one copy, so the cards, the chart and the tables of a page
    // belong to the same moment.
    const StatusSnapshot s = ServerMetrics::instance().snapshot(kTopNotFound);
    quint64 foundToday = 0;
    quint64 notFoundToday = 0;
    quint64 errorsToday = 0;
    for (size_t h = 0; h < 24; ++h) {
        foundToday += s.foundByHour[h];
        notFoundToday += s.notFoundByHour[h];
        errorsToday += s.errorsByHour[h];
    }
    // Errors count as lookups here but stay out of the hit rate below: 90 found, 10 not found and
    // 5 errors make 105 lookups and a hit rate of 90.0 %.
    const quint64 lookupsToday = foundToday + notFoundToday + errorsToday;

    QString page;
    page.reserve(16384);
    // The style sheet is passed in the same arg() call as the other texts, so its own percent
    // signs are not searched for markers.
    page += QStringLiteral(
                "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                "<meta http-equiv=\"refresh\" content=\"30\">\n"
                "<title>etikon-server status</title>\n<style>%1</style>\n</head>\n<body>\n"
                "<h1>etikon-server</h1>\n<p class=\"sub\">Price server status at %2 · "
                "version %3</p>\n")
                .arg(QLatin1String(kStyle), localTime(s.nowMs, "yyyy-MM-dd HH:mm:ss"),
                     QLatin1String(ETIKON_SERVER_VERSION));
    page += importAlert(s);
    page += QStringLiteral("<div class=\"cards\">\n");
    page += card("uptime", QStringLiteral("Up for"), duration(s.nowMs - s.startedMs),
                 QStringLiteral("since ") + localTime(s.startedMs, "yyyy-MM-dd HH:mm"));
    // An empty fingerprint selects the clear-text note. The expiry is held in seconds and
    // multiplied by 1000 for localTime(), which takes milliseconds.
    page += card(
        "tls", QStringLiteral("TLS"), html(s.tlsMode),
        s.tlsFingerprint.isEmpty()
            ? QStringLiteral("prices and log-ins in clear text")
            : QStringLiteral("certificate <span class=\"code\">%1</span>, expires %2")
                  .arg(html(s.tlsFingerprint), localTime(s.tlsExpirySeconds * 1000, "yyyy-MM-dd")));
    page += card("terminals", QStringLiteral("Terminals connected now"),
                 QString::number(s.terminalsLoggedIn),
                 QStringLiteral("connections open: %1").arg(s.connectionsOpen));
    page += card(
        "lookups-today", QStringLiteral("Lookups today"), QString::number(lookupsToday),
        QStringLiteral("not found: <span id=\"not-found-today\">%1</span>").arg(notFoundToday));
    page += card("hit-rate-today", QStringLiteral("Hit rate today"),
                 percent(foundToday, foundToday + notFoundToday),
                 QStringLiteral("since start: ") + percent(s.found, s.found + s.notFound));
    const QString recent = QStringLiteral("of the last %1 lookups").arg(s.recentCount);
    // With no recent lookup there is no median to show, so this card and the next get a dash
    // instead of a figure.
    page += card(
        "latency-median", QStringLiteral("Latency, median"),
        s.recentCount == 0 ? QStringLiteral("—") : number(s.recentMedianMs) + QStringLiteral(" ms"),
        recent);
    page += card(
        "latency-p99", QStringLiteral("Latency, 99th percentile"),
        s.recentCount == 0 ? QStringLiteral("—") : number(s.recentP99Ms) + QStringLiteral(" ms"),
        recent);
    page += QStringLiteral("</div>\n");
    page += catalogueSection(s);

    // The squares are HTML spans, which the fill colours of the style sheet do not paint. The
    // colours are therefore repeated as backgrounds and have to be changed in both places
    // together.
    page += QStringLiteral(
        "<section><h2>Lookups today per hour</h2>\n<p class=\"legend k\"><span class=\"found\" "
        "style=\"background:#2f6fb5\"></span>found<span style=\"background:#e08a1e\"></span>not "
        "found<span style=\"background:#c0392b\"></span>error</p>\n");
    page += hourChart(s);
    page += QStringLiteral("</section>\n");

    page += QStringLiteral("<section><h2>Not found today</h2>\n");
    if (s.topNotFound.isEmpty()) {
        page += QStringLiteral("<p class=\"note\">No barcode was missing today.</p>\n");
    } else {
        page += QStringLiteral(
            "<table id=\"not-found\"><tr><th>barcode</th><th class=\"n\">times</th>"
            "<th class=\"n\">terminals</th><th class=\"n\">last</th></tr>\n");
        for (const NotFoundEntry &e : s.topNotFound)
            page += QStringLiteral(
                        "<tr><td class=\"code\">%1</td><td class=\"n\">%2</td>"
                        "<td class=\"n\">%3</td><td class=\"n\">%4</td></tr>\n")
                        .arg(html(printableText(e.barcode)))
                        .arg(e.count)
                        .arg(e.terminals)
                        .arg(localTime(e.lastMs, "HH:mm"));
        // The paragraph is left open here, so that the sentence on unlisted lookups can follow;
        // the closing tag comes after that test.
        page += QStringLiteral(
                    "</table>\n<p class=\"note\">The %1 most frequent of %2 barcodes "
                    "not found today.")
                    .arg(s.topNotFound.size())
                    .arg(s.notFoundBarcodesToday);
        if (s.untrackedNotFound > 0)
            page += QStringLiteral(
                        " %1 further lookups of barcodes beyond the first %2 are not "
                        "listed.")
                        .arg(s.untrackedNotFound)
                        .arg(kMaxTrackedNotFound);
        page += QStringLiteral("</p>\n");
    }
    page += QStringLiteral("</section>\n");

    page += QStringLiteral("<section><h2>Since the server started</h2>\n<table>\n");
    page += row(QStringLiteral("lookups found"), "found-total", s.found);
    page += row(QStringLiteral("lookups not found"), "not-found-total", s.notFound);
    page += row(QStringLiteral("lookups answered with an error"), "lookup-errors-total",
                s.lookupErrors);
    page += row(QStringLiteral("log-ins accepted"), "logins-accepted", s.loginsAccepted);
    page += row(QStringLiteral("log-ins refused"), "logins-refused", s.loginsRefused);
    // Codes that have not occurred get no row, which keeps the table short.
    for (const auto &[code, count] : s.errorsByCode)
        if (count > 0)
            page += QStringLiteral(
                        "<tr><td>error replies <span class=\"code\">%1</span></td>"
                        "<td class=\"n\">%2</td></tr>\n")
                        .arg(html(code))
                        .arg(count);
    // Without a statistics file these three rows would have nothing to report and are left out.
    if (s.statsEnabled) {
        page += QStringLiteral(
                    "<tr><td>written to <span class=\"code\">%1</span></td>"
                    "<td class=\"n\" id=\"stats-written\">%2</td></tr>\n")
                    .arg(html(s.statsPath))
                    .arg(s.statsWritten);
        page += row(QStringLiteral("not written (queue full or file failing)"), "stats-dropped",
                    s.statsDropped);
        page += row(QStringLiteral("file found deleted or replaced and started afresh"),
                    "stats-reopened", s.statsReopened);
    }
    page += QStringLiteral(
        "</table>\n<p class=\"note\">Figures in Prometheus format: "
        "<a href=\"/metrics\">/metrics</a>.</p></section>\n</body>\n</html>\n");
    // The encoding has to agree with the charset in the page's head and in the route's content
    // type.
    return page.toUtf8();
}

StatusServer::StatusServer() = default;

StatusServer::~StatusServer() = default;

std::unique_ptr<StatusServer> StatusServer::start(const QHostAddress &address,
                                                  quint16 port,
                                                  QString *error)
{
    // The handlers capture nothing and go through the ServerMetrics singleton, so they do not
    // depend on the StatusServer object.
    const QList<HttpRoute> routes = {
        {"/", "text/html; charset=utf-8", [] { return renderStatusPage(); }},
        {"/metrics", "text/plain; version=0.0.4; charset=utf-8",
         [] { return ServerMetrics::instance().prometheusText(); }},
    };
    // 'unsafe-inline' is needed for the style element and the style attributes of the legend;
    // without it browsers would show the page unstyled. A script or an outside image added to the
    // page would be blocked by default-src.
    const QList<std::pair<QByteArray, QByteArray>> headers = {
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        // Barcodes on the page come from the terminals: nothing on it may run.
        {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"},
    };
    // An IPv6 address gets brackets, as in [::1]:8080, to keep its colons apart from the one
    // before the port.
    const QString shown = address.protocol() == QAbstractSocket::IPv6Protocol
                              ? u'[' + address.toString() + u']'
                              : address.toString();
    // The constructor is private, which rules out std::make_unique here.
    std::unique_ptr<StatusServer> server(new StatusServer);
    QString why;
    server->m_http = HttpServer::start(address, port, routes, headers, kStatusLimits, &why);
    // port() dereferences m_http, so an object without it must not leave this function. The caller
    // has to pass a valid error pointer, as it is written without a test.
    if (!server->m_http) {
        *error = QStringLiteral("cannot listen on %1:%2 for the status page: %3")
                     .arg(shown)
                     .arg(port)
                     .arg(why);
        return nullptr;
    }
    // Logs server->port() and not the argument, because with port 0 the real number is known only
    // after binding.
    logLine(QStringLiteral("status page on http://%1:%2/ (metrics at /metrics)")
                .arg(shown)
                .arg(server->port()));
    return server;
}

}  // namespace etikon::server
