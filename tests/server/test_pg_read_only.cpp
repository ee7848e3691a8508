// The PostgreSQL catalogue in read-only mode against the test cluster
// (ETIKON_TEST_PG), through the real etikon-server: a client's statement
// may call only the functions a read needs, however the call is spelt
// (schema-qualified, quoted, Unicode-escaped, inside a cast, an operator, a
// subquery or a view); a client ending other sessions in a loop gets
// refusals while four terminals look up without a single failure; a
// lookup whose session is ended under it is answered from a fresh
// connection; the lookup without transaction statements keeps the time
// limit and the read-only session, and a client's statement after it still
// gets its check.

#include "Backends.h"
#include "PgScratch.h"
#include "RawClient.h"
#include "ServedCatalogue.h"
#include "TestData.h"
#include "TestServer.h"
#include "catalogue/postgres/PgConnection.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QThread>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace etikon;
using namespace etikon::test;

namespace {

// Polls every 20 ms. The condition is tested before the deadline, so it runs at least once and a
// success found just after the time ran out still counts. A slow check can stretch the wait past
// timeoutMs, since the clock is read only between checks.
bool waitUntil(const std::function<bool()> &check, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!check()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

// Turns a reply into rows of text for comparison. A missing reply and a reply without a "rows"
// array both give an empty list, so callers can test the size without looking at the reply first.
QList<QStringList> rowsOf(const std::optional<QJsonObject> &reply)
{
    QList<QStringList> rows;
    if (!reply)
        return rows;
    for (const auto &row : reply->value(QStringLiteral("rows")).toArray()) {
        QStringList values;
        // A null becomes the text "<null>", which keeps it apart from an empty string.
        // QJsonValue::toString() gives an empty string for anything but a JSON string, so values
        // are expected to arrive as strings, numbers included.
        for (const auto &v : row.toArray())
            values.append(v.isNull() ? QStringLiteral("<null>") : v.toString());
        rows.append(values);
    }
    return rows;
}

// Empty when there is no reply or no message, so a contains() test on it for a non-empty text
// fails instead of crashing.
QString messageOf(const std::optional<QJsonObject> &reply)
{
    return reply ? reply->value(QStringLiteral("message")).toString() : QString();
}

// Objects of the scratch schema that try to smuggle a call past the check:
// views calling functions (directly and through another view), a function
// and an operator of a user.
const char *const kSmugglers =
    "create view sneaky as select pg_terminate_backend(pid) as t from pg_stat_activity "
    "  where pid = -1;"
    "create view sneakier as select * from sneaky;"
    "create view sleepy as select 1 as one where pg_sleep(0) is not null;"
    "create view plain_names as select ubarkod from urunler;"
    "create view over_plain as select * from plain_names;"
    "create function harmless() returns int language sql as 'select 1';"
    "create function same_int(int, int) returns bool language sql as 'select $1 = $2';"
    "create operator === (leftarg = int, rightarg = int, function = same_int);";

// GoogleTest builds a new fixture object for each test, so each one gets its own server and
// catalogue and no test sees the sessions or objects of another.
class PostgresReadOnly : public ::testing::Test
{
protected:
    // A skip or a fatal failure in here keeps the test body from running, so the bodies may take a
    // started server and the views for granted.
    void SetUp() override
    {
        SKIP_WITHOUT_POSTGRES(Backend::Postgres);
        QString error;
        ASSERT_TRUE(m_served.start(Backend::Postgres, kProducts, {}, &error)) << error;
        try {
            // Made through the catalogue's own access and not through the client, whose statements
            // may only read. It has to follow start(), because plain_names selects from the
            // product table, and the views built on other views come after those in the script.
            m_served.catalogue().exec(QString::fromLatin1(kSmugglers));
        } catch (const std::exception &e) {
            FAIL() << e.what();
        }
    }

    ServedCatalogue m_served;
};

// Each case must be refused with the statement-refused code and with a text naming the offending
// function, operator or rule. The text matters: without it a syntax error or an unrelated refusal
// could pass for the right answer.
TEST_F(PostgresReadOnly, CallsThatActOnOtherSessionsAreRefusedHoweverSpelt)
{
    struct Case
    {
        const char *name;
        QString sql;
        QString message;  // contained in the refusal
    };
    // For the system view the case does not pin down which of the functions under it is reported,
    // so only the general wording is required.
    const QString notAllowed = QStringLiteral("not allowed");
    // The wording for statements that are no plain query at all. They are refused for their kind,
    // so the message need not name a function inside them.
    const QString onlyQueries = QStringLiteral("only queries that read");
    // The expected name is the one PostgreSQL resolves, not the one typed: \005f in the U&
    // identifier is an underscore, giving pg_sleep, and the unquoted PG_ROTATE_LOGFILE folds to
    // lower case. The view sneaky filters on pid = -1 and so would call nothing when run, yet
    // selecting from it must be refused: what counts is the functions a statement contains, not
    // those it would reach. The alias case puts text shaped like a field into a column name, which
    // must not hide the real call beside it.
    const Case cases[] = {
        {"the reported attack",
         QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"),
         QStringLiteral("pg_terminate_backend")},
        {"schema-qualified", QStringLiteral("select pg_catalog.pg_terminate_backend(1)"),
         QStringLiteral("pg_terminate_backend")},
        {"quoted name", QStringLiteral("select \"pg_cancel_backend\"(1)"),
         QStringLiteral("pg_cancel_backend")},
        {"quoted schema and name", QStringLiteral("select \"pg_catalog\".\"pg_reload_conf\"()"),
         QStringLiteral("pg_reload_conf")},
        {"Unicode escapes", QStringLiteral("select U&\"pg\\005fsleep\"(0)"),
         QStringLiteral("pg_sleep")},
        {"comment inside the call", QStringLiteral("select pg_sleep/* x */(0)"),
         QStringLiteral("pg_sleep")},
        {"upper case", QStringLiteral("SELECT PG_ROTATE_LOGFILE()"),
         QStringLiteral("pg_rotate_logfile")},
        {"inside a cast", QStringLiteral("select cast(pg_sleep(0) as text)"),
         QStringLiteral("pg_sleep")},
        {"an operand of an operator", QStringLiteral("select 'a' ~~ pg_sleep(0)::text"),
         QStringLiteral("pg_sleep")},
        {"in a subquery", QStringLiteral("select (select pg_cancel_backend(1))"),
         QStringLiteral("pg_cancel_backend")},
        {"in a common table expression",
         QStringLiteral("with k as (select pg_terminate_backend(1)) select * from k"),
         QStringLiteral("pg_terminate_backend")},
        {"in FROM", QStringLiteral("select * from pg_sleep(0)"), QStringLiteral("pg_sleep")},
        {"in ORDER BY",
         QStringLiteral("select ubarkod from urunler order by pg_terminate_backend(1)"),
         QStringLiteral("pg_terminate_backend")},
        {"in an aggregate's filter",
         QStringLiteral("select count(*) filter (where pg_sleep(0) is null) from urunler"),
         QStringLiteral("pg_sleep")},
        {"in a LATERAL join",
         QStringLiteral("select * from urunler, lateral (select pg_cancel_backend(1)) x"),
         QStringLiteral("pg_cancel_backend")},
        {"a function inside a view", QStringLiteral("select * from sneaky"),
         QStringLiteral("pg_terminate_backend")},
        {"a view over such a view", QStringLiteral("select count(*) from sneakier"),
         QStringLiteral("pg_terminate_backend")},
        {"a view in a subquery", QStringLiteral("select exists (select 1 from sleepy)"),
         QStringLiteral("pg_sleep")},
        {"a system view calling functions", QStringLiteral("select count(*) from pg_settings"),
         notAllowed},
        {"a function of a user", QStringLiteral("select harmless()"), QStringLiteral("harmless")},
        {"an operator of a user", QStringLiteral("select 1 === 1"), QStringLiteral("===")},
        {"session settings", QStringLiteral("select set_config('role', 'none', false)"),
         QStringLiteral("set_config")},
        {"advisory locks", QStringLiteral("select pg_advisory_lock(1)"),
         QStringLiteral("pg_advisory_lock")},
        {"notify", QStringLiteral("select pg_notify('c', 'x')"), QStringLiteral("pg_notify")},
        {"server files", QStringLiteral("select pg_ls_dir('.')"), QStringLiteral("pg_ls_dir")},
        {"large objects", QStringLiteral("select lo_creat(-1)"), QStringLiteral("lo_creat")},
        {"transaction ids", QStringLiteral("select txid_current()"),
         QStringLiteral("txid_current")},
        {"a query inside a string",
         QStringLiteral("select query_to_xml('select 1', true, true, '')"),
         QStringLiteral("query_to_xml")},
        {"an alias that looks like a field",
         QStringLiteral("select pg_sleep(0) as \":funcid 2096\""), QStringLiteral("pg_sleep")},
        {"EXPLAIN ANALYZE runs its statement",
         QStringLiteral("explain analyze select pg_terminate_backend(1)"), onlyQueries},
        {"a cursor", QStringLiteral("declare c cursor for select pg_sleep(0)"), onlyQueries},
        {"a setting", QStringLiteral("set statement_timeout = 0"), onlyQueries},
        {"a prepared statement", QStringLiteral("prepare p as select 1"), onlyQueries},
    };
    // All cases share one connection, so a refusal that damaged it would show up in the cases
    // after it as well.
    RawClient &client = m_served.client();
    // EXPECT and not ASSERT inside the loop, so one failing case does not hide the others; the
    // name in the output tells which it was.
    for (const Case &c : cases) {
        const auto reply = client.query(c.sql);
        EXPECT_EQ(errorCode(reply), protocol::errc::kStatementRefused)
            << c.name << ": " << describe(reply);
        EXPECT_TRUE(messageOf(reply).contains(c.message)) << c.name << ": " << describe(reply);
        EXPECT_TRUE(client.isConnected()) << c.name;
    }
    // The refusals ended no session and changed nothing: the lookup answers.
    EXPECT_EQ(rowsOf(client.query(kLookup)).size(), 1);
}

// The counterpart of the refusals: a check that is too strict would pass the test above and fail
// here. Values are compared as the exact text the server sends.
TEST_F(PostgresReadOnly, ReadsAreServed)
{
    struct Case
    {
        const char *name;
        QString sql;
        QList<QStringList> rows;
    };
    // Wraps a value as a result of one row with one column, so one("5") is what a count over the
    // five products gives.
    const auto one = [](const QString &v) { return QList<QStringList>{{v}}; };
    // length('çay') is 3 because characters are counted, although the text takes four bytes in
    // UTF-8. round(2.345, 2) is expected with four decimals, as 2.3500, and a boolean as t.
    // "select 1, 1" must keep both values although the columns share a name. The alias ":funcid
    // 2096" appears again, this time over a harmless constant, and must be served: text in a name
    // may neither hide a call nor be taken for one.
    const Case cases[] = {
        {"count", QStringLiteral("select count(*) from urunler"), one(QStringLiteral("5"))},
        {"text functions",
         QStringLiteral("select lower('ÇAY'), upper('çay'), length('çay'), substr('çaydanlık', 1, "
                        "3), substring('abc' from 2)"),
         {{QStringLiteral("çay"), QStringLiteral("ÇAY"), QStringLiteral("3"), QStringLiteral("çay"),
           QStringLiteral("bc")}}},
        {"numbers",
         QStringLiteral("select abs(-2), round(2.345, 2), max(usonsatfiy) > 0 from "
                        "urunler"),
         {{QStringLiteral("2"), QStringLiteral("2.3500"), QStringLiteral("t")}}},
        {"casts and operators",
         QStringLiteral("select count(*) from urunler where ubarkod::text like '8690504012345' and "
                        "uid::numeric + 1 between 1 and 100 and (uid, 1) > (0, 0)"),
         one(QStringLiteral("1"))},
        {"a series", QStringLiteral("select sum(x) from generate_series(1, 4) x"),
         one(QStringLiteral("10"))},
        {"columns with the same name",
         QStringLiteral("select 1, 1"),
         {{QStringLiteral("1"), QStringLiteral("1")}}},
        {"values", QStringLiteral("values (7)"), one(QStringLiteral("7"))},
        {"table", QStringLiteral("select count(*) from (table urunler) t"),
         one(QStringLiteral("5"))},
        {"a common table expression",
         QStringLiteral("with b as (select ubarkod from urunler) select count(*) from b"),
         one(QStringLiteral("5"))},
        {"a view that only reads", QStringLiteral("select count(*) from over_plain"),
         one(QStringLiteral("5"))},
        {"string_agg and dates",
         QStringLiteral("select string_agg(x::text, ',' order by x), date_part('year', "
                        "date_trunc('day', now())) > 2000 from generate_series(1, 3) x"),
         {{QStringLiteral("1,2,3"), QStringLiteral("t")}}},
        {"an alias that looks like a field", QStringLiteral("select 1 as \":funcid 2096\""),
         one(QStringLiteral("1"))},
        {"a trailing semicolon and comment", QStringLiteral("select 3; -- done\n /* end */"),
         one(QStringLiteral("3"))},
    };
    RawClient &client = m_served.client();
    for (const Case &c : cases) {
        const auto reply = client.query(c.sql);
        EXPECT_EQ(replyType(reply), QStringLiteral("result")) << c.name << ": " << describe(reply);
        EXPECT_EQ(rowsOf(reply), c.rows) << c.name << ": " << describe(reply);
    }
}

// The reported fault: one client ending every other session in a loop
// while four terminals look up.
TEST_F(PostgresReadOnly, AClientEndingOtherSessionsInALoopFailsNoLookup)
{
    // Taken before the attack starts, as the answer the terminals must keep getting. The size is
    // asserted, since an empty answer here would make empty answers count as right later.
    const QList<QStringList> expected = rowsOf(m_served.client().query(kLookup));
    ASSERT_EQ(expected.size(), 1);
    // The first spares its own session, the second spares none, and the third cancels running
    // statements instead of ending sessions.
    const QStringList attacks = {
        QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> "
                       "pg_backend_pid()"),
        QStringLiteral(
            "select pg_catalog.pg_terminate_backend(pid) from pg_catalog.pg_stat_activity"),
        QStringLiteral("select \"pg_cancel_backend\"(pid) from pg_stat_activity"),
    };
    const quint16 port = m_served.port();
    const QString user = m_served.server().user();
    const QString password = m_served.server().password();
    // Shared by the attacker, the terminals and the test's thread, hence atomic. The lambdas
    // capture locals by reference, which holds because every thread is joined before the function
    // returns.
    std::atomic<bool> stop{false};
    std::atomic<int> attacksSent{0};
    std::atomic<int> attacksRefused{0};
    // If the login fails the thread just returns; attacksSent then stays 0 and the check after the
    // joins reports it.
    std::thread attacker([&] {
        RawClient client;
        if (!client.logIn(port, user, password))
            return;
        for (int i = 0; !stop.load(); ++i) {
            // Cycles through the statements: i = 0, 1, 2, 3 picks 0, 1, 2, 0.
            const auto reply = client.query(attacks[i % attacks.size()]);
            ++attacksSent;
            if (errorCode(reply) == protocol::errc::kStatementRefused)
                ++attacksRefused;
        }
    });
    constexpr int kTerminals = 4;
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> terminals;
    // One slot for each terminal, written by that thread alone and read after the joins, so no
    // lock is needed.
    QStringList failures[kTerminals];
    // t is captured by value because the loop changes it while the threads run; by reference,
    // terminals would share or overrun slots.
    for (int t = 0; t < kTerminals; ++t)
        terminals.emplace_back([&, t] {
            RawClient client;
            QString why;
            // A login that fails during the attack counts as a failure too: new connections must
            // get through, not just existing ones.
            if (!client.logIn(port, user, password, &why)) {
                ++failed;
                failures[t].append(why);
                return;
            }
            while (!stop.load()) {
                const auto reply = client.query(kLookup);
                if (replyType(reply) != QLatin1String("result")) {
                    ++failed;
                    // failed counts every failure, but only the first few texts are kept, so five
                    // seconds of errors do not flood the output.
                    if (failures[t].size() < 3)
                        failures[t].append(describe(reply));
                } else if (rowsOf(reply) != expected) {
                    ++wrong;
                } else {
                    ++answered;
                }
            }
        });
    // Bounded: five seconds of lookups under attack.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // No ASSERT may stand between the start of the threads and these joins: it would return early
    // and destroy joinable threads, which ends the whole program.
    stop = true;
    attacker.join();
    for (auto &t : terminals)
        t.join();
    // Without this and the check on answered, a run in which nothing was sent or looked up would
    // pass. The counters are final here, so refused and sent can be compared exactly.
    EXPECT_GT(attacksSent.load(), 0);
    EXPECT_EQ(attacksRefused.load(), attacksSent.load());
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0) << failures[0].join(QStringLiteral("; ")) << " | "
                                << failures[1].join(QStringLiteral("; "));
}

