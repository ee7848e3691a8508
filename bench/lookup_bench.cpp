// The checker's lookup measured three ways on one catalogue, side by side:
//   (a) the engine alone running the lookup's SQL: in-process SQLite with the
//       rewrite the server does, or libpq straight to PostgreSQL with the
//       statement the server runs (and the plain statement, for the gain);
//   (b) the same lookups end to end: the client stack as the window and
//       etikon-lookup use it (one connection, the dataset closed and opened
//       again for every scan) against a real etikon-server on loopback;
//   (c) 1 and 32 concurrent clients against the server, beside the engine's
//       own throughput at the same concurrency.
// Barcodes come in three kinds: hits on the main barcode, hits only in a
// further barcode (obrk2), and misses. With --differential N it also looks
// up N random and adversarial barcodes through the server and compares the
// rows with the plain statement run in process (SQLite) or through libpq
// (PostgreSQL).
//
//   bench_lookup --sqlite PATH [--postgresql CONNINFO] [--label TEXT]
//                [--summary FILE] [--differential N] [--seconds S]
//
// PATH is always the SQLite demo catalogue: the barcodes are picked from it
// (the PostgreSQL demo of the same size holds the same products). Prints
// Markdown; the summary file gets "key value" lines for docs/performance.md.
// Beside them, the floor of a scan (see Floor) and end to end against it.
// Every loop is bounded in count and in time, and only loopback is used.

#include "BenchSupport.h"
#include "ClientConfig.h"
#include "ClientDataSet.h"
#include "Currency.h"
#include "DSProviderConnection.h"
#include "LookupCommand.h"
#include "RemoteError.h"
#include "SQLConnection.h"
#include "TestServer.h"
#include "catalogue/postgres/PgSchema.h"
#include "catalogue/sqlite/SqliteRewrite.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLocale>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using etikon::bench::ean13;
using etikon::bench::openSummary;
using etikon::bench::percentile;
using etikon::bench::summary;

namespace {

using Clock = std::chrono::steady_clock;

// The values index kKindNames, kKindKeys and the arrays of Series that sequential() returns.
// KindCount must stay last, and a new kind needs an entry in both name tables at the same
// position.
enum Kind { MainHit, SecondHit, Miss, KindCount };
const char *const kKindNames[] = {"hit on the main barcode", "hit on a further barcode only",
                                  "miss"};
const char *const kKindKeys[] = {"main", "second", "miss"};

// A barcode together with the outcome expected of it. sequential() takes zero rows for a Miss and
// at least one row for the other kinds as the right answer.
struct Lookup
{
    QString barcode;
    Kind kind;
};

// Fractional milliseconds on the steady clock, so a change of the system time during a run can't
// bend a latency or a time bound.
double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A NULL column gives a null pointer and zero bytes, which becomes an empty string. Callers that
// must tell NULL from empty text check the column type first, as plainRows() does.
QString columnText(sqlite3_stmt *s, int i)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(s, i)),
                             sqlite3_column_bytes(s, i));
}

// Barcodes straight from the catalogue file, count of each kind, shuffled.
std::vector<Lookup> pickLookups(sqlite3 *db, int perKind, quint32 seed)
{
    // Each round adds up to three lookups: one per kind when the random uid finds a row. An empty
    // table leaves rows at 0 and the result empty. The same seed on the same catalogue gives the
    // same list.
    std::vector<Lookup> out;
    QRandomGenerator rng(seed);
    sqlite3_int64 rows = 0;
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db, "select max(uid) from urunler", -1, &s, nullptr);
    if (sqlite3_step(s) == SQLITE_ROW)
        rows = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    // Both statements are prepared once and reset before each new uid is bound. The main one wants
    // an exact uid, so a gap in the numbering skips that hit. The second takes a row at or after
    // the uid, because not every row has an obrk2; it finds nothing when no such row is left.
    sqlite3_stmt *mainHit = nullptr;
    sqlite3_stmt *second = nullptr;
    sqlite3_prepare_v2(db, "select ubarkod from urunler where uid = ?", -1, &mainHit, nullptr);
    sqlite3_prepare_v2(db, "select obrk2 from urunler where obrk2 is not null and uid >= ? limit 1",
                       -1, &second, nullptr);
    for (int i = 0; i < perKind && rows > 0; ++i) {
        sqlite3_reset(mainHit);
        // bounded(rows) gives 0 to rows - 1, so adding 1 covers the uids 1 to rows. With a largest
        // uid of 1000 the draw is 0 to 999 and the uid 1 to 1000.
        sqlite3_bind_int64(mainHit, 1, 1 + sqlite3_int64(rng.bounded(quint64(rows))));
        if (sqlite3_step(mainHit) == SQLITE_ROW)
            out.push_back({columnText(mainHit, 0), MainHit});
        sqlite3_reset(second);
        sqlite3_bind_int64(second, 1, 1 + sqlite3_int64(rng.bounded(quint64(rows))));
        if (sqlite3_step(second) == SQLITE_ROW) {
            // obrk2 can hold several barcodes parted by commas or blanks, and one of them is
            // picked at random. "111, 222" splits into "111" and "222", the comma and blank
            // together counting as one separator.
            const QStringList further = columnText(second, 0).split(
                QRegularExpression(QStringLiteral("[ ,]+")), Qt::SkipEmptyParts);
            out.push_back({further.value(int(rng.bounded(quint32(further.size())))), SecondHit});
        }
        // 2 is not a prefix the demo catalogue uses: a miss.
        out.push_back({ean13(200000000000ULL + rng.bounded(99999999ULL)), Miss});
    }
    sqlite3_finalize(mainHit);
    sqlite3_finalize(second);
    // The shuffle mixes the kinds, so a run cut short by its count or time bound still measures
    // all of them instead of a block of one.
    std::shuffle(out.begin(), out.end(), std::mt19937(seed));
    return out;
}

