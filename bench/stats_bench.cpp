// Serving throughput with the lookup statistics and the status page on
// against off, in the same run: two etikon-server processes on the same
// SQLite catalogue, one plain and one with --stats and --status, and 32
// clients (the client stack as the window drives it: the reset request and
// the lookup for every scan) against each in turn, for several rounds in the
// order off, on, on, off, ... so that a drift of the machine's speed falls on
// both alike; the figure is the median of the rounds' ratios. Barcodes are the shop's mix: seven
// hits on the main barcode to one miss. At the end the statistics server's /metrics must account
// for every lookup (written or dropped).
//
//   bench_stats --sqlite PATH [--clients N] [--seconds S] [--rounds R]
//               [--label TEXT] [--summary FILE]
//
// Prints Markdown; the summary file gets "key value" lines for
// docs/performance.md. Every loop is bounded in count and time; only
// loopback is used.

#include "BenchSupport.h"
#include "ClientConfig.h"
#include "ClientDataSet.h"
#include "DSProviderConnection.h"
#include "LookupCommand.h"
#include "RemoteError.h"
#include "SQLConnection.h"
#include "TestServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <unistd.h>

using etikon::bench::ean13;
using etikon::bench::median;
using etikon::bench::openSummary;
using etikon::bench::summary;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Seven main barcodes from the catalogue to one that is not there.
QStringList pickBarcodes(const QString &path, int count)
{
    QStringList out;
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db, "select max(uid) from urunler", -1, &s, nullptr);
    const qint64 rows = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    sqlite3_prepare_v2(db, "select ubarkod from urunler where uid = ?", -1, &s, nullptr);
    QRandomGenerator rng(20240611);
    for (int i = 0; i < count && rows > 0; ++i) {
        if (i % 8 == 7) {
            // 2 is not a prefix the demo catalogue uses.
            out.append(ean13(200000000000ULL + rng.bounded(99999999ULL)));
            continue;
        }
        sqlite3_reset(s);
        sqlite3_bind_int64(s, 1, 1 + qint64(rng.bounded(quint64(rows))));
        if (sqlite3_step(s) == SQLITE_ROW)
            out.append(
                QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(s, 0))));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

// One terminal: the dataset closed (the reset request) and opened on the
// lookup for every scan, as the window does.
class Terminal
{
public:
    explicit Terminal(const etikon::remote::ClientConfig &config)
        : m_connection(config), m_provider(&m_connection)
    {
        m_cds.setRemoteServer(&m_provider);
        m_cds.setProviderName(QStringLiteral("DataSetProvider1"));
    }
    bool lookUp(const QString &barcode)
    {
        try {
            m_cds.close();
            m_cds.setCommandText(etikon::remote::lookupCommandText(barcode));
            m_cds.open();
            return true;
        } catch (const etikon::remote::RemoteError &e) {
            std::fprintf(stderr, "lookup failed: %s\n", e.what());
            return false;
        }
    }

private:
    etikon::remote::SQLConnection m_connection;
    etikon::remote::DSProviderConnection m_provider;
    etikon::remote::ClientDataSet m_cds;
};

struct Round
{
    double perSecond = 0;
    qint64 lookups = 0;
    int errors = 0;
    double serverCpuUs = 0;  // the server's CPU time (user + system) per lookup
};

// The pid of the etikon-server process whose command line names this file
// (each TestServer has a users file in a directory of its own), or 0.
qint64 serverPid(const QString &usersFile)
{
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> args = cmdline.readAll().split('\0');
        if (args.contains("serve") && args.contains(usersFile.toUtf8()))
            return pid;
    }
    return 0;
}

// User plus system CPU time of a process so far, in seconds; 0 when unknown.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // Fields after the command name in parentheses, which may hold blanks:
    // utime and stime are the 12th and 13th.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// `clients` threads, each with a terminal of its own, look up for `seconds`.