TEST(PostgresLookup, ALookupWhoseSessionIsEndedUnderItRunsOnceMoreOnAFreshConnection)
{
    SKIP_WITHOUT_POSTGRES(Backend::Postgres);
    // Declared before the served catalogue and so destroyed after it: the server object goes
    // first, then the scratch schema's.
    std::unique_ptr<PgScratch> scratch;
    try {
        scratch = std::make_unique<PgScratch>(postgresTestConninfo());
        writePostgresCatalogue(scratch->conninfo(), kProducts);
    } catch (const std::exception &e) {
        FAIL() << e.what();
    }
    // The schema's name makes the application name particular to this run, so pg_stat_activity can
    // be filtered to the server's sessions on a cluster that others may be using.
    const QString app = QStringLiteral("etikon-%1").arg(scratch->schema());
    ServedCatalogue served;
    QString error;
    // The time limit is set high so that it does not end the waiting lookup before the test has
    // ended its session and seen the second run.
    ASSERT_TRUE(served.serve(scratch->spec() + QStringLiteral(" application_name=") + app,
                             {QStringLiteral("--query-timeout-ms"), QStringLiteral("20000")},
                             &error))
        << error;
    RawClient &client = served.client();
    ASSERT_EQ(rowsOf(client.query(kLookup)).size(), 1);

    // A session of the test's own holds the product table, so the lookup
    // waits inside its statement, its transaction open.
    std::unique_ptr<PgTableLock> lock;
    ASSERT_NO_THROW(lock = std::make_unique<PgTableLock>(scratch->conninfo()));
    const QString waiting =
        QStringLiteral(
            "select pid::text from pg_stat_activity where application_name = '%1' and "
            "wait_event_type = 'Lock'")
            .arg(app);
    // A failed query counts as nobody waiting, so the polling simply tries again instead of the
    // exception leaving the test.
    const auto waitingPids = [&] {
        try {
            return scratch->rows(waiting);
        } catch (const std::exception &) {
            return QList<QStringList>();
        }
    };
    // Sent without reading the reply, because none can come while the table is locked. It is
    // received further down, once the lock is gone.
    ASSERT_TRUE(client.send(client.lookupCall(kLookup).toJson()));
    ASSERT_TRUE(waitUntil([&] { return waitingPids().size() == 1; })) << "the lookup never waited";
    // Kept to tell the second run from the first by its process id.
    const QList<QStringList> first = waitingPids();
    // Its session is ended under it (57P01).
    ASSERT_NO_THROW(scratch->rows(
        QStringLiteral("select pg_terminate_backend(%1, 5000)").arg(first.value(0).value(0))));
    // It runs once more, on another session, which waits for the table too.
    ASSERT_TRUE(waitUntil([&] {
        const auto now = waitingPids();
        // Both halves are needed: between the two runs the list is empty, which also differs from
        // first, and only one waiting session with another id proves a new connection.
        return now.size() == 1 && now != first;
    })) << "the lookup did not run again";
    // Released before receiving; otherwise the second run would wait on the lock until the time
    // limit.
    ASSERT_TRUE(lock->release());
    const auto reply = client.receive();
    EXPECT_EQ(replyType(reply), QStringLiteral("result")) << describe(reply);
    EXPECT_EQ(rowsOf(reply).size(), 1) << describe(reply);
    EXPECT_EQ(rowsOf(reply).value(0).value(0), kBarcode) << describe(reply);
}