// ---- the engines, each one connection used by one thread ----

// Runs one lookup and returns its row count, or -1 on an error.
class Engine
{
public:
    // Engines are held as unique_ptr<Engine>, so the destructor has to be virtual for the derived
    // class to close its connection.
    virtual ~Engine() = default;
    virtual int lookUp(const QString &barcode) = 0;
    // Work a lookup needs first that a measurement may leave out of its time.
    virtual void beforeLookup() {}
};

// With rewrite on, a lookup first goes to the LookupRewriter and falls back to the plain statement
// when that hands back nothing. With rewrite off there is no rewriter and the plain statement
// always runs.
class SqliteEngine final : public Engine
{
public:
    SqliteEngine(const QString &path, bool rewrite)
    {
        // NOMUTEX drops SQLite's lock on the connection, which is allowed only while no two
        // threads use it at once. concurrent() keeps to this by making an engine inside each
        // thread.
        sqlite3_open_v2(path.toUtf8().constData(), &m_db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rewrite)
            m_rewriter = std::make_unique<etikon::server::LookupRewriter>(m_db);
    }
    ~SqliteEngine() override
    {
        // The rewriter was built on m_db, so it goes before the connection is closed. Left to the
        // member's own destruction it would outlive the close, since members are destroyed after
        // this body.
        m_rewriter.reset();
        sqlite3_close_v2(m_db);
    }
    // False when the engine was made without a rewriter as well as when the rewriter can't serve
    // this catalogue. main() stops the SQLite run in that case.
    bool rewriteAvailable() { return m_rewriter && m_rewriter->available(); }

    int lookUp(const QString &barcode) override
    {
        const QByteArray sql = etikon::remote::lookupCommandText(barcode).toUtf8();
        sqlite3_stmt *stmt = m_rewriter ? m_rewriter->prepare(sql) : nullptr;
        // Remembers where the statement came from, because the two sources give it back
        // differently: a rewritten one goes to LookupRewriter::done(), a plain one is finalized
        // here. Mixing them up would break the rewriter's hold on its statements.
        const bool rewritten = stmt != nullptr;
        if (!rewritten &&
            sqlite3_prepare_v2(m_db, sql.constData(), int(sql.size()), &stmt, nullptr) != SQLITE_OK)
            return -1;
        int rows = 0;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            // The values are read as the server reads them.
            for (int i = 0; i < 3; ++i)
                m_sink += sqlite3_column_bytes(stmt, i) + (sqlite3_column_text(stmt, i) ? 1 : 0);
            ++rows;
        }
        if (rewritten)
            etikon::server::LookupRewriter::done(stmt);
        else
            sqlite3_finalize(stmt);
        // The loop ends on any code other than SQLITE_ROW. Only SQLITE_DONE means the result is
        // complete; an error after some rows returns -1 and not a partial count.
        return rc == SQLITE_DONE ? rows : -1;
    }

private:
    sqlite3 *m_db = nullptr;
    std::unique_ptr<etikon::server::LookupRewriter> m_rewriter;
    qint64 m_sink = 0;
};

// PostgreSQL's own lookup: the statement the server runs for the terminal's
// text (through the search index when the catalogue has it: prepared once,
// generic plan), straight through libpq, one round trip per lookup; or,
// with plain, the terminal's text as it stands.
class PostgresEngine final : public Engine
{
public:
    PostgresEngine(const QString &conninfo, bool plain = false)
        : m_conn(PQconnectdb(conninfo.toUtf8().constData())), m_plain(plain)
    {
        if (!ok() || plain)
            return;
        // The server's lookup session: a generic plan, no parallel workers
        // (a plan made with them comes with a Gather of its own).
        PQclear(PQexec(m_conn, "SET plan_cache_mode = force_generic_plan"));
        PQclear(PQexec(m_conn, "SET max_parallel_workers_per_gather = 0"));
        PGresult *check = PQexec(m_conn, etikon::server::pgSearchIndexCheckSql().constData());
        // The layout the server would use: the lexeme index ("g"), or an
        // earlier catalogue's gram table ("t", "p").
        const QByteArray layout = PQresultStatus(check) == PGRES_TUPLES_OK && PQntuples(check) == 1
                                      ? QByteArray(PQgetvalue(check, 0, 0))
                                      : QByteArray();
        PQclear(check);
        m_lexeme = layout == "g";
        m_indexed = m_lexeme || layout == "t" || layout == "p";
        for (const bool escape : {false, true}) {
            PGresult *r = PQprepare(m_conn, escape ? "l1" : "l0",
                                    (m_lexeme ? etikon::server::pgLexemeLookupSql(escape)
                                              : etikon::server::pgLookupSql(m_indexed, escape))
                                        .constData(),
                                    m_lexeme    ? 3
                                    : m_indexed ? 4
                                                : 2,
                                    nullptr);
            PQclear(r);
        }
    }
    ~PostgresEngine() override { PQfinish(m_conn); }
    bool ok() const { return PQstatus(m_conn) == CONNECTION_OK; }
    bool indexed() const { return m_indexed; }
    QString error() const { return QString::fromUtf8(PQerrorMessage(m_conn)); }

