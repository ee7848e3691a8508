// bench_load_fault: N terminals against a real etikon-server, through the
// real protocol, with faults and hostile clients on the side; every answer
// is checked against the catalogue.
//
//   bench_load_fault --server BINARY --catalogue PATH --users FILE
//                    --user NAME --password-file FILE
//                    [--terminals N] [--seconds S] [--statements lookup|read-only]
//                    [--query-timeout-ms N] [--kill-at S] [--term-at S] [--swap-at S]
//                    [--flood-wrong N] [--flood-silent N] [--slow-readers N]
//                    [--expensive N] [--terminals-after S]
//                    [--serve postgresql:CONNINFO [--pg-end-sessions-at S]
//                     [--pg-freeze-at S]]
//
// The tool starts the server itself (serve on 127.0.0.1, a free port), on the
// SQLite catalogue PATH (or on --serve's catalogue, which must hold the same
// products: `demo` writes the same ones on both backends), and
// - drives N terminals, each from a loopback address of its own
//   (127.1.x.y), that log in at once (the log-in storm after a restart) and
//   then look up barcodes one after the other; every answer is compared with
//   the rows the plain lookup statement gives on the catalogue file itself
//   (a wrong answer is a failure; so is no answer at the end);
// - --kill-at: SIGKILLs the server and starts it again (a crash);
//   --term-at: SIGTERM, measuring how long the server takes to stop, and
//   starts it again; terminals reconnect as the checker does;
// - --swap-at: renames a copy of the catalogue with other prices over PATH
//   (as `demo --force` does); answers must then come from one catalogue or
//   the other, and from the new one for lookups sent 2 s after the swap;
// - --import-at S: `etikon-server import --replace` of a file holding the
//   swap copy's rows, while the terminals look up: answers from one
//   catalogue or the other, from the new one 2 s after the import ended;
// - --kill-import-at S: three such imports, SIGKILLed 150, 600 and 1500 ms
//   after they start (3 s apart): every answer from the old catalogue, unless
//   an import ended before its kill (then as after --import-at);
// - --flood-wrong N: N connections from 127.0.0.1 sending wrong passwords,
//   reopened as the server closes them; --flood-silent N: N connections
//   from 127.0.0.1 that never say anything;
// - --slow-readers N (read-only mode): N clients that ask for the whole
//   table three times and never read;
// - --expensive N (read-only mode): N clients sending costly statements in
//   a loop, whose durations are measured;
// - --terminals-after S: the terminals start S seconds after the floods;
// - --pg-end-sessions-at S (with --serve postgresql:...): from S on, six
//   times 500 ms apart, ends every database session of the server
//   (pg_terminate_backend, through psql), as a database restart does;
// - --pg-freeze-at S: stops the server's database sessions (SIGSTOP) for
//   3 s, a database host that hangs, then lets them go on.
// It samples the server's resident memory every 100 ms. At the end it prints
// "key: value" lines (lookups checked, wrong, lost to faults, latencies,
// log-in storm time, recovery times, peak memory, stop time) and exits 1 on
// any wrong or missing answer. Only loopback is used; every wait is bounded
// and the run ends by itself.

#include "Currency.h"
#include "Frame.h"
#include "Messages.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <sqlite3.h>
#include <sys/prctl.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace etikon;

// The rows of one answer, in the form both sides are compared in.
using Rows = QList<QStringList>;

// The blank before the dot belongs to the text that callFrame() puts into every call.
const QString kMethod = QStringLiteral("TServerMethods1 .AS_GetRecords");
const QString kProvider = QStringLiteral("DataSetProvider1");

// Builds the statement a terminal sends. Quotes are doubled so that the barcode stays inside its
// literal. arg() fills both places marked %1, and the other percent signs around the second one
// remain as LIKE wildcards: 123 gives '%123%'.
QString lookupText(const QString &barcode)
{
    QString quoted = barcode;
    quoted.replace(u'\'', QStringLiteral("''"));
    return QStringLiteral(
               "Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '%1' or "
               "obrk2 like '%%1%'")
        .arg(quoted);
}

// The expected answer of each barcode, from the catalogue file itself,
// computed without SQL: the rows whose ubarkod is the barcode or whose obrk2
// holds it, in uid (rowid) order, as the plain lookup statement gives them.
// (The sampled barcodes hold digits only, so LIKE's case rules and
// wildcards do not come in.)
bool expectedRows(const QString &path,
                  const QStringList &barcodes,
                  QHash<QString, Rows> *out,
                  QString *error)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, sqlite3_errmsg(db));
        sqlite3_close(db);
        return false;
    }
    // One catalogue row: row holds the three columns a lookup returns, in the form check()
    // compares, and obrk2 stays as bytes for the search below, empty when the column is NULL.
    struct Product
    {
        QStringList row;
        QByteArray obrk2;
    };
    std::vector<Product> products;
    // Indexes into products. Each key has a list, because several rows may have the same barcode.
    QHash<QByteArray, QList<int>> byBarcode;
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT ubarkod, uad, usonsatfiy, obrk2 FROM urunler ORDER BY rowid", -1,
                       &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        Product p;
        for (int i = 0; i < 3; ++i) {
            // check() writes the same marker for a null in an answer, so NULL and an empty text
            // count as different.
            if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
                p.row.append(QStringLiteral("<null>"));
                continue;
            }
            const QString v =
                QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, i)),
                                  sqlite3_column_bytes(stmt, i));
            // Only the price column goes through Currency, which gives it Currency's own text form
            // for the comparison; text that does not parse stays as it is.
            const auto amount = i == 2 ? protocol::Currency::parse(v) : std::nullopt;
            p.row.append(amount ? amount->toString() : v);
        }
        if (sqlite3_column_type(stmt, 3) != SQLITE_NULL)
            p.obrk2 = QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 3)));
        // Has to come before the push_back: the size is still the index this row is about to get,
        // and the row has not been moved from yet.
        byBarcode[p.row[0].toUtf8()].append(int(products.size()));
        products.push_back(std::move(p));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    for (const QString &b : barcodes) {
        const QByteArray key = b.toUtf8();
        QList<int> hits = byBarcode.value(key);
        // Goes through all products for each barcode, as LIKE with a leading wildcard would. A
        // barcode also counts when it is only part of a longer one: 123 is found in 91234.
        for (int i = 0; i < int(products.size()); ++i)
            if (!products[i].obrk2.isEmpty() && products[i].obrk2.contains(key))
                hits.append(i);
        // A product found both ways is in the list twice. Sorting puts equal indexes side by side
        // for unique() and restores the rowid order: 4, 2, 4 becomes 2, 4.
        std::sort(hits.begin(), hits.end());
        hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
        Rows rows;
        for (int i : hits)
            rows.append(products[i].row);
        out->insert(b, rows);
    }
    return true;
}

