#pragma once

// Helpers of the statistics and status page tests: an HTTP GET on
// loopback, the report command, the Prometheus parser from Debian's
// python3-prometheus-client and headless chromium. (Terminals are
// RawClients with an address of their own.) Every wait is bounded.

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace etikon::test {

class TestServer;

// The server's log without its lines about single calls (the tests make
// thousands), at most the last 60 lines: for failure messages.
std::string events(const TestServer &server);

struct HttpReply
{
    int status = 0;  // 0: no answer
    QString contentType;
    QByteArray body;
    QString error;
};
// The status page's port of the server's latest run, from its log line
// "status page on http://ADDRESS:PORT/" (waits at most 5 s); 0 without one.
quint16 statusPort(TestServer &server);

// GET http://127.0.0.1:port<path>, at most 10 s.
HttpReply httpGet(quint16 port, const QString &path);
// Sends a whole request as given and reads the answer, at most 10 s.
HttpReply httpRaw(quint16 port, const QByteArray &request);

// Sends bytes (any number of requests, pipelined) in one write and reads the
// responses in order, each framed by its Content-Length (responses to HEAD
// are not expected here), until the server closes the connection or
// `expected` responses are read; at most 10 s. *closed tells whether the
// server closed the connection after the last one.
struct PipelinedReply
{
    int status = 0;
    QByteArray connection;  // the Connection header, lower case
    QByteArray body;
};
QList<PipelinedReply> httpPipelined(quint16 port,
                                    const QByteArray &requests,
                                    int expected,
                                    bool *closed,
                                    QString *error);

struct ProcessResult
{
    int exitCode = -1;  // -1: did not finish in time or could not start
    QByteArray out;
    QByteArray err;
};
// Runs a program with a time limit in milliseconds.
ProcessResult runProcess(const QString &program,
                         const QStringList &args,
                         int timeoutMs,
                         const QByteArray &input = {});

// `etikon-server report --stats PATH ARGS...`.
ProcessResult runReport(const QString &statsPath, const QStringList &args = {});

// A CSV text as rows of fields (quoted fields, doubled quotes, fields
// separated by `separator`, a leading byte order mark skipped). Blocks are
// separated by empty lines; returns them in order.
QList<QList<QStringList>> parseCsvBlocks(const QString &text, QChar separator = u',');

// The text a spreadsheet shows for a CSV field that the report wrote as the
// text formula ="..." (a barcode of digits); any other field as it is.
QString spreadsheetText(const QString &field);

// The samples of a /metrics text, as read by prometheus_client's own parser
// plus the format checks of tests/server/check_metrics.py: keys are
// "name{label="value",...}" with labels sorted. Null with *error when the
// text is not valid.
std::optional<QMap<QString, double>> parseMetrics(const QByteArray &text, QString *error);

// The python that has Debian's prometheus_client, or empty.
QString pythonWithPrometheusClient();

// Headless chromium on a URL: the DOM after load (--dump-dom), or a
// screenshot written to pngPath. Empty program when chromium is missing.
QString chromiumBinary();
ProcessResult chromiumDumpDom(const QString &url, const QString &profileDir);
ProcessResult chromiumScreenshot(const QString &url,
                                 const QString &pngPath,
                                 const QString &profileDir,
                                 int width,
                                 int height);

}  // namespace etikon::test