    int lookUp(const QString &barcode) override
    {
        const QByteArray sql = etikon::remote::lookupCommandText(barcode).toUtf8();
        PGresult *r = nullptr;
        const auto command = etikon::server::parseLookupCommand(sql);
        if (m_plain || !command) {
            r = PQexec(m_conn, sql.constData());
        } else {
            QByteArray lower;
            QByteArray upper;
            const bool indexed = m_indexed && etikon::server::pgGramRange(*command, &lower, &upper);
            const QByteArray query =
                m_lexeme ? etikon::server::pgLexemeQuery(lower, upper) : QByteArray();
            const char *values[] = {command->barcode.constData(), command->pattern.constData(),
                                    m_lexeme ? query.constData() : lower.constData(),
                                    upper.constData()};
            if (indexed)
                r = PQexecPrepared(m_conn, command->escape ? "l1" : "l0", m_lexeme ? 3 : 4, values,
                                   nullptr, nullptr, 0);
            else
                r = PQexecParams(m_conn,
                                 etikon::server::pgLookupSql(false, command->escape).constData(), 2,
                                 nullptr, values, nullptr, nullptr, 0);
        }
        int rows = -1;
        if (PQresultStatus(r) == PGRES_TUPLES_OK) {
            rows = PQntuples(r);
            for (int i = 0; i < rows; ++i)
                for (int k = 0; k < PQnfields(r); ++k)
                    m_sink += PQgetlength(r, i, k);
        }
        PQclear(r);
        return rows;
    }

private:
    PGconn *m_conn;
    bool m_plain = false;
    bool m_indexed = false;
    bool m_lexeme = false;
    qint64 m_sink = 0;
};

// The client stack as the window drives it: one connection, and for every
// scan the dataset closed (the reset request) and opened on the new text.
class ClientEngine final : public Engine
{
public:
    explicit ClientEngine(const etikon::remote::ClientConfig &config)
        : m_connection(config), m_provider(&m_connection)
    {
        m_cds.setRemoteServer(&m_provider);
        m_cds.setProviderName(QStringLiteral("DataSetProvider1"));
    }
    // The reset request the window sends when it closes the dataset.
    void beforeLookup() override
    {
        // A failure to close isn't counted here. The lookup that follows closes again and reports
        // its own errors, so a broken connection still shows up in the results.
        try {
            m_cds.close();
        } catch (const etikon::remote::RemoteError &) {
        }
    }
    int lookUp(const QString &barcode) override
    {
        // close() comes first because the dataset is reused: the new text is set while it is
        // closed and takes effect with open(). After beforeLookup() the dataset is already closed
        // at this point, which is how sequential() keeps the reset out of the timed part.
        try {
            m_cds.close();
            m_cds.setCommandText(etikon::remote::lookupCommandText(barcode));
            m_cds.open();
            int rows = 0;
            for (m_cds.first(); !m_cds.eof(); m_cds.next()) {
                m_sink += m_cds.asString(0).size() + m_cds.asString(1).size();
                ++rows;
            }
            return rows;
        } catch (const etikon::remote::RemoteError &e) {
            // Just the first three failures of each engine are printed, for counts 0, 1 and 2, so
            // a server that is down doesn't flood stderr during a long run. Every failure still
            // returns -1.
            if (m_errors++ < 3)
                std::fprintf(stderr, "lookup failed: %s\n", e.what());
            return -1;
        }
    }

private:
    // The order of these three members matters. The provider holds a pointer to the connection and
    // the dataset one to the provider, and members are destroyed in reverse, so each user goes
    // before what it points to.
    etikon::remote::SQLConnection m_connection;
    etikon::remote::DSProviderConnection m_provider;
    etikon::remote::ClientDataSet m_cds;
    qint64 m_sink = 0;
    int m_errors = 0;
};

// ---- measurements ----

struct Series
{
    // Holds the time of every measured lookup, failed and wrong ones included, so ms.size() is the
    // number tried and errors is a part of it.
    std::vector<double> ms;
    int errors = 0;
};

// Runs lookups one after another, at most maxCount of them and stopping
// after maxSeconds; latencies per kind.
std::array<Series, KindCount> sequential(Engine &engine,
                                         const std::vector<Lookup> &lookups,
                                         size_t maxCount,
                                         double maxSeconds,
                                         bool untimedPreparation = false)
{
    std::array<Series, KindCount> out;
    // The clock starts before the warm-up, so a slow first connection uses up part of maxSeconds.
    // The warm-up's times and results are dropped.
    const auto start = Clock::now();
    // One warm-up lookup of each kind opens files and connections.
    for (size_t i = 0; i < std::min<size_t>(3, lookups.size()); ++i)
        engine.lookUp(lookups[i].barcode);
    for (size_t i = 0; i < lookups.size() && i < maxCount; ++i) {
        // The time is checked between lookups, never during one, so a slow last lookup can carry
        // the run past the bound.
        if (msSince(start) > maxSeconds * 1000)
            break;
        if (untimedPreparation)
            engine.beforeLookup();
        const auto t = Clock::now();
        const int rows = engine.lookUp(lookups[i].barcode);
        const double ms = msSince(t);
        Series &s = out[lookups[i].kind];
        s.ms.push_back(ms);
        // An error is a failed lookup or a row count that doesn't fit the kind. A hit with 0 rows
        // gives true != false and counts; a miss with 0 rows gives true != true and doesn't; a
        // miss with 2 rows gives false != true and counts.
        if (rows < 0 || (rows == 0) != (lookups[i].kind == Miss))
            ++s.errors;
    }
    return out;
}

// Totals over all threads of one concurrent() run. count and perSecond include failed lookups, so
// a rate means little without a look at errors.
struct Throughput
{
    double perSecond = 0;
    double p50 = 0;
    double p99 = 0;
    qint64 count = 0;
    int errors = 0;
};