// Barcodes to look up: main barcodes, further barcodes (obrk2) and misses.
QStringList sampleBarcodes(const QString &path, QString *error)
{
    sqlite3 *db = nullptr;
    QStringList out;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        *error = QStringLiteral("cannot open %1").arg(path);
        // The empty list that goes back is what exec() takes as a failure.
        sqlite3_close(db);
        return out;
    }
    // Adds the first column of each row, cut at the first blank or comma, so an obrk2 of "123,456"
    // gives only 123.
    const auto take = [&](const char *sql) {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW)
            out.append(
                QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)))
                    .split(QRegularExpression(QStringLiteral("[ ,]")))
                    .first());
        sqlite3_finalize(stmt);
    };
    // The order is random, so each run looks up a different sample: up to 600 main barcodes and up
    // to 150 further ones.
    take("SELECT ubarkod FROM urunler ORDER BY random() LIMIT 600");
    take("SELECT obrk2 FROM urunler WHERE obrk2 IS NOT NULL ORDER BY random() LIMIT 150");
    sqlite3_close(db);
    // Should one of these numbers exist in the catalogue after all, the comparison still holds,
    // because expectedRows() works out the answer for them too.
    for (int i = 0; i < 100; ++i)
        out.append(QStringLiteral("99%1").arg(QRandomGenerator::global()->bounded(1000000000)));
    return out;
}

// A copy of the catalogue with every price one lira higher.
bool makeSwapCopy(const QString &path, const QString &copy, QString *error)
{
    // QFile::copy() does not overwrite, so a copy left by an earlier run has to go first.
    QFile::remove(copy);
    if (!QFile::copy(path, copy)) {
        *error = QStringLiteral("cannot copy %1 to %2").arg(path, copy);
        return false;
    }
    sqlite3 *db = nullptr;
    sqlite3_open(QFile::encodeName(copy).constData(), &db);
    char *message = nullptr;
    // A price of 4.50 becomes 5.50, which is how check() tells the two catalogues apart. Rows
    // without a price keep their NULL and look the same in both.
    const int rc = sqlite3_exec(
        db,
        "UPDATE urunler SET usonsatfiy = printf('%.2f', usonsatfiy + 1) WHERE usonsatfiy "
        "IS NOT NULL",
        nullptr, nullptr, &message);
    if (rc != SQLITE_OK)
        *error = QString::fromUtf8(message ? message : "update failed");
    // The message is allocated by SQLite and has to be freed by it; after a success it is null,
    // which sqlite3_free() accepts.
    sqlite3_free(message);
    sqlite3_close(db);
    return rc == SQLITE_OK;
}

// The rows of the catalogue at path as an import file, every field quoted.
bool writeCsv(const QString &path, const QString &csv, QString *error)
{
    QFile out(csv);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("cannot write %1").arg(csv);
        return false;
    }
    out.write("ubarkod;uad;usonsatfiy;obrk2\n");
    sqlite3 *db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(
        db, "SELECT ubarkod, uad, usonsatfiy, obrk2 FROM urunler ORDER BY uid", -1, &stmt, nullptr);
    while (rc == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        QByteArray line;
        for (int i = 0; i < 4; ++i) {
            if (i)
                line += ';';
            // A NULL leaves nothing at all between its separators, not even quotes: "123";"Tea";;
            // is a row with neither price nor further barcodes.
            if (sqlite3_column_type(stmt, i) == SQLITE_NULL)
                continue;
            QByteArray v(reinterpret_cast<const char *>(sqlite3_column_text(stmt, i)));
            line += '"' + v.replace("\"", "\"\"") + '"';
        }
        out.write(line + '\n');
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    if (rc != SQLITE_OK) {
        *error = QStringLiteral("cannot read %1").arg(path);
        return false;
    }
    return true;
}

