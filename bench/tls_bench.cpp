// What TLS costs the checker, measured in one run on one catalogue against
// one server with --tls optional, which serves TLS and clear-text clients on
// the same port from the same I/O thread. Two server processes would each get
// their threads placed on cores of their own by the scheduler, and on a
// machine with many cores that placement alone moved the ratio between 0.8
// and 1.5 from run to run; with one process both sides meet the same threads:
//   (a) a scan end to end through the client stack (one connection each
//       way, the lookup's call and answer), alternating between the TLS and
//       the clear connection in short rounds so that both see the same
//       machine;
//   (b) 32 clients at once, lookups per second;
//   (c) 1,000 terminals logging in at once from 250 loopback addresses
//       (four each), driven by one event loop: the time until every one is
//       logged in, with a full handshake each.
//
//   bench_tls --sqlite PATH [--summary FILE] [--seconds S]
//
// Barcodes are the demo catalogue's (etikon-server demo). Prints Markdown;
// the summary file gets "key value" lines. Asserts nothing about time; only
// loopback is used, and every loop is bounded in count and time.

#include "BenchSupport.h"
#include "ClientConfig.h"
#include "Frame.h"
#include "LookupCommand.h"
#include "Messages.h"
#include "RemoteError.h"
#include "SQLConnection.h"
#include "TestServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using etikon::bench::median;
using etikon::bench::openSummary;
using etikon::bench::percentile;
using etikon::bench::summary;
using etikon::remote::ClientConfig;
using etikon::remote::SQLConnection;

namespace {

using Clock = std::chrono::steady_clock;

QStringList sampleBarcodes(const QString &path, int count)
{
    QStringList out;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        const QByteArray sql =
            QStringLiteral("SELECT ubarkod FROM urunler ORDER BY random() LIMIT %1")
                .arg(count)
                .toUtf8();
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                out.append(
                    QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, 0))));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

etikon::protocol::CallRequest lookupCall(const QString &barcode)
{
    etikon::protocol::CallRequest r;
    r.method = QStringLiteral("TServerMethods1 .AS_GetRecords");
    r.provider = QStringLiteral("DataSetProvider1");
    r.rowCount = -1;
    r.options = 1;
    r.commandText = etikon::remote::lookupCommandText(barcode);
    return r;
}

ClientConfig configFor(const etikon::test::TestServer &server, bool tls, const QString &pinFile)
{
    ClientConfig c;
    c.user = server.user();
    c.password = server.password();
    c.port = server.port();
    c.tls = tls;
    c.fingerprint = tls ? server.certificateFingerprint() : QString();
    c.pinFile = pinFile;
    c.connectTimeoutMs = 10000;
    c.replyTimeoutMs = 15000;
    return c;
}

struct Latencies
{
    std::vector<double> ms;
};

// One client, lookups one after another for about seconds in all, in rounds
// of the same barcodes on the TLS and on the clear connection, the side that
// goes first taking turns. Both sides must see the same barcodes: a lookup
// that runs over the server's at-once budget sends the session's lookups to a
// worker for a second (0.03-0.04 ms more each), and a side that alone met the
// catalogue's few slow barcodes carried that as a difference between TLS and
// clear text (ratios from 0.8 to 1.5 between runs of the same build).
constexpr int kScansPerRound = 20;
void scanRounds(const ClientConfig &tls,
                const ClientConfig &clear,
                const QStringList &barcodes,
                double seconds,
                Latencies *withTls,
                Latencies *without)
{
    SQLConnection a(tls);
    SQLConnection b(clear);
    a.open();
    b.open();
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    qsizetype next = 0;
    for (int round = 0; Clock::now() < end; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool tlsSide = (round + turn) % 2 == 0;
            SQLConnection &c = tlsSide ? a : b;
            Latencies *out = tlsSide ? withTls : without;
            for (int i = 0; i < kScansPerRound; ++i) {
                const QString &barcode = barcodes[(next + i) % barcodes.size()];
                const auto t0 = Clock::now();
                c.call(lookupCall(barcode));
                out->ms.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        }
        next += kScansPerRound;
    }
}