// `threads` threads, each with an engine of its own made in that thread, run
// lookups for `seconds` (at most maxPerThread each).
Throughput concurrent(const std::function<std::unique_ptr<Engine>()> &make,
                      const std::vector<Lookup> &lookups,
                      int threads,
                      double seconds,
                      qint64 maxPerThread)
{
    // The mutex guards only the merge into `all`. While measuring, each thread writes to its own
    // vector, so the threads don't wait for each other's bookkeeping.
    std::mutex mutex;
    std::vector<double> all;
    std::atomic<int> errors{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    Clock::time_point start;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::unique_ptr<Engine> engine = make();
            engine->lookUp(lookups[size_t(t) % lookups.size()].barcode);  // connect, warm up
            std::vector<double> mine;
            // A thread reports ready after its engine is connected and warm, then spins until the
            // start signal. This keeps connection set-up out of the measured time and lets all
            // threads begin together.
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            // Each thread starts at another place in the list and walks on from there, wrapping
            // round. With 9000 lookups thread 0 starts at 0, thread 1 at 7919 and thread 2 at
            // 15838 % 9000 = 6838, so they don't all ask for the same barcode at once.
            size_t i = size_t(t) * 7919;
            for (qint64 n = 0; n < maxPerThread; ++n, ++i) {
                if (msSince(start) > seconds * 1000)
                    break;
                const Lookup &l = lookups[i % lookups.size()];
                const auto s = Clock::now();
                // Counts only lookups that failed. Whether the number of rows fits the kind is
                // checked in sequential(), not here.
                if (engine->lookUp(l.barcode) < 0)
                    ++errors;
                mine.push_back(msSince(s));
            }
            // The connection is closed before the lock is taken, so a slow disconnect doesn't hold
            // up the other threads' merge.
            engine.reset();
            std::lock_guard lock(mutex);
            all.insert(all.end(), mine.begin(), mine.end());
        });
    }
    while (ready.load() < threads)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // start is a plain variable that all threads read. It must be written before go is set: the
    // atomic store and load then make the value visible to them without a data race.
    start = Clock::now();
    go.store(true);
    for (std::thread &t : pool)
        t.join();
    // Taken after the last join, so it covers lookups that ran past the bound and the closing of
    // the engines. The rate divides by this and not by `seconds`: 80000 lookups in 8 s give 10000
    // per second.
    const double elapsed = msSince(start) / 1000;
    Throughput r;
    r.count = qint64(all.size());
    r.perSecond = double(all.size()) / elapsed;
    r.p50 = percentile(all, 0.5);
    r.p99 = percentile(all, 0.99);
    r.errors = errors.load();
    return r;
}

// ---- the differential check ----

// Random and adversarial barcodes: whole barcodes of both kinds, substrings
// of them, digit strings, strings full of quotes, wildcards, blanks and
// non-ASCII letters, case variants.
QStringList differentialBarcodes(const std::vector<Lookup> &seeds, int count, quint32 seed)
{
    QRandomGenerator rng(seed);
    // Picks from this string take one UTF-16 unit. The emoji is made of two, so half of it can
    // turn up alone in a barcode, as one more odd input.
    const QString special =
        QStringLiteral("0123456789 ,'%_\\\"aAbBxXşŞİıçÇğĞüÜ🙂-*^():");
    // Distinct barcodes: a repeated one (the empty one, say, which matches
    // every further barcode) would only cost time.
    QStringList out;
    QSet<QString> seen;
    // Repeats use up attempts, so the bound of 20 per wanted barcode ends the loop even if the
    // cases stop giving new ones. The list can then be shorter than count.
    for (int attempt = 0; out.size() < count && attempt < 20 * count; ++attempt) {
        const QString base = seeds[rng.bounded(quint32(seeds.size()))].barcode;
        QString b;
        switch (rng.bounded(6)) {
            case 0:
                b = base;
                break;
            case 1: {  // a substring of 7..13 characters: few rows
                const int len = 7 + int(rng.bounded(7));
                // The start is drawn so that the piece fits. A base of 13 with len 7 allows starts
                // 0 to 6, and with len 13 only 0. qMax keeps the bound at 1 or more for a base
                // shorter than len, where mid() returns what there is.
                b = base.mid(rng.bounded(quint32(qMax<qsizetype>(1, base.size() - len + 1))), len);
                break;
            }
            case 2:
                // 5 to 13 random digits, which need not occur in the catalogue at all.
                for (int k = 0, n = 5 + int(rng.bounded(9)); k < n; ++k)
                    b += QChar(u'0' + rng.bounded(10));
                break;
            case 3:
                // 0 to 8 units, so the empty barcode can come up here.
                for (int k = 0, n = int(rng.bounded(9)); k < n; ++k)
                    b += special.mid(rng.bounded(quint32(special.size())), 1);
                break;
            case 4:  // a barcode with something odd around it
                // Takes characters 2 to 9 of the base, so the middle can still match while the
                // ends don't. From 8690123456789 the middle is 90123456, with one special unit on
                // each side.
                b = special.mid(rng.bounded(quint32(special.size())), 1) + base.mid(2, 8) +
                    special.mid(rng.bounded(quint32(special.size())), 1);
                break;
            default:  // under three characters: scanned as it stands
                b = QStringLiteral("x") + base.mid(rng.bounded(10), int(rng.bounded(2)));
                break;
        }
        // About one barcode in ten changes case, to upper or lower with equal odds. This comes
        // before the check for repeats, since a string of digits stays the same and would
        // otherwise be listed twice.
        if (rng.bounded(10) == 0)
            b = rng.bounded(2) ? b.toUpper() : b.toLower();
        if (!seen.contains(b)) {
            seen.insert(b);
            out.append(b);
        }
    }
    return out;
}