// Takes the value at index p times the count, capped at the last one: of ten values, 0.5 gives
// index 5, the sixth smallest, and 0.99 gives index 9, the largest. The vector is a copy, so
// sorting leaves the caller's order alone. No values give 0.
qint64 percentile(std::vector<qint64> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// The log-in message as name=value texts. Terminals, slow readers, expensive clients and the
// wrong-password flood all log in with it; the flood differs only in the password.
QByteArray connectFrame(const QString &user, const QString &password)
{
    protocol::ConnectRequest r;
    r.params = {QStringLiteral("DriverUnit=Data.DBXDataSnap"), QStringLiteral("port=211"),
                QStringLiteral("User_Name=") + user, QStringLiteral("Password=") + password,
                QStringLiteral("Filters=")};
    return protocol::encodeFrame(r.toJson());
}

// The caller chooses the id. Everything but the id and the statement is the same for all calls of
// this tool.
QByteArray callFrame(qint64 id, const QString &sql)
{
    protocol::CallRequest c;
    c.id = id;
    c.method = kMethod;
    c.provider = kProvider;
    c.rowCount = -1;
    c.options = 1;
    c.commandText = sql;
    return protocol::encodeFrame(c.toJson());
}

class Run : public QObject
{
public:
    struct Options
    {
        QString server, catalogue, users, user, password;
        QString statements = QStringLiteral("lookup");
        int queryTimeoutMs = 5000;
        int terminals = 100;
        double seconds = 20;
        double killAt = -1, termAt = -1, swapAt = -1, terminalsAfter = 0;
        double importAt = -1, killImportAt = -1;
        QString serve;  // the --catalogue value the server gets; "" for sqlite:PATH
        double pgEndSessionsAt = -1, pgFreezeAt = -1;
        int floodWrong = 0, floodSilent = 0, slowReaders = 0, expensive = 0;
    };

    explicit Run(const Options &o) : m_o(o) {}

    int exec(QCoreApplication &app)
    {
        QString error;
        m_barcodes = sampleBarcodes(m_o.catalogue, &error);
        if (m_barcodes.isEmpty() || !expectedRows(m_o.catalogue, m_barcodes, &m_expectedA, &error))
            return fail(error);
        if (m_o.swapAt >= 0 || m_o.importAt >= 0 || m_o.killImportAt >= 0) {
            m_swapCopy = m_o.catalogue + QStringLiteral(".swap");
            if (!makeSwapCopy(m_o.catalogue, m_swapCopy, &error) ||
                !expectedRows(m_swapCopy, m_barcodes, &m_expectedB, &error))
                return fail(error);
        }
        if (m_o.importAt >= 0 || m_o.killImportAt >= 0) {
            m_importCsv = m_o.catalogue + QStringLiteral(".import.csv");
            if (!writeCsv(m_swapCopy, m_importCsv, &error))
                return fail(error);
        }
        m_log = QDir::temp().filePath(
            QStringLiteral("etikon-load-fault-%1.log").arg(QCoreApplication::applicationPid()));
        QFile::remove(m_log);
        {
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            m_port = probe.serverPort();
        }
        if (!startServer(&error))
            return fail(error);
        m_clock.start();

        for (int i = 0; i < m_o.floodWrong; ++i)
            openFlood(true);
        for (int i = 0; i < m_o.floodSilent; ++i)
            openFlood(false);
        for (int i = 0; i < m_o.slowReaders; ++i)
            openSlowReader(i);
        for (int i = 0; i < m_o.expensive; ++i)
            openExpensive(i);
        QTimer::singleShot(int(m_o.terminalsAfter * 1000), this, [this] {
            m_terminalsStartMs = m_clock.elapsed();
            for (int i = 0; i < m_o.terminals; ++i)
                openTerminal(i);
        });
        if (m_o.killAt >= 0)
            QTimer::singleShot(int(m_o.killAt * 1000), this, [this] { restart(false); });
        if (m_o.termAt >= 0)
            QTimer::singleShot(int(m_o.termAt * 1000), this, [this] { restart(true); });
        if (m_o.swapAt >= 0)
            QTimer::singleShot(int(m_o.swapAt * 1000), this, [this] {
                m_swapMs = m_clock.elapsed();
                if (::rename(QFile::encodeName(m_swapCopy).constData(),
                             QFile::encodeName(m_o.catalogue).constData()) != 0)
                    std::fprintf(stderr, "cannot rename %s\n", qPrintable(m_swapCopy));
            });
        if (m_o.importAt >= 0)
            QTimer::singleShot(int(m_o.importAt * 1000), this, [this] { startImport(-1); });
        if (m_o.pgEndSessionsAt >= 0)
            for (int i = 0; i < 6; ++i)
                QTimer::singleShot(int(m_o.pgEndSessionsAt * 1000) + i * 500, this,
                                   [this] { endDatabaseSessions(); });
        if (m_o.pgFreezeAt >= 0)
            QTimer::singleShot(int(m_o.pgFreezeAt * 1000), this,
                               [this] { freezeDatabaseSessions(); });
        if (m_o.killImportAt >= 0) {
            const int killAfter[] = {150, 600, 1500};
            for (int i = 0; i < 3; ++i)
                QTimer::singleShot(int(m_o.killImportAt * 1000) + i * 3000, this,
                                   [this, ms = killAfter[i]] { startImport(ms); });
        }
        QTimer sampler;
        connect(&sampler, &QTimer::timeout, this, [this] { sampleMemory(); });
        sampler.start(100);
        QTimer::singleShot(int(m_o.seconds * 1000), &app, [this, &app] {
            m_ending = true;
            app.quit();
        });
        app.exec();
        return report();
    }

private:
    // An import --replace of the swap copy's rows; with killAfterMs >= 0
    // SIGKILLed that long after it starts.
    void startImport(int killAfterMs)
    {
        auto *p = new QProcess(this);
        p->setProgram(m_o.server);
        p->setArguments({QStringLiteral("import"), QStringLiteral("--catalogue"),
                         QStringLiteral("sqlite:") + m_o.catalogue, m_importCsv,
                         QStringLiteral("--replace")});
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const qint64 started = m_clock.elapsed();
        // The server may show the new rows before the import process has exited, so check() allows
        // them from the start of the import.
        if (killAfterMs < 0)
            m_importStartMs = started;
        connect(
            p, &QProcess::finished, this,
            [this, p, started, killAfterMs](int code, QProcess::ExitStatus status) {
                if (killAfterMs < 0) {
                    m_importMs = m_clock.elapsed() - started;
                    m_importExit = status == QProcess::NormalExit ? code : -1;
                    // A completed import counts as the swap, dated at its end; the 2 s during
                    // which old answers are still accepted begin here. A failed import leaves
                    // m_swapMs as it was.
                    if (m_importExit == 0)
                        m_swapMs = m_clock.elapsed();
                    else
                        ++m_wrong;  // the import itself failed: the run fails
                } else {
                    --m_killImportsRunning;
                    if (status == QProcess::NormalExit && code == 0) {
                        // Done before its kill came (a fast machine): the
                        // new catalogue is in place as after a completed
                        // import, and the new answers seen while it ran
                        // were right.
                        ++m_importsNotKilled;
                        // Only the first completed import sets the time. Moving it later would
                        // again permit old answers that are already wrong.
                        if (m_swapMs < 0)
                            m_swapMs = m_clock.elapsed();
                    } else {
                        // Reached by an import that was killed and by one that failed by itself.
                        // Both have to leave the old catalogue in place, so the new answers held
                        // back in m_pendingNew now count as wrong.
                        ++(status == QProcess::NormalExit ? m_importsNotKilled : m_importsKilled);
                        m_wrong += m_pendingNew;
                    }
                    m_pendingNew = 0;
                }
                p->deleteLater();
            });
        p->start();
        if (killAfterMs >= 0)
            ++m_killImportsRunning;
        // The process is the timer's context object, so the timer is dropped when the import ends
        // early and is deleted. The state test covers the time between its end and its deletion.
        if (killAfterMs >= 0)
            QTimer::singleShot(killAfterMs, p, [p] {
                if (p->state() != QProcess::NotRunning)
                    ::kill(pid_t(p->processId()), SIGKILL);
            });
    }

    // The CONNINFO of --serve postgresql:CONNINFO.
    QString conninfo() const { return m_o.serve.mid(int(qstrlen("postgresql:"))); }

    // Runs SQL through psql, at most 5 s; its output, or nullopt.
    std::optional<QString> psql(const QString &sql)
    {
        QProcess p;
        p.start(QStringLiteral("psql"), {conninfo(), QStringLiteral("-qAtc"), sql});
        if (!p.waitForFinished(5000) || p.exitStatus() != QProcess::NormalExit ||
            p.exitCode() != 0) {
            p.kill();
            p.waitForFinished(1000);
            std::fprintf(stderr, "psql failed: %s\n", p.readAllStandardError().constData());
            return std::nullopt;
        }
        return QString::fromUtf8(p.readAllStandardOutput());
    }

    // The process ids of the server's database sessions.
    QList<pid_t> databaseSessions()
    {
        QList<pid_t> pids;
        const auto out = psql(QStringLiteral(
            "select pid from pg_stat_activity where application_name = 'etikon-server'"));
        for (const QString &line : out.value_or(QString()).split(u'\n', Qt::SkipEmptyParts))
            pids.append(pid_t(line.toInt()));
        return pids;
    }

    void endDatabaseSessions()
    {
        const auto out = psql(
            QStringLiteral("select count(pg_terminate_backend(pid)) from pg_stat_activity where "
                           "application_name = 'etikon-server'"));
        if (!out) {
            ++m_wrong;  // the fault was not made: the run fails
            return;
        }
        m_sessionsEnded += out->trimmed().toInt();
        ++m_faults;
    }

    void freezeDatabaseSessions()
    {
        const QList<pid_t> pids = databaseSessions();
        if (pids.isEmpty()) {
            ++m_wrong;
            return;
        }
        for (pid_t pid : pids)
            ::kill(pid, SIGSTOP);
        m_sessionsFrozen = int(pids.size());
        QTimer::singleShot(3000, this, [this, pids] {
            for (pid_t pid : pids)
                ::kill(pid, SIGCONT);
            ++m_faults;
        });
    }

    // The state of one simulated terminal. It outlives its sockets: each reconnect gets a new
    // socket and reader and clears loggedIn and waiting, while id goes on counting. It is shared
    // because the socket's handlers and delayed reconnects hold on to it.
    struct Terminal
    {
        int index = 0;
        QHostAddress from;
        std::unique_ptr<QTcpSocket> socket;
        protocol::FrameReader reader{64 * 1024 * 1024};
        bool loggedIn = false;
        bool waiting = false;
        qint64 id = 0;
        QString barcode;
        qint64 sentMs = 0;
        qint64 loginStartMs = 0;
    };

    // Gives 2, to keep a run that could not be set up apart from the 1 of a run with wrong
    // answers.
    int fail(const QString &why)
    {
        std::fprintf(stderr, "bench_load_fault: %s\n", qPrintable(why));
        return 2;
    }

    bool startServer(QString *error)
    {
        m_process = std::make_unique<QProcess>();
        // The server goes when this tool goes, however it ends.
        m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        const qint64 logStart = QFileInfo(m_log).size();
        m_process->setStandardErrorFile(m_log, QIODevice::Append);
        m_process->setStandardOutputFile(QProcess::nullDevice());
        m_process->start(
            m_o.server,
            {QStringLiteral("serve"), QStringLiteral("--catalogue"),
             m_o.serve.isEmpty() ? QStringLiteral("sqlite:") + m_o.catalogue : m_o.serve,
             QStringLiteral("--users"), m_o.users, QStringLiteral("--listen"),
             QStringLiteral("127.0.0.1:%1").arg(m_port), QStringLiteral("--statements"),
             m_o.statements, QStringLiteral("--query-timeout-ms"),
             QString::number(m_o.queryTimeoutMs)});
        if (!m_process->waitForStarted(10000)) {
            *error = QStringLiteral("cannot start %1").arg(m_o.server);
            return false;
        }
        QDeadlineTimer deadline(15000);
        while (!deadline.hasExpired()) {
            QFile f(m_log);
            if (f.open(QIODevice::ReadOnly)) {
                f.seek(logStart);
                if (f.readAll().contains("listening on"))
                    return true;
            }
            if (m_process->waitForFinished(10)) {
                *error = QStringLiteral("the server exited at start; see %1").arg(m_log);
                return false;
            }
        }
        *error = QStringLiteral("the server did not listen within 15 s");
        return false;
    }

    // A crash (SIGKILL) or a stop (SIGTERM), then a start on the same port.
    void restart(bool term)
    {
        // Runs across the stop and the start. If stopping takes 200 ms and starting 300 ms,
        // m_stopMs is 200 and the down time about 500.
        QElapsedTimer t;
        t.start();
        if (term) {
            m_process->terminate();
            if (!m_process->waitForFinished(10000)) {
                // Marks a server that did not stop within 10 s. It has to differ from 0, which
                // report() reads as no SIGTERM sent during the run.
                m_stopMs = -1;
                m_process->kill();
                m_process->waitForFinished(5000);
            } else {
                m_stopMs = t.elapsed();
                m_stopExitCode = m_process->exitCode();
            }
        } else {
            // The wait matters as much as the kill: the next server listens on the same port, so
            // the old one has to be gone.
            m_process->kill();
            m_process->waitForFinished(5000);
        }
        QString error;
        if (!startServer(&error)) {
            std::fprintf(stderr, "restart failed: %s\n", qPrintable(error));
            ++m_wrong;  // counts as a failure of the run
            return;
        }
        // Only a restart that ended with a listening server counts as a fault survived.
        ++m_faults;
        m_downMs.push_back(t.elapsed());
        m_faultEndMs = m_clock.elapsed();
    }

    // Keeps the largest VmRSS seen. A short peak between two samples is missed, which VmHWM in
    // report() makes up for; VmHWM knows only the last server process, though, while this value
    // also covers those before a restart.
    void sampleMemory()
    {
        if (!m_process || m_process->state() != QProcess::Running)
            return;
        QFile status(QStringLiteral("/proc/%1/status").arg(m_process->processId()));
        if (!status.open(QIODevice::ReadOnly))
            return;
        static const QRegularExpression rss(QStringLiteral("VmRSS:\\s+(\\d+) kB"));
        const auto m = rss.match(QString::fromLatin1(status.readAll()));
        if (m.hasMatch())
            m_peakRssKb = std::max(m_peakRssKb, m.captured(1).toLongLong());
    }

    // Binds before connecting, so the server sees the client under the given loopback address; a
    // null address leaves the choice to the system. The socket belongs to this object until a
    // handler deletes it earlier.
    QTcpSocket *newSocket(const QHostAddress &from)
    {
        auto *s = new QTcpSocket(this);
        if (!from.isNull())
            s->bind(from);
        return s;
    }

    // Keeps one flood connection going: whenever it ends or is refused, another is opened 500 ms
    // later, until the run ends.
    void openFlood(bool wrong)
    {
        if (m_ending)
            return;
        QTcpSocket *s = newSocket({});
        // Numbers the connections across the whole flood, so each one sends a different password:
        // wrong-0, wrong-1 and so on.
        const int n = m_floodCount++;
        connect(s, &QTcpSocket::connected, s, [this, s, wrong, n] {
            if (wrong)
                s->write(connectFrame(m_o.user, QStringLiteral("wrong-%1").arg(n)));
        });
        connect(s, &QTcpSocket::readyRead, s, [s] { s->readAll(); });
        connect(s, &QTcpSocket::disconnected, s, [this, s, wrong] {
            s->deleteLater();
            QTimer::singleShot(500, this, [this, wrong] { openFlood(wrong); });
        });
        // A refused connection, as during a restart, emits this signal but not disconnected, so
        // the retry has to come from here. The state test leaves connections that were established
        // to the disconnected handler, which would otherwise open a second replacement.
        connect(s, &QTcpSocket::errorOccurred, s, [this, s, wrong](QAbstractSocket::SocketError) {
            if (s->state() == QAbstractSocket::UnconnectedState) {
                s->deleteLater();
                QTimer::singleShot(500, this, [this, wrong] { openFlood(wrong); });
            }
        });
        s->connectToHost(QHostAddress::LocalHost, m_port);
    }

    void openSlowReader(int i)
    {
        QTcpSocket *s =
            newSocket(QHostAddress(QStringLiteral("127.2.%1.%2").arg(i / 200).arg(1 + i % 200)));
        // Together with the small kernel buffer set below and the lack of a readyRead handler,
        // this leaves almost no room on the client's side, so the replies back up towards the
        // server.
        s->setReadBufferSize(1);
        connect(s, &QTcpSocket::connected, s, [this, s] {
            s->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
            // The log-in and the three calls go out in one write, without waiting for the log-in
            // to be answered.
            QByteArray out = connectFrame(m_o.user, m_o.password);
            for (int k = 1; k <= 3; ++k)
                out += callFrame(k, QStringLiteral("select * from urunler"));
            s->write(out);
        });
        s->connectToHost(QHostAddress::LocalHost, m_port);
    }

    // Sends one costly statement after the other, each as soon as the last is answered, and opens
    // a new connection 300 ms after losing one. The index i gives each client its own address and
    // its own place in the rotation.
    void openExpensive(int i)
    {
        // The recursion has no end of its own, so that statement finishes only when something
        // stops it. The joins pair every product with every other: 10,000 products make 100
        // million pairs.
        static const QStringList statements = {
            QStringLiteral("with recursive c(x) as (select 1 union all select x + 1 from c) "
                           "select count(*) from c"),
            QStringLiteral("select count(*) from urunler a, urunler b"),
            QStringLiteral("select max(upper(a.uad || b.uad)) from urunler a, urunler b"),
            QStringLiteral("select printf('%.*c', 1000000000, 'x'), printf('%.*c', 1000000000, "
                           "'x')"),
        };
        auto *s = newSocket(QHostAddress(QStringLiteral("127.3.0.%1").arg(1 + i)));
        // The reader, the send time and the counter are shared pointers because the handlers use
        // them long after this function has returned; they go when the socket and its handlers go.
        auto reader = std::make_shared<protocol::FrameReader>(64 * 1024 * 1024);
        auto sent = std::make_shared<qint64>(0);
        auto next = std::make_shared<int>(i);
        const auto send = [this, s, sent, next] {
            *sent = m_clock.elapsed();
            s->write(callFrame(++*next, statements[*next % statements.size()]));
        };
        connect(s, &QTcpSocket::connected, s,
                [this, s] { s->write(connectFrame(m_o.user, m_o.password)); });
        connect(s, &QTcpSocket::readyRead, s, [this, s, reader, sent, send] {
            reader->append(s->readAll());
            QJsonObject m;
            QString why;
            while (reader->next(&m, &why) == protocol::FrameReader::Status::Frame) {
                const QString type = protocol::messageType(m);
                // The reply to the log-in answers no statement, so it starts the loop without
                // being timed.
                if (type == QLatin1String("connected")) {
                    send();
                    continue;
                }
                // The next statement goes out only after this point, so *sent still belongs to the
                // one just answered.
                m_expensiveMs.push_back(m_clock.elapsed() - *sent);
                if (type == QLatin1String("error"))
                    ++m_expensiveCodes[m.value(QStringLiteral("code")).toString()];
                if (!m_ending)
                    send();
            }
        });
        connect(s, &QTcpSocket::disconnected, s, [this, i, s] {
            s->deleteLater();
            if (!m_ending)
                QTimer::singleShot(300, this, [this, i] { openExpensive(i); });
        });
        s->connectToHost(QHostAddress::LocalHost, m_port);
    }

    void openTerminal(int i)
    {
        auto t = std::make_shared<Terminal>();
        t->index = i;
        t->from = QHostAddress(QStringLiteral("127.1.%1.%2").arg(i / 250).arg(1 + i % 250));
        m_terminals.push_back(t);
        connectTerminal(t);
    }

    // Makes the first connection as well as every later one, so all state that belongs to a single
    // connection is reset here.
    void connectTerminal(const std::shared_ptr<Terminal> &t)
    {
        if (m_ending)
            return;
        t->socket.reset(new QTcpSocket);
        // Bytes of an unfinished frame from the lost connection would otherwise be joined to the
        // start of the new stream.
        t->reader = protocol::FrameReader(64 * 1024 * 1024);
        t->loggedIn = false;
        t->waiting = false;
        t->socket->bind(t->from);
        QTcpSocket *s = t->socket.get();
        // The log-in time counts from here, so it includes connecting and any time the server lets
        // the connection wait.
        t->loginStartMs = m_clock.elapsed();
        connect(s, &QTcpSocket::connected, this,
                [this, t] { t->socket->write(connectFrame(m_o.user, m_o.password)); });
        connect(s, &QTcpSocket::readyRead, this, [this, t] { onTerminalData(t); });
        connect(s, &QTcpSocket::disconnected, this, [this, t] { onTerminalLost(t); });
        // Handles attempts that never connected, since those emit no disconnected signal. A
        // connection closed by the server is left to the disconnected handler.
        connect(s, &QTcpSocket::errorOccurred, this, [this, t](QAbstractSocket::SocketError e) {
            if (e != QAbstractSocket::RemoteHostClosedError &&
                t->socket->state() == QAbstractSocket::UnconnectedState)
                onTerminalLost(t);
        });
        s->connectToHost(QHostAddress::LocalHost, m_port);
    }

    void onTerminalLost(const std::shared_ptr<Terminal> &t)
    {
        // More than one signal can report the same loss. The first call takes the socket away, and
        // a later one returns here, so a loss is counted once and leads to one reconnect.
        if (!t->socket)
            return;
        if (t->waiting)
            ++m_lost;  // the fault took the reply; the terminal asks again
        t->waiting = false;
        // This runs inside a signal of that very socket, so it must not be destroyed now;
        // deleteLater() waits until control is back in the event loop.
        t->socket.release()->deleteLater();
        // Waits 100 to 299 ms at random, so the terminals do not all return in the same instant
        // after a fault.
        if (!m_ending)
            QTimer::singleShot(100 + QRandomGenerator::global()->bounded(200), this,
                               [this, t] { connectTerminal(t); });
    }

    // Called after a log-in and after each answer, so a terminal has one lookup under way at a
    // time: 100 terminals never have more than 100 open, and a slower server gets fewer requests.
    void sendLookup(const std::shared_ptr<Terminal> &t)
    {
        if (m_ending)
            return;
        t->barcode = m_barcodes[QRandomGenerator::global()->bounded(int(m_barcodes.size()))];
        t->id++;
        t->sentMs = m_clock.elapsed();
        t->waiting = true;
        t->socket->write(callFrame(t->id, lookupText(t->barcode)));
    }

    // One read may bring several frames or only part of one, so the bytes go through the
    // terminal's reader and the loop takes out whatever is complete.
    void onTerminalData(const std::shared_ptr<Terminal> &t)
    {
        t->reader.append(t->socket->readAll());
        QJsonObject m;
        QString why;
        while (t->reader.next(&m, &why) == protocol::FrameReader::Status::Frame) {
            const QString type = protocol::messageType(m);
            // Until "connected" arrives any other message counts as a refusal. The terminal then
            // sends nothing more on this connection and tries again when it ends.
            if (!t->loggedIn) {
                if (type == QLatin1String("connected")) {
                    t->loggedIn = true;
                    const qint64 took = m_clock.elapsed() - t->loginStartMs;
                    m_loginMs.push_back(took);
                    // Reconnects do not count, only the first log-in of each terminal. When the
                    // last one is in, the storm time is fixed; if one never gets in, it stays at
                    // -1 and the run fails.
                    if (!m_loggedInOnce.contains(t->index)) {
                        m_loggedInOnce.insert(t->index);
                        if (int(m_loggedInOnce.size()) == m_o.terminals)
                            m_allLoggedInMs = m_clock.elapsed() - m_terminalsStartMs;
                    }
                    sendLookup(t);
                } else {
                    ++m_loginRefused;
                }
                continue;
            }
            // Drops a message that arrives when no lookup is open, so it cannot be taken for the
            // answer to the next one.
            if (!t->waiting)
                continue;
            t->waiting = false;
            const qint64 latency = m_clock.elapsed() - t->sentMs;
            if (type == QLatin1String("error")) {
                // Error replies are counted by code. They enter neither the checked lookups nor
                // the latencies and do not make an answer wrong.
                ++m_errors[m.value(QStringLiteral("code")).toString()];
            } else {
                check(t, m, latency);
            }
            sendLookup(t);
        }
    }

    // Compares the rows, order included, with both catalogues. Before a change only the old answer
    // is right, around it either one, and for lookups sent more than 2 s after it only the new
    // one. With a swap at 5000 ms, a lookup sent at 6900 may bring either, one sent at 7100 has to
    // bring the new rows.
    void check(const std::shared_ptr<Terminal> &t, const QJsonObject &m, qint64 latency)
    {
        Rows rows;
        for (const QJsonValue &row : m.value(QStringLiteral("rows")).toArray()) {
            QStringList values;
            for (const QJsonValue &v : row.toArray())
                values.append(v.isNull() ? QStringLiteral("<null>") : v.toString());
            rows.append(values);
        }
        ++m_checked;
        m_latencyMs.push_back(latency);
        const bool a = rows == m_expectedA.value(t->barcode);
        // Without the isEmpty() test a run with one catalogue would find no entry here and take an
        // empty answer as a match. Misses and products without a price are the same in both
        // catalogues and pass at any time.
        const bool b = !m_expectedB.isEmpty() && rows == m_expectedB.value(t->barcode);
        const bool afterSwap = m_swapMs >= 0 && t->sentMs > m_swapMs + 2000;
        // A killed import never changes the answers; a running one may.
        const bool newAllowed = m_swapMs >= 0 || m_importStartMs >= 0;
        if (afterSwap ? b : (a || (newAllowed && b))) {
            if (rows.isEmpty())
                ++m_misses;
            return;
        }
        // While an import that is to be killed runs, a new answer is right
        // only if that import ends before its kill: judged when it ends.
        if (b && m_killImportsRunning > 0) {
            ++m_pendingNew;
            return;
        }
        ++m_wrong;
        // Prints the first few cases only; the total appears in the report.
        if (m_wrong <= 5)
            std::fprintf(stderr, "wrong answer for %s: %d rows\n", qPrintable(t->barcode),
                         int(rows.size()));
    }

    int report()
    {
        int waiting = 0;
        for (const auto &t : m_terminals)
            waiting += t->waiting ? 1 : 0;
        QFile status(QStringLiteral("/proc/%1/status").arg(m_process->processId()));
        qint64 hwm = -1;
        if (status.open(QIODevice::ReadOnly)) {
            static const QRegularExpression re(QStringLiteral("VmHWM:\\s+(\\d+) kB"));
            const auto mm = re.match(QString::fromLatin1(status.readAll()));
            if (mm.hasMatch())
                hwm = mm.captured(1).toLongLong();
        }
        QElapsedTimer stop;
        stop.start();
        m_process->terminate();
        const bool stopped = m_process->waitForFinished(10000);
        const qint64 finalStopMs = stopped ? stop.elapsed() : -1;
        if (!stopped)
            m_process->kill();
        m_process->waitForFinished(5000);

        const auto line = [](const char *key, const QString &value) {
            std::printf("%s: %s\n", key, qPrintable(value));
        };
        line("terminals", QString::number(m_o.terminals));
        line("seconds", QString::number(m_o.seconds));
        line("statements", m_o.statements);
        line("lookups checked", QString::number(m_checked));
        line("lookups that found nothing (misses, checked too)", QString::number(m_misses));
        line("wrong answers", QString::number(m_wrong));
        line("replies lost to faults (asked again)", QString::number(m_lost));
        QStringList errors;
        for (auto it = m_errors.cbegin(); it != m_errors.cend(); ++it)
            errors.append(QStringLiteral("%1 %2").arg(it.key()).arg(it.value()));
        line("error replies to lookups",
             errors.isEmpty() ? QStringLiteral("none") : errors.join(QStringLiteral(", ")));
        line("lookup latency p50/p99/max ms",
             QStringLiteral("%1 / %2 / %3")
                 .arg(percentile(m_latencyMs, 0.5))
                 .arg(percentile(m_latencyMs, 0.99))
                 .arg(m_latencyMs.empty()
                          ? 0
                          : *std::max_element(m_latencyMs.begin(), m_latencyMs.end())));
        line("all terminals logged in after ms",
             m_allLoggedInMs >= 0 ? QString::number(m_allLoggedInMs) : QStringLiteral("never"));
        line("log-in time p50/max ms",
             QStringLiteral("%1 / %2")
                 .arg(percentile(m_loginMs, 0.5))
                 .arg(m_loginMs.empty() ? 0
                                        : *std::max_element(m_loginMs.begin(), m_loginMs.end())));
        line("terminal log-ins refused", QString::number(m_loginRefused));
        line("faults survived", QString::number(m_faults));
        if (m_o.pgEndSessionsAt >= 0)
            line("database sessions ended", QString::number(m_sessionsEnded));
        if (m_o.pgFreezeAt >= 0)
            line("database sessions frozen for 3 s", QString::number(m_sessionsFrozen));
        QStringList downs;
        for (qint64 d : m_downMs)
            downs.append(QString::number(d));
        line("server down ms per fault", downs.isEmpty() ? QStringLiteral("-") : downs.join(u' '));
        if (m_stopMs != 0)
            line("SIGTERM stop ms (mid-run)", QString::number(m_stopMs));
        line("SIGTERM stop ms (end)", QString::number(finalStopMs));
        if (!m_expensiveMs.empty()) {
            line("expensive statements answered", QString::number(m_expensiveMs.size()));
            line("expensive statement duration max ms",
                 QString::number(*std::max_element(m_expensiveMs.begin(), m_expensiveMs.end())));
            QStringList codes;
            for (auto it = m_expensiveCodes.cbegin(); it != m_expensiveCodes.cend(); ++it)
                codes.append(QStringLiteral("%1 %2").arg(it.key()).arg(it.value()));
            line("expensive statement replies", codes.join(QStringLiteral(", ")));
        }
        if (m_o.importAt >= 0) {
            line("import --replace exit code", QString::number(m_importExit));
            line("import --replace ms", QString::number(m_importMs));
        }
        if (m_o.killImportAt >= 0)
            line("imports killed with SIGKILL (of 3; finished before the kill)",
                 QStringLiteral("%1 (%2)").arg(m_importsKilled).arg(m_importsNotKilled));
        line("server peak RSS MB (sampled / VmHWM)",
             QStringLiteral("%1 / %2").arg(m_peakRssKb / 1024).arg(hwm / 1024));
        line("server log", m_log);
        const bool ok =
            m_wrong == 0 && waiting <= m_o.terminals && m_checked > 0 && m_allLoggedInMs >= 0;
        line("result", ok ? QStringLiteral("ok") : QStringLiteral("FAILED"));
        if (!m_swapCopy.isEmpty())
            QFile::remove(m_swapCopy);
        if (!m_importCsv.isEmpty())
            QFile::remove(m_importCsv);
        return ok ? 0 : 1;
    }

    Options m_o;
    QStringList m_barcodes;
    QHash<QString, Rows> m_expectedA, m_expectedB;
    QString m_swapCopy, m_log, m_importCsv;
    qint64 m_importStartMs = -1, m_importMs = -1;
    int m_importExit = -1, m_importsKilled = 0, m_importsNotKilled = 0;
    quint16 m_port = 0;
    std::unique_ptr<QProcess> m_process;
    QElapsedTimer m_clock;
    bool m_ending = false;
    std::vector<std::shared_ptr<Terminal>> m_terminals;
    QSet<int> m_loggedInOnce;
    int m_floodCount = 0;
    int m_killImportsRunning = 0;
    qint64 m_pendingNew = 0;  // new answers while such an import ran
    qint64 m_terminalsStartMs = 0, m_allLoggedInMs = -1, m_swapMs = -1, m_faultEndMs = -1;
    qint64 m_stopMs = 0;
    int m_stopExitCode = 0;
    qint64 m_checked = 0, m_wrong = 0, m_lost = 0, m_misses = 0, m_loginRefused = 0;
    int m_faults = 0;
    int m_sessionsEnded = 0, m_sessionsFrozen = 0;
    qint64 m_peakRssKb = 0;
    std::vector<qint64> m_latencyMs, m_loginMs, m_downMs, m_expensiveMs;
    QHash<QString, int> m_errors, m_expensiveCodes;
};

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    const auto value = [&](const char *name) {
        p.addOption(QCommandLineOption(QLatin1String(name), QString(), QStringLiteral("VALUE")));
    };
    for (const char *name : {"server",         "catalogue",       "users",
                             "user",           "password-file",   "terminals",
                             "seconds",        "statements",      "query-timeout-ms",
                             "kill-at",        "term-at",         "swap-at",
                             "flood-wrong",    "flood-silent",    "slow-readers",
                             "expensive",      "terminals-after", "import-at",
                             "kill-import-at", "serve",           "pg-end-sessions-at",
                             "pg-freeze-at"})
        value(name);
    p.process(app);
    Run::Options o;
    o.server = p.value(QStringLiteral("server"));
    o.catalogue = p.value(QStringLiteral("catalogue"));
    o.users = p.value(QStringLiteral("users"));
    o.user = p.value(QStringLiteral("user"));
    QFile pw(p.value(QStringLiteral("password-file")));
    if (o.server.isEmpty() || o.catalogue.isEmpty() || o.users.isEmpty() || o.user.isEmpty() ||
        !pw.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr,
                     "usage: bench_load_fault --server BINARY --catalogue PATH --users "
                     "FILE --user NAME --password-file FILE [...]\n");
        return 2;
    }
    o.password = QString::fromUtf8(pw.readLine()).trimmed();
    const auto number = [&](const char *name, double fallback) {
        return p.isSet(QLatin1String(name)) ? p.value(QLatin1String(name)).toDouble() : fallback;
    };
    if (p.isSet(QStringLiteral("statements")))
        o.statements = p.value(QStringLiteral("statements"));
    o.queryTimeoutMs = int(number("query-timeout-ms", 5000));
    o.terminals = int(number("terminals", 100));
    o.seconds = std::min(number("seconds", 20), 600.0);
    o.killAt = number("kill-at", -1);
    o.termAt = number("term-at", -1);
    o.swapAt = number("swap-at", -1);
    o.terminalsAfter = number("terminals-after", 0);
    o.importAt = number("import-at", -1);
    o.killImportAt = number("kill-import-at", -1);
    o.floodWrong = int(number("flood-wrong", 0));
    o.floodSilent = int(number("flood-silent", 0));
    o.slowReaders = int(number("slow-readers", 0));
    o.expensive = int(number("expensive", 0));
    o.serve = p.value(QStringLiteral("serve"));
    o.pgEndSessionsAt = number("pg-end-sessions-at", -1);
    o.pgFreezeAt = number("pg-freeze-at", -1);
    const bool postgres = o.serve.startsWith(QLatin1String("postgresql:"));
    if ((!o.serve.isEmpty() && !postgres) ||
        (!postgres && (o.pgEndSessionsAt >= 0 || o.pgFreezeAt >= 0)) ||
        (postgres && (o.swapAt >= 0 || o.importAt >= 0 || o.killImportAt >= 0))) {
        std::fprintf(stderr,
                     "bench_load_fault: --serve takes postgresql:CONNINFO; the --pg- faults need "
                     "it, and the swap and imports work on the SQLite file only\n");
        return 2;
    }
    Run run(o);
    return run.exec(app);
}