// The session settings the bare lookup relies on, on a session of the
// test's own: every transaction read-only, the time limit ends a statement
// and a lock wait, and the check that runs each time a session is taken sees
// a changed read-only setting.
TEST(PostgresLookup, TheLookupSessionSettingsRefuseWritesAndEndSlowStatements)
{
    SKIP_WITHOUT_POSTGRES(Backend::Postgres);
    std::unique_ptr<PgScratch> scratch;
    try {
        scratch = std::make_unique<PgScratch>(postgresTestConninfo());
        writePostgresCatalogue(scratch->conninfo(), kProducts);
    } catch (const std::exception &e) {
        FAIL() << e.what();
    }
    using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
    // libpq hands back a connection object even when connecting fails, so success has to be asked
    // with PQstatus, and the object has to go through PQfinish either way.
    const auto connect = [&] {
        return Conn(PQconnectdb(scratch->conninfo().toUtf8().constData()), &PQfinish);
    };
    Conn session = connect();
    ASSERT_EQ(PQstatus(session.get()), CONNECTION_OK) << PQerrorMessage(session.get());
    // A function and not a fixed time, so each statement gets its own 20 seconds from the moment
    // it is sent.
    const auto deadline = [] { return server::PgClock::now() + std::chrono::seconds(20); };
    // The check must be false before the settings and true after them; otherwise the true result
    // would prove nothing.
    EXPECT_FALSE(server::pgLookupSessionReported(session.get())) << "a new session is writable";
    const server::PgReply set =
        server::pgRunSimple(session.get(), server::pgLookupSessionSql(300, 10300), deadline());
    ASSERT_TRUE(set.ok) << set.message.toStdString();
    EXPECT_TRUE(server::pgLookupSessionReported(session.get()));

    struct Case
    {
        const char *name;
        const char *sql;
        bool locked;        // the test's session holds the product table meanwhile
        // Empty where the statement is to succeed.
        const char *state;  // the SQLSTATE the statement ends with
    };
    // 25006 is a write in a read-only transaction, 57014 a cancelled statement and 55P03 a lock
    // not obtained in time. The last case repeats the lock wait's query without the lock, showing
    // that the session still reads after all the errors before it.
    const Case cases[] = {
        {"an insert", "INSERT INTO urunler (uid, ubarkod) VALUES (99, '99')", false, "25006"},
        {"an update inside a transaction of its own", "BEGIN; UPDATE urunler SET uad = 'x'; COMMIT",
         false, "25006"},
        {"a table made", "CREATE TABLE made_here (a int)", false, "25006"},
        {"a slow statement", "SELECT pg_sleep(5)", false, "57014"},
        {"a lock wait", "SELECT count(*) FROM urunler", true, "55P03"},
        {"a plain read", "SELECT count(*) FROM urunler", false, ""},
    };
    for (const Case &c : cases) {
        std::unique_ptr<PgTableLock> lock;
        if (c.locked) {
            ASSERT_NO_THROW(lock = std::make_unique<PgTableLock>(scratch->conninfo())) << c.name;
        }
        const server::PgReply r = server::pgRunSimple(session.get(), c.sql, deadline());
        // Released before the results are judged, so that the table is free for the next case
        // whatever the checks say.
        if (lock) {
            ASSERT_TRUE(lock->release()) << c.name;
        }
        EXPECT_FALSE(r.connectionLost) << c.name << ": " << r.message.toStdString();
        EXPECT_EQ(r.ok, QByteArray(c.state).isEmpty()) << c.name;
        // A lock wait may also be ended by the statement limit, which is the same.
        if (c.locked)
            EXPECT_TRUE(r.sqlState == QLatin1String("55P03") ||
                        r.sqlState == QLatin1String("57014"))
                << c.name << ": " << r.sqlState.toStdString();
        else
            EXPECT_EQ(r.sqlState, QLatin1String(c.state)) << c.name;
        // The update case fails after its BEGIN, so its COMMIT is not run and the session stays in
        // a failed transaction, where PostgreSQL rejects further statements until a rollback.
        if (PQtransactionStatus(session.get()) != PQTRANS_IDLE)
            server::pgRunSimple(session.get(), "ROLLBACK", deadline());
    }
    // Changed on the session: the check sees it.
    ASSERT_TRUE(
        server::pgRunSimple(session.get(), "SET default_transaction_read_only = off", deadline())
            .ok);
    EXPECT_FALSE(server::pgLookupSessionReported(session.get()));
    // Puts the settings back to those the session began with, under which the check was false, so
    // it has to be false again.
    ASSERT_TRUE(server::pgRunSimple(session.get(), "RESET ALL", deadline()).ok);
    EXPECT_FALSE(server::pgLookupSessionReported(session.get()));
}