// Rows as the server sends them: usonsatfiy as exact currency text.
QList<QStringList> plainRows(sqlite3 *db, const QString &sql, bool *ok)
{
    QList<QStringList> rows;
    const QByteArray text = sql.toUtf8();
    sqlite3_stmt *s = nullptr;
    *ok = sqlite3_prepare_v2(db, text.constData(), int(text.size()), &s, nullptr) == SQLITE_OK;
    // An error while stepping leaves a code other than SQLITE_DONE here and turns *ok false. The
    // rows read so far are still returned, so the caller must look at *ok first.
    int rc = SQLITE_DONE;
    while (*ok && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        QStringList row;
        for (int i = 0; i < 3; ++i) {
            // NULL gets a marker of its own, so a missing price and an empty one don't compare
            // equal. servedRows() writes the same marker for the price, and the two spellings must
            // stay the same.
            if (sqlite3_column_type(s, i) == SQLITE_NULL) {
                row.append(QStringLiteral("<null>"));
                continue;
            }
            const QString v = columnText(s, i);
            // The price goes through Currency so that both sides are written by the same formatter
            // and only a difference in value shows. Text that doesn't parse is kept as it is and
            // then shows up as a difference.
            const auto amount = i == 2 ? etikon::protocol::Currency::parse(v) : std::nullopt;
            row.append(amount ? amount->toString() : v);
        }
        rows.append(row);
    }
    *ok = *ok && rc == SQLITE_DONE;
    sqlite3_finalize(s);
    return rows;
}

// The same from PostgreSQL, the plain statement as it stands, in the order
// PostgreSQL reads the heap (no parallel workers nor synchronized scans,
// whose order varies from run to run).
QList<QStringList> plainRowsPg(PGconn *conn, const QString &sql, bool *ok)
{
    // The rows come out in the same form as from plainRows(), so differential() can compare either
    // with servedRows(). The session settings that fix the order are made by the caller on this
    // connection.
    QList<QStringList> rows;
    PGresult *r = PQexec(conn, sql.toUtf8().constData());
    *ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    for (int i = 0; *ok && i < PQntuples(r); ++i) {
        QStringList row;
        for (int k = 0; k < 3; ++k) {
            if (PQgetisnull(r, i, k)) {
                row.append(QStringLiteral("<null>"));
                continue;
            }
            const QString v = QString::fromUtf8(PQgetvalue(r, i, k), PQgetlength(r, i, k));
            const auto amount = k == 2 ? etikon::protocol::Currency::parse(v) : std::nullopt;
            row.append(amount ? amount->toString() : v);
        }
        rows.append(row);
    }
    PQclear(r);
    return rows;
}

// Runs the same SQL through the client stack and the server. A RemoteError sets *ok to false,
// which differential() reads as a refusal or a failure depending on how many rows the plain
// statement gave.
QList<QStringList> servedRows(etikon::remote::ClientDataSet &cds, const QString &sql, bool *ok)
{
    QList<QStringList> rows;
    try {
        cds.close();
        cds.setCommandText(sql);
        cds.open();
        for (cds.first(); !cds.eof(); cds.next())
            rows.append({cds.asString(0), cds.asString(1),
                         cds.isNull(2) ? QStringLiteral("<null>") : cds.asCurrency(2).toString()});
        *ok = true;
    } catch (const etikon::remote::RemoteError &e) {
        std::fprintf(stderr, "differential: %s\n", e.what());
        *ok = false;
    }
    return rows;
}

// One object shared by all threads of differential(), changed only under its mutex. checked counts
// every compared barcode, including those that end up in differing or overLimit.
struct DifferentialOutcome
{
    int checked = 0;
    int differing = 0;
    // Refused by the client: the plain statement's rows are more than a
    // checker takes in one reply (SQLConnection::kMaxReplyRows), so there is
    // nothing to compare (the empty barcode, "0": most of the catalogue).
    int overLimit = 0;
    // Worked out here from the parsed command, by the test that fits the backend. It isn't
    // reported by the server.
    int indexed = 0;
    qint64 rows = 0;
    double seconds = 0;
    QStringList examples;
};

DifferentialOutcome differential(const QString &path,
                                 const QString &pgConninfo,
                                 const etikon::remote::ClientConfig &config,
                                 const QStringList &barcodes,
                                 double maxSeconds)
{
    DifferentialOutcome out;
    std::mutex mutex;
    // fetch-and-add hands each index to exactly one thread, so no barcode is checked twice and
    // fast threads take over work from slow ones.
    std::atomic<size_t> next{0};
    const auto start = Clock::now();
    // hardware_concurrency() may return 0 when the number is unknown, so at least two threads run.
    const int threads = int(qMax(2u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            sqlite3 *db = nullptr;
            PGconn *pg = nullptr;
            // An empty conninfo selects SQLite. Exactly one of db and pg is opened, and the tests
            // on pg further down choose the matching functions.
            if (pgConninfo.isEmpty()) {
                sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
            } else {
                pg = PQconnectdb(pgConninfo.toUtf8().constData());
                // The rows are compared as ordered lists, so the same rows in another order would
                // count as a difference. These settings hold for the session and make the plain
                // scan's order repeatable.
                PQclear(PQexec(pg,
                               "SET synchronize_seqscans = off; "
                               "SET max_parallel_workers_per_gather = 0"));
            }
            etikon::remote::SQLConnection connection(config);
            etikon::remote::DSProviderConnection provider(&connection);
            etikon::remote::ClientDataSet cds;
            cds.setRemoteServer(&provider);
            for (size_t i = next++; i < size_t(barcodes.size()); i = next++) {
                // The index already drawn is given up when time runs out, so checked can end below
                // the number of barcodes.
                if (msSince(start) > maxSeconds * 1000)
                    break;
                const QString sql = etikon::remote::lookupCommandText(barcodes[qsizetype(i)]);
                bool plainOk = false;
                bool servedOk = false;
                // Both queries run before the lock is taken. Under it they would run one at a time
                // and the threads would gain nothing.
                const auto plain =
                    pg ? plainRowsPg(pg, sql, &plainOk) : plainRows(db, sql, &plainOk);
                const auto served = servedRows(cds, sql, &servedOk);
                const auto parsed = etikon::server::parseLookupCommand(sql.toUtf8());
                std::lock_guard lock(mutex);
                ++out.checked;
                out.rows += plain.size();
                QByteArray lower;
                QByteArray upper;
                if (parsed && (pg ? etikon::server::pgGramRange(*parsed, &lower, &upper)
                                  : etikon::server::isIndexServable(*parsed)))
                    ++out.indexed;
                // A refusal is accepted only if the plain statement worked and gave more rows than
                // the client takes. A failure with fewer rows falls through to the next branch and
                // counts as a difference.
                if (plainOk && !servedOk &&
                    plain.size() > etikon::remote::SQLConnection::kMaxReplyRows) {
                    ++out.overLimit;
                } else if (!plainOk || !servedOk || plain != served) {
                    ++out.differing;
                    // Keeps the first five examples, with -1 in place of a row count for a side
                    // that failed.
                    if (out.examples.size() < 5)
                        out.examples.append(QStringLiteral("`%1`: plain %2 rows, served %3")
                                                .arg(barcodes[qsizetype(i)])
                                                .arg(plainOk ? plain.size() : -1)
                                                .arg(servedOk ? served.size() : -1));
                }
            }
            // One of the two is null in each thread, and both calls do nothing with a null
            // pointer.
            sqlite3_close(db);
            PQfinish(pg);
        });
    }
    for (std::thread &t : pool)
        t.join();
    out.seconds = msSince(start) / 1000;
    return out;
}

