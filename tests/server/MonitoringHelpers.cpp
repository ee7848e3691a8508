/*
 * Looks at a running server from outside, through its log, its HTTP port and the programs run
 * beside it, and turns what comes back into values a test can compare. statusPort() finds in the
 * log the port that the HTTP helpers then connect to on the loopback address. runProcess() carries
 * the report, Python and Chromium calls, and parseCsvBlocks() with spreadsheetText() takes CSV
 * text apart. The calls block until they have an answer or a time limit passes, and they hand
 * failures back in their results instead of failing the test themselves.
 */
#include "MonitoringHelpers.h"

#include "TestServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>

namespace etikon::test {

namespace {

// Limit for connecting, for a whole HTTP exchange, for a program to start and for a killed one to
// go. How long a program may run is set separately by the caller of runProcess().
constexpr int kWaitMs = 10000;

// --no-sandbox lets Chromium start as root, and --disable-dev-shm-usage keeps it off /dev/shm,
// which is often small in containers. The profile folder keeps the run apart from a user's own
// browser.
QStringList chromiumFlags(const QString &profileDir)
{
    return {QStringLiteral("--headless"),
            QStringLiteral("--no-sandbox"),
            QStringLiteral("--disable-gpu"),
            QStringLiteral("--disable-quic"),
            QStringLiteral("--no-first-run"),
            QStringLiteral("--disable-background-networking"),
            QStringLiteral("--disable-component-update"),
            QStringLiteral("--disable-sync"),
            QStringLiteral("--disable-dev-shm-usage"),
            QStringLiteral("--hide-scrollbars"),
            QStringLiteral("--user-data-dir=") + profileDir};
}

}  // namespace

std::string events(const TestServer &server)
{
    QStringList kept;
    for (const QString &line : server.log().split(u'\n'))
        if (!line.contains(QLatin1String(" call id=")))
            kept.append(line);
    // Keeps the last 60 lines: of 75 it skips 15, and with fewer than 60 the max() holds the start
    // at 0.
    return kept.mid(std::max<qsizetype>(0, kept.size() - 60)).join(u'\n').toStdString();
}

// Gives 0 when the log shows no status page line within 5 seconds, so callers have to check for
// it.
quint16 statusPort(TestServer &server)
{
    static const QRegularExpression re(QStringLiteral("status page on http://[^ ]+:(\\d+)/"));
    if (!server.waitForLog(re, 5000))
        return 0;
    // The log holds every run of this server; the last line is this run's.
    QRegularExpressionMatch last;
    for (auto it = re.globalMatch(server.log()); it.hasNext();)
        last = it.next();
    return quint16(last.captured(1).toUInt());
}

// Asks with HTTP/1.0 and no keep-alive, so the server is expected to close after its answer, which
// is what httpRaw() waits for. The path goes into the request line as it is; the caller must
// encode it.
HttpReply httpGet(quint16 port, const QString &path)
{
    return httpRaw(port,
                   QStringLiteral("GET %1 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n").arg(path).toUtf8());
}

// Sends the bytes unchanged, so malformed requests can be tried too. The end of the answer is the
// close of the connection, not Content-Length; a server that keeps the connection open costs the
// full wait, and what has arrived by then is still parsed.
HttpReply httpRaw(quint16 port, const QByteArray &request)
{
    HttpReply out;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(kWaitMs)) {
        out.error = socket.errorString();
        return out;
    }
    socket.write(request);
    QByteArray raw;
    QDeadlineTimer deadline(kWaitMs);
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        raw += socket.readAll();
    }
    // Picks up bytes that arrived together with the close, after the last read in the loop.
    raw += socket.readAll();
    const qsizetype headEnd = raw.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        out.error =
            QStringLiteral("no complete HTTP answer: %1").arg(QString::fromUtf8(raw.left(200)));
        return out;
    }
    const QList<QByteArray> head = raw.left(headEnd).split('\n');
    // Splitting at LF leaves a CR on the line, hence the trim. "HTTP/1.0 200 OK" gives 200; a line
    // without a second word gives 0.
    const QList<QByteArray> statusLine = head.value(0).trimmed().split(' ');
    out.status = statusLine.value(1).toInt();
    for (const QByteArray &line : head.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-type")
            out.contentType = QString::fromUtf8(line.mid(colon + 1).trimmed());
    }
    out.body = raw.mid(headEnd + 4);
    return out;
}