// The server's lookup, as it runs on a session of each policy: without its
// transaction statements where no client's statement ran there (the last
// statement the database saw from the session is the lookup itself), with
// them after one; either way a lookup that waits for a locked table is
// ended by the database at the time limit, not by the server giving the
// connection up, and a client's statement after bare lookups is checked and
// answered.
TEST(PostgresLookup, TheLookupRunsBareOnlyWhereTheSessionGivesTheSameGuarantees)
{
    SKIP_WITHOUT_POSTGRES(Backend::Postgres);
    struct Case
    {
        const char *name;
        const char *policy;
        bool clientFirst;  // a client's statement runs on the session first
        // True where the lookup is to be sent without BEGIN and ROLLBACK around it.
        bool bare;
    };
    const Case cases[] = {
        {"default policy", "lookup", false, true},
        {"read-only policy, lookups only", "read-only", false, true},
        {"read-only policy after a client's statement", "read-only", true, false},
    };
    const QString count = QStringLiteral("select count(*) from urunler");
    // A new schema and server for each case, since what ran earlier on a session is the very thing
    // that decides how the lookup is sent.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<PgScratch> scratch;
        try {
            scratch = std::make_unique<PgScratch>(postgresTestConninfo());
            writePostgresCatalogue(scratch->conninfo(), kProducts);
        } catch (const std::exception &e) {
            FAIL() << e.what();
        }
        const QString app = QStringLiteral("etikon-%1").arg(scratch->schema());
        ServedCatalogue served;
        QString error;
        // A single query thread keeps everything on one database session, so the client's
        // statement and the lookups meet there and pg_stat_activity has exactly one row to look
        // at.
        ASSERT_TRUE(served.serve(scratch->spec() + QStringLiteral(" application_name=") + app,
                                 {QStringLiteral("--statements"), QString::fromLatin1(c.policy),
                                  QStringLiteral("--query-threads"), QStringLiteral("1"),
                                  QStringLiteral("--query-timeout-ms"), QStringLiteral("1500")},
                                 &error))
            << error;
        RawClient &client = served.client();
        if (c.clientFirst)
            ASSERT_EQ(rowsOf(client.query(count)).size(), 1);
        ASSERT_EQ(rowsOf(client.query(kLookup)).size(), 1);
        ASSERT_EQ(rowsOf(client.query(kLookup)).size(), 1);
        QList<QStringList> last;
        // For an idle session this column holds the last statement it ran. The application name
        // leaves out the scratch object's own session.
        ASSERT_NO_THROW(
            last = scratch->rows(
                QStringLiteral("select query from pg_stat_activity where application_name = '%1'")
                    .arg(app)));
        ASSERT_EQ(last.size(), 1);
        const QString lastStatement = last.value(0).value(0);
        // In the first two cases the text is the lookup's SELECT itself. In the third, the count
        // ran first, so the lookup is wrapped in a transaction and the last thing seen is its
        // ROLLBACK.
        if (c.bare)
            EXPECT_TRUE(lastStatement.startsWith(QStringLiteral("SELECT ubarkod, uad, usonsatfiy")))
                << lastStatement.toStdString();
        else
            EXPECT_EQ(lastStatement, QStringLiteral("ROLLBACK"));

        std::unique_ptr<PgTableLock> lock;
        ASSERT_NO_THROW(lock = std::make_unique<PgTableLock>(scratch->conninfo()));
        // Returns while the lock is still held, so the reply can only come from a limit running
        // out, not from the table becoming free.
        const auto stopped = client.query(kLookup);
        ASSERT_TRUE(lock->release());
        EXPECT_EQ(errorCode(stopped), protocol::errc::kTimeout) << describe(stopped);
        EXPECT_TRUE(messageOf(stopped).contains(QStringLiteral("1500 ms"))) << describe(stopped);
        // Tells the two endings apart: this wording belongs to a server that gave up on the
        // connection, whereas here the database has to end the statement by itself.
        EXPECT_FALSE(messageOf(stopped).contains(QStringLiteral("did not answer")))
            << describe(stopped);
        // The same session answers again, and a client's statement after
        // bare lookups is checked (its temporary view) and answered.
        EXPECT_EQ(rowsOf(client.query(kLookup)).size(), 1);
        // QByteArrayView compares the characters; == on the two plain pointers would compare
        // addresses. The count is sent only under the policy that serves clients' own queries.
        if (QByteArrayView(c.policy) == "read-only") {
            const auto counted = client.query(count);
            EXPECT_EQ(rowsOf(counted).value(0).value(0), QString::number(kProducts.size()))
                << describe(counted);
            // One more lookup after the client's statement, showing that going from bare lookups
            // to a checked statement and back leaves the session usable.
            EXPECT_EQ(rowsOf(client.query(kLookup)).size(), 1);
        }
    }
}

}  // namespace