// ---- output ----

QString f3(double v)
{
    // Three decimals below 10 and one from there on, so short and long times both stay readable:
    // 0.1234 becomes 0.123 and 12.34 becomes 12.3.
    return QString::number(v, 'f', v < 10 ? 3 : 1);
}

}  // namespace

// The floor of a scan: what no server can do without. The in-process point
// lookup of the main barcode (SQLite, prepared once), and the round trip of a
// request-sized message over TCP on loopback to a thread that answers with a
// reply-sized one (both with TCP_NODELAY, one write and one read each way).
// Medians in ms; 0 when a part could not be measured.
struct Floor
{
    double pointMs = 0;
    double roundTripMs = 0;
};

double pointLookupMs(const QString &path, const std::vector<Lookup> &lookups, double seconds)
{
    sqlite3 *db = nullptr;
    std::vector<double> ms;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT ubarkod, uad, usonsatfiy FROM urunler WHERE ubarkod = ?",
                               -1, &s, nullptr) == SQLITE_OK) {
            const auto end =
                std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            for (size_t i = 0; i < 6000 && std::chrono::steady_clock::now() < end; ++i) {
                const QByteArray barcode = lookups[i % lookups.size()].barcode.toUtf8();
                const auto t0 = std::chrono::steady_clock::now();
                sqlite3_bind_text(s, 1, barcode.constData(), int(barcode.size()), SQLITE_STATIC);
                while (sqlite3_step(s) == SQLITE_ROW) {
                }
                sqlite3_reset(s);
                ms.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count());
            }
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return ms.empty() ? 0 : percentile(ms, 0.5);
}

double loopbackRoundTripMs(double seconds)
{
    constexpr size_t kRequestBytes = 200;  // about a lookup's call frame
    constexpr size_t kReplyBytes = 250;    // about a one-row result frame
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (listener >= 0)
            ::close(listener);
        return 0;
    }
    const auto readAll = [](int fd, char *buffer, size_t n) {
        for (size_t got = 0; got < n;) {
            const ssize_t r = ::read(fd, buffer + got, n - got);
            if (r <= 0)
                return false;
            got += size_t(r);
        }
        return true;
    };
    std::thread answerer([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char request[kRequestBytes];
        const std::vector<char> reply(kReplyBytes, 'r');
        while (readAll(fd, request, kRequestBytes) &&
               ::write(fd, reply.data(), kReplyBytes) == ssize_t(kReplyBytes)) {
        }
        ::close(fd);
    });
    std::vector<double> ms;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::vector<char> request(kRequestBytes, 'q');
        char reply[kReplyBytes];
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (int i = 0; i < 6000 && std::chrono::steady_clock::now() < end; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            if (::write(fd, request.data(), kRequestBytes) != ssize_t(kRequestBytes) ||
                !readAll(fd, reply, kReplyBytes))
                break;
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count());
        }
    }
    if (fd >= 0)
        ::close(fd);
    else
        ::shutdown(listener, SHUT_RDWR);
    answerer.join();
    ::close(listener);
    return ms.size() < 100 ? 0 : percentile(ms, 0.5);
}