// Sends the requests in one write and cuts the answers apart by their Content-Length. Fewer
// replies than expected can come back, so callers compare the count. closed is set in any case,
// but error is written only when something went wrong and should be empty beforehand.
QList<PipelinedReply> httpPipelined(quint16 port,
                                    const QByteArray &requests,
                                    int expected,
                                    bool *closed,
                                    QString *error)
{
    QList<PipelinedReply> replies;
    *closed = false;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(kWaitMs)) {
        *error = socket.errorString();
        return replies;
    }
    socket.write(requests);
    QByteArray raw;
    QDeadlineTimer deadline(kWaitMs);
    // Takes every whole response off the front of raw.
    const auto take = [&] {
        while (true) {
            const qsizetype headEnd = raw.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QList<QByteArray> head = raw.left(headEnd).split('\n');
            PipelinedReply r;
            r.status = head.value(0).trimmed().split(' ').value(1).toInt();
            // An answer without Content-Length counts as having no body; any body bytes would then
            // stay at the front of raw.
            qsizetype length = 0;
            for (const QByteArray &line : head.mid(1)) {
                const qsizetype colon = line.indexOf(':');
                const QByteArray name = line.left(colon).trimmed().toLower();
                if (name == "content-length")
                    length = line.mid(colon + 1).trimmed().toLongLong();
                else if (name == "connection")
                    r.connection = line.mid(colon + 1).trimmed().toLower();
            }
            // With the blank line at 60 and a length of 20, 84 bytes are needed. With fewer, raw
            // stays untouched and the next read tries again.
            if (raw.size() < headEnd + 4 + length)
                return;
            r.body = raw.mid(headEnd + 4, length);
            raw.remove(0, headEnd + 4 + length);
            replies.append(r);
        }
    };
    while (replies.size() < expected && !deadline.hasExpired()) {
        // A close by the server ends the wait early, after the answers still in the buffer are
        // taken.
        if (socket.state() != QAbstractSocket::ConnectedState) {
            raw += socket.readAll();
            take();
            *closed = true;
            break;
        }
        socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        raw += socket.readAll();
        take();
    }
    if (!*closed && replies.size() >= expected) {
        // Whether the server closes after the last one: it does at once if
        // it does at all.
        socket.waitForDisconnected(2000);
        // Bytes sent beyond the expected answers land in raw and are reported as an error below.
        raw += socket.readAll();
        *closed = socket.state() != QAbstractSocket::ConnectedState;
    }
    if (!raw.isEmpty())
        *error = QStringLiteral("%1 bytes after the last whole response: %2")
                     .arg(raw.size())
                     .arg(QString::fromUtf8(raw.left(200)));
    return replies;
}

// Runs a program to its end and collects both output channels. A start failure or a timeout is
// described in err, and a crash gives exit code -1.
ProcessResult runProcess(const QString &program,
                         const QStringList &args,
                         int timeoutMs,
                         const QByteArray &input)
{
    ProcessResult r;
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(kWaitMs)) {
        r.err = p.errorString().toUtf8();
        return r;
    }
    if (!input.isEmpty())
        p.write(input);
    // Closes the program's standard input even when there is nothing to send, so one that reads to
    // the end of its input doesn't wait forever.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        // Waits for the killed program to be gone, so the QProcess isn't destroyed while it still
        // runs.
        p.waitForFinished(kWaitMs);
        r.err = "timed out: " + p.readAllStandardError();
        return r;
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

ProcessResult runReport(const QString &statsPath, const QStringList &args)
{
    return runProcess(
        TestServer::serverBinary(),
        QStringList{QStringLiteral("report"), QStringLiteral("--stats"), statsPath} + args, 60000);
}