// clients threads, each with a connection of its own, for seconds.
double throughput(const ClientConfig &config,
                  const QStringList &barcodes,
                  int clients,
                  double seconds)
{
    std::atomic<qint64> done{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    const auto start = Clock::now();
    for (int t = 0; t < clients; ++t)
        threads.emplace_back([&, t] {
            try {
                SQLConnection c(config);
                c.open();
                qsizetype next = t * 997;
                while (Clock::now() < end) {
                    c.call(lookupCall(barcodes[next++ % barcodes.size()]));
                    ++done;
                }
            } catch (const std::exception &e) {
                std::fprintf(stderr, "client failed: %s\n", e.what());
                failed = true;
            }
        });
    for (std::thread &t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return failed ? -1 : double(done) / elapsed;
}

// terminals log in at once (four per loopback address); seconds until all
// are logged in, or -1 when not all were within the bound.
double simultaneousLogIns(const etikon::test::TestServer &server, bool tls, int terminals)
{
    etikon::protocol::ConnectRequest request;
    request.params = {QStringLiteral("User_Name=") + server.user(),
                      QStringLiteral("Password=") + server.password()};
    const QByteArray hello = etikon::protocol::encodeFrame(request.toJson());
    struct Terminal
    {
        std::unique_ptr<QSslSocket> socket;
        etikon::protocol::FrameReader reader;
        bool connected = false;
        bool done = false;
    };
    std::vector<Terminal> all(static_cast<size_t>(terminals));
    int done = 0;
    for (int i = 0; i < terminals; ++i) {
        Terminal &t = all[size_t(i)];
        t.socket = std::make_unique<QSslSocket>();
        QSslSocket *s = t.socket.get();
        QSslConfiguration c = s->sslConfiguration();
        c.setPeerVerifyMode(QSslSocket::VerifyNone);
        c.setCaCertificates({});
        s->setSslConfiguration(c);
        s->bind(QHostAddress(QStringLiteral("127.0.20.%1").arg(1 + i % 250)));
        QObject::connect(s, tls ? &QSslSocket::encrypted : &QSslSocket::connected, s,
                         [s, &hello] { s->write(hello); });
        QObject::connect(s, &QSslSocket::readyRead, s, [&t, &done] {
            t.reader.append(t.socket->readAll());
            QJsonObject m;
            QString why;
            if (!t.done &&
                t.reader.next(&m, &why) == etikon::protocol::FrameReader::Status::Frame) {
                t.done = true;
                t.connected = etikon::protocol::messageType(m) == QLatin1String("connected");
                ++done;
            }
        });
        QObject::connect(s, &QAbstractSocket::errorOccurred, s, [&t, &done] {
            if (!t.done) {
                t.done = true;
                ++done;
            }
        });
    }
    QElapsedTimer timer;
    timer.start();
    for (Terminal &t : all) {
        if (tls)
            t.socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
        else
            t.socket->connectToHost(QHostAddress::LocalHost, server.port());
    }
    QDeadlineTimer deadline(120000);
    while (done < terminals && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const double seconds = timer.nsecsElapsed() / 1e9;
    int connected = 0;
    for (const Terminal &t : all)
        connected += t.connected ? 1 : 0;
    return connected == terminals ? seconds : -1;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption(
        {QStringLiteral("sqlite"), QStringLiteral("catalogue"), QStringLiteral("PATH")});
    parser.addOption(
        {QStringLiteral("summary"), QStringLiteral("summary file"), QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("seconds"), QStringLiteral("seconds a measurement"),
                      QStringLiteral("S"), QStringLiteral("8")});
    parser.process(app);
    const QString catalogue = parser.value(QStringLiteral("sqlite"));
    const double seconds = parser.value(QStringLiteral("seconds")).toDouble();
    if (catalogue.isEmpty()) {
        std::fprintf(stderr, "usage: bench_tls --sqlite PATH [--summary FILE] [--seconds S]\n");
        return 2;
    }
    if (parser.isSet(QStringLiteral("summary")))
        openSummary(parser.value(QStringLiteral("summary")));
    const QStringList barcodes = sampleBarcodes(catalogue, 10000);
    if (barcodes.isEmpty()) {
        std::fprintf(stderr, "bench_tls: no barcodes in %s\n", qPrintable(catalogue));
        return 1;
    }
    // One server for both sides (see the top of this file).
    etikon::test::TestServer server;
    QString error;
    // The lookup policy, as in a shop; log-in limits raised so that the
    // burst measures the handshakes, not this one process's own pace.
    server.setStatementPolicy(QString());
    const QStringList extra{QStringLiteral("--login-timeout-ms"), QStringLiteral("120000")};
    if (!server.setTls(QStringLiteral("optional"), &error) ||
        !server.start(QStringLiteral("sqlite:") + catalogue, extra, &error)) {
        std::fprintf(stderr, "bench_tls: %s\n", qPrintable(error));
        return 1;
    }
    QTemporaryDir folder;
    const QString pins = folder.filePath(QStringLiteral("tls-pins.txt"));
    const ClientConfig tlsConfig = configFor(server, true, pins);
    const ClientConfig clearConfig = configFor(server, false, pins);
    try {
        // Warm both servers' caches and connections first.
        Latencies warmTls, warmClear;
        scanRounds(tlsConfig, clearConfig, barcodes, 1, &warmTls, &warmClear);
        Latencies tlsScan, clearScan;
        scanRounds(tlsConfig, clearConfig, barcodes, seconds, &tlsScan, &clearScan);
        const double tlsMedian = median(tlsScan.ms);
        const double clearMedian = median(clearScan.ms);
        const double tlsP99 = percentile(tlsScan.ms, 0.99);
        const double clearP99 = percentile(clearScan.ms, 0.99);
        const double tlsRate = throughput(tlsConfig, barcodes, 32, seconds);
        const double clearRate = throughput(clearConfig, barcodes, 32, seconds);
        const double tlsBurst = simultaneousLogIns(server, true, 1000);
        const double clearBurst = simultaneousLogIns(server, false, 1000);

        std::printf("| | clear text | TLS | TLS / clear |\n|---|---|---|---|\n");
        std::printf("| scan end to end, median (ms) | %.3f | %.3f | %.2f× |\n", clearMedian,
                    tlsMedian, tlsMedian / clearMedian);
        std::printf("| scan end to end, p99 (ms) | %.3f | %.3f | %.2f× |\n", clearP99, tlsP99,
                    tlsP99 / clearP99);
        std::printf("| 32 clients, lookups/s | %.0f | %.0f | %.2f× |\n", clearRate, tlsRate,
                    tlsRate / clearRate);
        std::printf(
            "| 1,000 log-ins at once from 250 addresses, all done (s) | %.2f | %.2f | "
            "%.2f× |\n",
            clearBurst, tlsBurst, tlsBurst / clearBurst);
        std::printf("\n%zu scans a side; -1 means not every client got through.\n",
                    tlsScan.ms.size());
        summary(QStringLiteral("tls.scan.clear.median_ms"), clearMedian);
        summary(QStringLiteral("tls.scan.tls.median_ms"), tlsMedian);
        summary(QStringLiteral("tls.scan.clear.p99_ms"), clearP99);
        summary(QStringLiteral("tls.scan.tls.p99_ms"), tlsP99);
        summary(QStringLiteral("tls.c32.clear.per_s"), clearRate);
        summary(QStringLiteral("tls.c32.tls.per_s"), tlsRate);
        summary(QStringLiteral("tls.logins1000.clear.s"), clearBurst);
        summary(QStringLiteral("tls.logins1000.tls.s"), tlsBurst);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_tls: %s\n", e.what());
        return 1;
    }
    return 0;
}