Round measure(const etikon::remote::ClientConfig &config,
              const QStringList &barcodes,
              int clients,
              double seconds,
              qint64 pid)
{
    std::atomic<qint64> lookups{0};
    std::atomic<int> errors{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    for (int c = 0; c < clients; ++c) {
        pool.emplace_back([&, c] {
            Terminal terminal(config);
            terminal.lookUp(barcodes[c % barcodes.size()]);  // connect and log in
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            qint64 mine = 0;
            for (qsizetype i = qsizetype(c) * 7919; !stop.load() && mine < 10'000'000; ++i) {
                if (!terminal.lookUp(barcodes[i % barcodes.size()]))
                    ++errors;
                ++mine;
            }
            lookups += mine;
        });
    }
    while (ready.load() < clients)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = Clock::now();
    const double cpuBefore = cpuSeconds(pid);
    go.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (std::thread &t : pool)
        t.join();
    Round r;
    r.lookups = lookups.load();
    r.perSecond = double(r.lookups) / secondsSince(start);
    r.errors = errors.load();
    r.serverCpuUs = (cpuSeconds(pid) - cpuBefore) * 1e6 / double(std::max<qint64>(1, r.lookups));
    return r;
}

// A sample of /metrics on loopback (HTTP/1.0, bounded waits), or -1.
double metric(quint16 port, const QByteArray &name)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return -1;
    socket.write("GET /metrics HTTP/1.0\r\n\r\n");
    QByteArray raw;
    for (int i = 0; i < 100 && socket.state() == QAbstractSocket::ConnectedState; ++i) {
        socket.waitForReadyRead(100);
        raw += socket.readAll();
    }
    raw += socket.readAll();
    for (const QByteArray &line : raw.split('\n'))
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).toDouble();
    return -1;
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption sqliteOpt(QStringLiteral("sqlite"),
                                       QStringLiteral("the SQLite demo catalogue"),
                                       QStringLiteral("PATH"));
    const QCommandLineOption clientsOpt(QStringLiteral("clients"), QStringLiteral("clients"),
                                        QStringLiteral("N"), QStringLiteral("32"));
    const QCommandLineOption secondsOpt(QStringLiteral("seconds"),
                                        QStringLiteral("length of each measurement"),
                                        QStringLiteral("S"), QStringLiteral("4"));
    const QCommandLineOption roundsOpt(QStringLiteral("rounds"),
                                       QStringLiteral("measurements of each server"),
                                       QStringLiteral("R"), QStringLiteral("6"));
    const QCommandLineOption labelOpt(QStringLiteral("label"), QStringLiteral("summary key prefix"),
                                      QStringLiteral("TEXT"), QStringLiteral("run"));
    const QCommandLineOption summaryOpt(QStringLiteral("summary"),
                                        QStringLiteral("append key value lines here"),
                                        QStringLiteral("FILE"));
    parser.addOptions({sqliteOpt, clientsOpt, secondsOpt, roundsOpt, labelOpt, summaryOpt});
    parser.process(app);
    const QString path = parser.value(sqliteOpt);
    const int clients = parser.value(clientsOpt).toInt();
    const double seconds = parser.value(secondsOpt).toDouble();
    const int rounds = parser.value(roundsOpt).toInt();
    const QString label = parser.value(labelOpt);
    if (path.isEmpty() || clients < 1 || clients > 256 || seconds <= 0 || seconds > 600 ||
        rounds < 1 || rounds > 50) {
        std::fprintf(stderr,
                     "usage: bench_stats --sqlite PATH [--clients 1..256] [--seconds S] "
                     "[--rounds 1..50] [--label TEXT] [--summary FILE]\n");
        return 2;
    }
    if (parser.isSet(summaryOpt))
        openSummary(parser.value(summaryOpt));
    const QStringList barcodes = pickBarcodes(path, 4000);
    if (barcodes.isEmpty()) {
        std::fprintf(stderr, "no barcodes in %s\n", qPrintable(path));
        return 2;
    }

    // Both servers as bench_lookup starts its own, one with statistics on.
    etikon::test::TestServer off;
    etikon::test::TestServer on;
    QString error;
    const QStringList common = {QStringLiteral("--query-threads"), QStringLiteral("4")};
    const QString statsPath = QDir(on.dir()).filePath(QStringLiteral("stats.db"));
    if (!off.start(QStringLiteral("sqlite:") + path, common, &error) ||
        !on.start(
            QStringLiteral("sqlite:") + path,
            common +
                (qEnvironmentVariableIsSet("BENCH_STATS_ON_ARGS")
                     ? qEnvironmentVariable("BENCH_STATS_ON_ARGS").split(u' ', Qt::SkipEmptyParts)
                     : QStringList{QStringLiteral("--stats"), statsPath, QStringLiteral("--status"),
                                   QStringLiteral("0")}),
            &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    static const QRegularExpression statusRe(QStringLiteral("status page on http://[^ ]+:(\\d+)/"));
    const quint16 statusPort = quint16(statusRe.match(on.log()).captured(1).toUInt());
    const auto configFor = [](etikon::test::TestServer &server) {
        etikon::remote::ClientConfig c =
            etikon::remote::ClientConfig::load(server.writeClientIni(server.dir()));
        c.replyTimeoutMs = 60000;
        return c;
    };
    const etikon::remote::ClientConfig offConfig = configFor(off);
    const etikon::remote::ClientConfig onConfig = configFor(on);

    const qint64 offPid = serverPid(off.usersFile());
    const qint64 onPid = serverPid(on.usersFile());
    // A short warm-up of each (files in the page cache, threads started).
    measure(offConfig, barcodes, clients, 1, offPid);
    measure(onConfig, barcodes, clients, 1, onPid);
    std::vector<double> offRates;
    std::vector<double> onRates;
    std::vector<double> offCpu;
    std::vector<double> onCpu;
    qint64 onLookups = 0;
    int errors = 0;
    for (int r = 0; r < rounds; ++r) {
        for (const bool statsOn : r % 2 ? std::vector{true, false} : std::vector{false, true}) {
            const Round m = measure(statsOn ? onConfig : offConfig, barcodes, clients, seconds,
                                    statsOn ? onPid : offPid);
            (statsOn ? onRates : offRates).push_back(m.perSecond);
            (statsOn ? onCpu : offCpu).push_back(m.serverCpuUs);
            errors += m.errors;
            if (statsOn)
                onLookups += m.lookups;
        }
    }
    // Every lookup the statistics server answered is written or dropped.
    double written = 0;
    double dropped = 0;
    for (int i = 0; i < 100; ++i) {
        written = metric(statusPort, "etikon_stats_rows_written_total");
        dropped = metric(statusPort, "etikon_stats_rows_dropped_total");
        const double counted = metric(statusPort, "etikon_lookup_duration_seconds_count");
        if (written + dropped >= counted && counted > 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    off.stop();
    on.stop();

    const double offMedian = median(offRates);
    const double onMedian = median(onRates);
    // Each round measured both servers back to back: the median of the
    // rounds' ratios is the least disturbed by other work on the machine.
    std::vector<double> ratios;
    for (size_t r = 0; r < onRates.size() && r < offRates.size(); ++r)
        ratios.push_back(onRates[r] / std::max(1e-9, offRates[r]));
    const double ratio = median(ratios);
    std::printf(
        "%d clients, %d rounds of %g s against each server (order off, on, on, off, "
        "...); lookups per second, the checker's reset request and lookup each.\n\n",
        clients, rounds, seconds);
    std::printf("| server | median | rounds |\n|---|---:|---|\n");
    const auto list = [](const std::vector<double> &v) {
        QStringList parts;
        for (const double x : v)
            parts.append(QString::number(x, 'f', 0));
        return parts.join(QStringLiteral(", "));
    };
    std::printf("| plain | %.0f | %s |\n", offMedian, qPrintable(list(offRates)));
    std::printf("| with `--stats` and `--status` | %.0f | %s |\n\n", onMedian,
                qPrintable(list(onRates)));
    QStringList ratioText;
    for (const double x : ratios)
        ratioText.append(QString::number(x, 'f', 3));
    std::printf(
        "With statistics / without, median of the rounds' ratios: **%.3f** (rounds: %s; "
        "ratio of the medians %.3f). The statistics file took %.0f lookups and dropped "
        "%.0f (of %lld measured and the warm-up's); %d lookups failed.\n\n",
        ratio, qPrintable(ratioText.join(QStringLiteral(", "))),
        onMedian / std::max(1e-9, offMedian), written, dropped, static_cast<long long>(onLookups),
        errors);
    const double offCpuMedian = median(offCpu);
    const double onCpuMedian = median(onCpu);
    if (offPid > 0 && onPid > 0)
        std::printf(
            "The server's own CPU time (user and system, all threads) per lookup, median "
            "of the rounds: %.1f µs plain, %.1f µs with statistics (%+.1f %%). It is "
            "less disturbed by other work on the machine than the throughput.\n\n",
            offCpuMedian, onCpuMedian, 100 * (onCpuMedian / std::max(1e-9, offCpuMedian) - 1));
    summary(label + QStringLiteral(".stats.off.rate"), offMedian);
    summary(label + QStringLiteral(".stats.on.rate"), onMedian);
    summary(label + QStringLiteral(".stats.ratio"), ratio);
    summary(label + QStringLiteral(".stats.dropped"), dropped);
    summary(label + QStringLiteral(".stats.off.cpu_us"), offCpuMedian);
    summary(label + QStringLiteral(".stats.on.cpu_us"), onCpuMedian);
    return errors == 0 ? 0 : 1;
}