// Splits CSV text into blocks of rows, with empty lines between blocks. With ; as separator,
// "a;b", an empty line and "c" give two blocks: one row of a and b, and one row of c.
QList<QList<QStringList>> parseCsvBlocks(const QString &text, QChar separator)
{
    QList<QList<QStringList>> blocks;
    QList<QStringList> block;
    QStringList row;
    QString field;
    bool quoted = false;
    // Tells an empty line from a line with an empty field: a lone pair of quotes sets it and makes
    // a row of one empty field.
    bool fieldStarted = false;
    const auto endRow = [&] {
        if (!fieldStarted && row.isEmpty()) {  // an empty line ends a block
            // Several empty lines in a row don't produce empty blocks.
            if (!block.isEmpty())
                blocks.append(block);
            block.clear();
            return;
        }
        row.append(field);
        block.append(row);
        row.clear();
        field.clear();
        fieldStarted = false;
    };
    // Steps over a byte order mark, which would otherwise become part of the first field.
    for (qsizetype i = text.startsWith(QChar(0xfeff)) ? 1 : 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            // A doubled quote inside quotes stands for one: "a""b" reads as a"b. The extra step of
            // i skips the second.
            if (c == u'"' && i + 1 < text.size() && text[i + 1] == u'"') {
                field += u'"';
                ++i;
            } else if (c == u'"') {
                quoted = false;
            } else {
                // Separators and line breaks inside quotes are plain text.
                field += c;
            }
        } else if (c == u'"') {
            quoted = true;
            fieldStarted = true;
        } else if (c == separator) {
            row.append(field);
            field.clear();
            // A field begins after a separator even if nothing follows, so "a;" makes two fields,
            // the second one empty.
            fieldStarted = true;
        } else if (c == u'\n') {
            endRow();
        } else if (c != u'\r') {
            field += c;
            fieldStarted = true;
        }
    }
    // The last line may lack its line end, and the last block has no empty line after it; both are
    // added here.
    if (fieldStarted || !row.isEmpty())
        endRow();
    if (!block.isEmpty())
        blocks.append(block);
    return blocks;
}

// Undoes the ="..." form that makes a spreadsheet keep a value as text: ="0042" becomes 0042. At
// least 3 characters are needed so that the closing quote is not the opening one.
QString spreadsheetText(const QString &field)
{
    if (field.size() >= 3 && field.startsWith(QLatin1String("=\"")) && field.endsWith(u'"'))
        return field.mid(2, field.size() - 3).replace(QLatin1String("\"\""), QLatin1String("\""));
    return field;
}

QString pythonWithPrometheusClient()
{
    // Debian's package installs for the system python, not for any other
    // python first on PATH.
    const QString python = QStringLiteral("/usr/bin/python3");
    if (!QFileInfo(python).isExecutable())
        return {};
    // Tries the import itself, since an installed python3 doesn't mean the module is there.
    const ProcessResult r = runProcess(
        python, {QStringLiteral("-c"), QStringLiteral("import prometheus_client.parser")}, 30000);
    return r.exitCode == 0 ? python : QString();
}

// Feeds the text to the check script on standard input and reads a JSON object of sample names and
// numbers from its output. Without Python or the module, or when the script exits with an error,
// the result is nullopt and error says why.
std::optional<QMap<QString, double>> parseMetrics(const QByteArray &text, QString *error)
{
    const QString python = pythonWithPrometheusClient();
    if (python.isEmpty()) {
        *error = QStringLiteral("no python3 with prometheus_client (python3-prometheus-client)");
        return std::nullopt;
    }
    const ProcessResult r =
        runProcess(python, {QStringLiteral(ETIKON_CHECK_METRICS_SCRIPT)}, 30000, text);
    if (r.exitCode != 0) {
        *error = QStringLiteral("check_metrics.py: %1").arg(QString::fromUtf8(r.err));
        return std::nullopt;
    }
    const QJsonObject samples = QJsonDocument::fromJson(r.out).object();
    QMap<QString, double> out;
    for (auto it = samples.begin(); it != samples.end(); ++it)
        out.insert(it.key(), it.value().toDouble());
    return out;
}

// Takes the first of the two names found on PATH; empty when neither is, so a test can check
// before it needs a browser.
QString chromiumBinary()
{
    for (const QString &name : {QStringLiteral("chromium"), QStringLiteral("chromium-browser")}) {
        const QString path = QStandardPaths::findExecutable(name);
        if (!path.isEmpty())
            return path;
    }
    return {};
}

// The page as it stands after its scripts have run comes back in out, as HTML text.
ProcessResult chromiumDumpDom(const QString &url, const QString &profileDir)
{
    return runProcess(chromiumBinary(),
                      chromiumFlags(profileDir) + QStringList{QStringLiteral("--dump-dom"), url},
                      90000);
}

// The picture goes to the file pngPath, not to out, and shows a window of width by height, so
// content further down the page is cut off.
ProcessResult chromiumScreenshot(const QString &url,
                                 const QString &pngPath,
                                 const QString &profileDir,
                                 int width,
                                 int height)
{
    return runProcess(chromiumBinary(),
                      chromiumFlags(profileDir) +
                          QStringList{QStringLiteral("--window-size=%1,%2").arg(width).arg(height),
                                      QStringLiteral("--screenshot=") + pngPath, url},
                      90000);
}

}  // namespace etikon::test