int main(int argc, char *argv[])
{
    // As the server does: no global allocation statistics, whose mutex every
    // connection's allocations would share.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption sqliteOpt(QStringLiteral("sqlite"),
                                       QStringLiteral("the SQLite demo catalogue"),
                                       QStringLiteral("PATH"));
    const QCommandLineOption pgOpt(QStringLiteral("postgresql"),
                                   QStringLiteral("measure PostgreSQL at this CONNINFO"),
                                   QStringLiteral("CONNINFO"));
    const QCommandLineOption labelOpt(QStringLiteral("label"), QStringLiteral("summary key prefix"),
                                      QStringLiteral("TEXT"), QStringLiteral("run"));
    const QCommandLineOption summaryOpt(QStringLiteral("summary"),
                                        QStringLiteral("append key value lines here"),
                                        QStringLiteral("FILE"));
    const QCommandLineOption diffOpt(QStringLiteral("differential"),
                                     QStringLiteral("barcodes to compare"), QStringLiteral("N"),
                                     QStringLiteral("0"));
    const QCommandLineOption secondsOpt(QStringLiteral("seconds"),
                                        QStringLiteral("time bound of each measurement"),
                                        QStringLiteral("S"), QStringLiteral("8"));
    parser.addOptions({sqliteOpt, pgOpt, labelOpt, summaryOpt, diffOpt, secondsOpt});
    parser.process(app);
    const QString path = parser.value(sqliteOpt);
    const QString conninfo = parser.value(pgOpt);
    const bool postgres = parser.isSet(pgOpt);
    const QString label = parser.value(labelOpt);
    const double seconds = parser.value(secondsOpt).toDouble();
    if (path.isEmpty() || seconds <= 0) {
        std::fprintf(stderr, "usage: bench_lookup --sqlite PATH [--postgresql CONNINFO] ...\n");
        return 2;
    }
    if (parser.isSet(summaryOpt))
        openSummary(parser.value(summaryOpt));

    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(path));
        return 2;
    }
    qint64 products = 0;
    {
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(db, "select count(*) from urunler", -1, &s, nullptr);
        if (sqlite3_step(s) == SQLITE_ROW)
            products = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    const std::vector<Lookup> lookups = pickLookups(db, 3000, 20240101);
    sqlite3_close(db);

    const QString backend = postgres ? QStringLiteral("PostgreSQL") : QStringLiteral("SQLite");
    std::printf("### %s, %s products\n\n", qPrintable(backend),
                qPrintable(QLocale(QLocale::English).toString(products)));

    // The engine alone.
    std::function<std::unique_ptr<Engine>()> makeEngine;
    if (postgres) {
        makeEngine = [&] { return std::make_unique<PostgresEngine>(conninfo); };
        PostgresEngine probe(conninfo);
        if (!probe.ok()) {
            std::fprintf(stderr, "cannot connect to PostgreSQL: %s\n", qPrintable(probe.error()));
            return 2;
        }
        if (!probe.indexed())
            std::fprintf(stderr, "the PostgreSQL catalogue has no usable search index\n");
    } else {
        makeEngine = [&] { return std::make_unique<SqliteEngine>(path, true); };
        SqliteEngine probe(path, true);
        if (!probe.rewriteAvailable()) {
            std::fprintf(stderr, "%s has no usable search index\n", qPrintable(path));
            return 2;
        }
    }
    auto engine = makeEngine();
    if (postgres)  // one untimed pass: the database server's cache as the later passes find it
        sequential(*engine, lookups, 6000, seconds);
    const auto engineSeries = sequential(*engine, lookups, 6000, seconds);
    engine.reset();
    std::array<Series, KindCount> plainSeries;
    if (!postgres) {
        SqliteEngine plain(path, false);
        plainSeries = sequential(plain, lookups, 600, seconds * 2);
    } else {
        PostgresEngine plain(conninfo, true);
        plainSeries = sequential(plain, lookups, 600, seconds * 2);
    }

    // The server, and the client stack against it.
    etikon::test::TestServer server;
    QString error;
    const QString catalogue =
        postgres ? QStringLiteral("postgresql:") + conninfo : QStringLiteral("sqlite:") + path;
    if (!server.start(catalogue, {QStringLiteral("--query-threads"), QStringLiteral("4")},
                      &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    etikon::remote::ClientConfig config =
        etikon::remote::ClientConfig::load(server.writeClientIni(server.dir()));
    config.replyTimeoutMs = 60000;
    std::array<Series, KindCount> clientSeries;
    std::array<Series, KindCount> callSeries;
    {
        ClientEngine client(config);
        clientSeries = sequential(client, lookups, 6000, seconds);
        callSeries = sequential(client, lookups, 6000, seconds, true);
    }

    const QString engineName = postgres
                                   ? QStringLiteral("libpq → PostgreSQL, the server's statement")
                                   : QStringLiteral("in-process SQLite, indexed (rewrite)");
    std::printf(
        "One client, lookups one after another; milliseconds, median / 99th "
        "percentile.\n\n");
    std::printf(
        "| lookup | (a) engine alone: %s | plain statement in process | (b) end to end "
        "| b/a, medians | the lookup call alone | lookups (a / b) | wrong results "
        "|\n|---|---:|---:|---:|---:|---:|---:|---:|\n",
        qPrintable(engineName));
    std::vector<double> allA;
    std::vector<double> allB;
    std::vector<double> allCall;
    int wrong = 0;
    for (int k = 0; k < KindCount; ++k) {
        const Series &a = engineSeries[k];
        const Series &b = clientSeries[k];
        const Series &p = plainSeries[k];
        const Series &c = callSeries[k];
        allA.insert(allA.end(), a.ms.begin(), a.ms.end());
        allB.insert(allB.end(), b.ms.begin(), b.ms.end());
        allCall.insert(allCall.end(), c.ms.begin(), c.ms.end());
        const int kindWrong = a.errors + b.errors + p.errors + c.errors;
        wrong += kindWrong;
        const double ratio = percentile(b.ms, 0.5) / qMax(1e-9, percentile(a.ms, 0.5));
        const QString plainText = QStringLiteral("%1 / %2 (%3 lookups)")
                                      .arg(f3(percentile(p.ms, 0.5)), f3(percentile(p.ms, 0.99)))
                                      .arg(p.ms.size());
        std::printf("| %s | %s / %s | %s | %s / %s | %.2f | %s / %s | %zu / %zu | %d |\n",
                    kKindNames[k], qPrintable(f3(percentile(a.ms, 0.5))),
                    qPrintable(f3(percentile(a.ms, 0.99))), qPrintable(plainText),
                    qPrintable(f3(percentile(b.ms, 0.5))), qPrintable(f3(percentile(b.ms, 0.99))),
                    ratio, qPrintable(f3(percentile(c.ms, 0.5))),
                    qPrintable(f3(percentile(c.ms, 0.99))), a.ms.size(), b.ms.size(), kindWrong);
        summary(QStringLiteral("%1.a.%2.p50").arg(label, kKindKeys[k]), percentile(a.ms, 0.5));
        summary(QStringLiteral("%1.a.%2.p99").arg(label, kKindKeys[k]), percentile(a.ms, 0.99));
        summary(QStringLiteral("%1.b.%2.p50").arg(label, kKindKeys[k]), percentile(b.ms, 0.5));
        summary(QStringLiteral("%1.b.%2.p99").arg(label, kKindKeys[k]), percentile(b.ms, 0.99));
        summary(QStringLiteral("%1.plain.%2.p50").arg(label, kKindKeys[k]), percentile(p.ms, 0.5));
        summary(QStringLiteral("%1.plain.%2.p99").arg(label, kKindKeys[k]), percentile(p.ms, 0.99));
    }
    const double ratioAll = percentile(allB, 0.5) / qMax(1e-9, percentile(allA, 0.5));
    std::printf("| all | %s / %s | | %s / %s | %.2f | %s / %s | %zu / %zu | %d |\n\n",
                qPrintable(f3(percentile(allA, 0.5))), qPrintable(f3(percentile(allA, 0.99))),
                qPrintable(f3(percentile(allB, 0.5))), qPrintable(f3(percentile(allB, 0.99))),
                ratioAll, qPrintable(f3(percentile(allCall, 0.5))),
                qPrintable(f3(percentile(allCall, 0.99))), allA.size(), allB.size(), wrong);
    summary(label + QStringLiteral(".a.all.p50"), percentile(allA, 0.5));
    summary(label + QStringLiteral(".a.all.p99"), percentile(allA, 0.99));
    summary(label + QStringLiteral(".b.all.p50"), percentile(allB, 0.5));
    summary(label + QStringLiteral(".b.all.p99"), percentile(allB, 0.99));
    summary(label + QStringLiteral(".call.all.p50"), percentile(allCall, 0.5));
    summary(label + QStringLiteral(".ratio.all"), ratioAll);
    summary(label + QStringLiteral(".wrong"), wrong);

    // The floor: the point lookup and two loopback round trips (the dataset's
    // reset and the lookup, were each answered apart), and end to end against it.
    Floor floor;
    floor.pointMs = pointLookupMs(path, lookups, seconds);
    floor.roundTripMs = loopbackRoundTripMs(seconds);
    const double floorMs = floor.pointMs + 2 * floor.roundTripMs;
    if (floor.pointMs > 0 && floor.roundTripMs > 0) {
        std::printf(
            "Floor: the point lookup of the main barcode in process (SQLite) %s ms and "
            "two loopback round trips of %s ms each, %s ms in all; end to end / floor, "
            "medians: %.2f.\n\n",
            qPrintable(f3(floor.pointMs)), qPrintable(f3(floor.roundTripMs)),
            qPrintable(f3(floorMs)), percentile(allB, 0.5) / floorMs);
        summary(label + QStringLiteral(".floor.point"), floor.pointMs);
        summary(label + QStringLiteral(".floor.roundtrip"), floor.roundTripMs);
        summary(label + QStringLiteral(".floor.ms"), floorMs);
        summary(label + QStringLiteral(".floor.ratio"), percentile(allB, 0.5) / floorMs);
    }

    // Concurrency.
    std::printf("Concurrent clients, %g s each, kinds mixed (ms; lookups per second).\n\n",
                seconds);
    std::printf(
        "| clients | (c) server: lookups/s | median | p99 | engine alone, same "
        "concurrency: lookups/s | median | p99 | server / engine throughput | errors "
        "|\n|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const int n : {1, 32}) {
        const Throughput s = concurrent([&] { return std::make_unique<ClientEngine>(config); },
                                        lookups, n, seconds, 200000);
        const Throughput e = concurrent(makeEngine, lookups, n, seconds, 200000);
        const double share = s.perSecond / qMax(1e-9, e.perSecond);
        std::printf("| %d | %.0f | %s | %s | %.0f | %s | %s | %.2f | %d |\n", n, s.perSecond,
                    qPrintable(f3(s.p50)), qPrintable(f3(s.p99)), e.perSecond,
                    qPrintable(f3(e.p50)), qPrintable(f3(e.p99)), share, s.errors + e.errors);
        const QString key = QStringLiteral("%1.c%2").arg(label).arg(n);
        summary(key + QStringLiteral(".server.rate"), s.perSecond);
        summary(key + QStringLiteral(".server.p50"), s.p50);
        summary(key + QStringLiteral(".server.p99"), s.p99);
        summary(key + QStringLiteral(".engine.rate"), e.perSecond);
        summary(key + QStringLiteral(".share"), share);
    }
    std::printf("\n");

    const int diffCount = parser.value(diffOpt).toInt();
    if (diffCount > 0) {
        const QStringList barcodes = differentialBarcodes(lookups, diffCount, 777);
        const DifferentialOutcome d =
            differential(path, postgres ? conninfo : QString(), config, barcodes, 3600);
        std::printf(
            "Differential check: %d of %d barcodes looked up through the server and with "
            "the plain statement in process (%d of them served from the indexes, %lld "
            "rows in all, %.0f s): **%d differ**; %d not compared (the plain statement's "
            "rows are more than the %lld a checker takes in one reply, and the client "
            "refused the reply).\n\n",
            d.checked, int(barcodes.size()), d.indexed, static_cast<long long>(d.rows), d.seconds,
            d.differing, d.overLimit,
            static_cast<long long>(etikon::remote::SQLConnection::kMaxReplyRows));
        for (const QString &e : d.examples)
            std::printf("- %s\n", qPrintable(e));
        summary(label + QStringLiteral(".diff.checked"), d.checked);
        summary(label + QStringLiteral(".diff.differing"), d.differing);
        summary(label + QStringLiteral(".diff.overlimit"), d.overLimit);
        summary(label + QStringLiteral(".diff.indexed"), d.indexed);
    }
    server.stop();
    return 0;
}
