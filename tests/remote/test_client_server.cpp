// The client stack against the real price server on loopback. Each test gets
// a fresh server (the fixture) over the same small SQLite catalogue and drives
// the window's three objects (connection, provider connection, client
// dataset). What the server received is read from its log. Groups: log-in;
// what travels (parameter list, method name, reset and fetch order); results
// (row order, currency, lookups with LIKE wildcards in the second barcode);
// errors and a server that goes away while the connection sits idle.
#include "ClientConfig.h"
#include "ClientDataSet.h"
#include "DSProviderConnection.h"
#include "LookupCommand.h"
#include "RemoteError.h"
#include "SQLConnection.h"
#include "TestServer.h"

#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

using namespace etikon::remote;
using etikon::test::Product;
using etikon::test::TestServer;

namespace {

// The tests rely on the order as well as the contents: uid follows list position from 1, so "where
// uid = 4" in CurrencyTravelsExactly finds "En pahalı", and "order by uid" must give this list
// back. An empty price is stored as null. 922337203685477.5807 is the largest qint64 counted in
// ten-thousandths. The second barcodes come in near-twins (CD% beside CDX, EF_ beside EFX) so that
// an unescaped LIKE wildcard would show up as a wrong match. New rows belong at the end.
const QList<Product> kProducts = {
    {QStringLiteral("8690504012345"), QStringLiteral("Çay 1 kg"), QStringLiteral("12.5"), {}},
    {QStringLiteral("1000000000001"), QStringLiteral("Kuruşluk"), QStringLiteral("0.0001"), {}},
    {QStringLiteral("1000000000002"), QStringLiteral("İade"), QStringLiteral("-3.25"), {}},
    {QStringLiteral("1000000000003"),
     QStringLiteral("En pahalı"),
     QStringLiteral("922337203685477.5807"),
     {}},
    {QStringLiteral("1000000000004"), QStringLiteral("Fiyatsız"), {}, {}},
    {QStringLiteral("2000000000001"), QStringLiteral("Tırnaklı"), QStringLiteral("1"),
     QStringLiteral("AB'1234567")},
    {QStringLiteral("2000000000002"), QStringLiteral("Yüzdeli"), QStringLiteral("2"),
     QStringLiteral("CD%7654321")},
    {QStringLiteral("2000000000003"), QStringLiteral("Yüzde benzeri"), QStringLiteral("3"),
     QStringLiteral("CDX7654321")},
    {QStringLiteral("2000000000004"), QStringLiteral("Alt çizgili"), QStringLiteral("4"),
     QStringLiteral("EF_1111111")},
    {QStringLiteral("2000000000005"), QStringLiteral("Benzer"), QStringLiteral("5"),
     QStringLiteral("EFX2222222")},
    {QStringLiteral("2000000000006"), QStringLiteral("Ters bölülü"), QStringLiteral("6"),
     QStringLiteral("GH\\3333333")},
};

// One logged call: what the server received.
struct LoggedCall
{
    // Still escaped as in the log; loggedCalls does not undo the backslashes.
    QString method;
    int rowCount = 0;
    int options = 0;
    // The text between "-> " and " in N ms".
    QString outcome;
    QString sql;  // as the log quotes it
};

// Returns the calls in log order. A line that does not fit the pattern is passed over silently, so
// callers check the size of the list before they index into it.
QList<LoggedCall> loggedCalls(const QString &log)
{
    // In a quoted field a backslash is consumed together with the character after it, so an
    // escaped quote does not end the field: sql="a\"b" is captured as a\"b. The multiline option
    // lets $ match at the end of each log line, and the dot does not cross a line break, so one
    // match stays within one line.
    static const QRegularExpression re(
        QStringLiteral(
            R"re( call id=\d+ method="((?:[^"\\]|\\.)*)" provider="[^"]*" rowCount=(-?\d+) )re"
            R"re(options=(\d+) -> (.*) in \d+ ms sql="((?:[^"\\]|\\.)*)"$)re"),
        QRegularExpression::MultilineOption);
    QList<LoggedCall> calls;
    for (auto it = re.globalMatch(log); it.hasNext();) {
        const auto m = it.next();
        // Aggregate initialisation: the captures must stay in the order of LoggedCall's members.
        calls.append({m.captured(1), m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4),
                      m.captured(5)});
    }
    return calls;
}

// Turns a raw text into the form the log gives it, so that expected values can be compared with
// the log without unescaping the log.
QString quotedForLog(const QString &text)
{
    QString out = text;
    // Backslashes are doubled first. The other way round, the backslash put before a quote would
    // be doubled too, and a"b would become a\\"b instead of a\"b.
    out.replace(u'\\', QStringLiteral("\\\\")).replace(u'"', QStringLiteral("\\\""));
    return u'"' + out + u'"';
}

// The window's three objects, wired as the window wires them, with counters
// for the callbacks.
struct Stack
{
    // The callbacks capture this, so a Stack has to stay where it was built and cannot be copied
    // or moved. Nothing connects here: the first open() of the dataset, or of the connection
    // itself, logs in.
    explicit Stack(const ClientConfig &config) : connection(config), provider(&connection)
    {
        cds.setRemoteServer(&provider);
        connection.setAfterConnect([this] { ++afterConnect; });
        connection.setAfterDisconnect([this] { ++afterDisconnect; });
        cds.setAfterOpen([this] { ++afterOpen; });
    }

    // On a dataset that is already open this sends two calls, the reset of the old result and then
    // the fetch. After a failure the dataset is closed, so the next open() sends just the fetch.
    void open(const QString &commandText)
    {
        cds.setCommandText(commandText);
        cds.open();
    }

    // Walks the whole result and leaves the cursor at the end, so a test that wants to read a
    // field afterwards has to call first() again. On a closed dataset first() throws, so a closed
    // dataset cannot pass for an empty result.
    QStringList column(int index)
    {
        QStringList values;
        for (cds.first(); !cds.eof(); cds.next())
            values.append(cds.asString(index));
        return values;
    }

    // Declaration order matters: provider holds a pointer to connection and cds one to provider.
    // Members are destroyed in reverse, so each object goes before the one it points to.
    SQLConnection connection;
    DSProviderConnection provider;
    ClientDataSet cds;
    // Counts log-ins, not calls: a test that makes several lookups and still sees 1 has shown that
    // they shared one connection.
    int afterConnect = 0;
    int afterDisconnect = 0;
    int afterOpen = 0;
};

// GoogleTest builds a new fixture for each test, hence a new server, folder, log and pin file. A
// Stack is a local of the test body and is therefore gone before the server member is destroyed.
class ServerStack : public ::testing::Test
{
protected:
    // The catalogue has to exist and TLS has to be set before the start, since both are handed to
    // the server when it is launched.
    void SetUp() override
    {
        m_catalogue = server.dir() + QStringLiteral("/prices.db");
        etikon::test::writeSqliteCatalogue(m_catalogue, kProducts);
        // The whole stack over TLS, as a checker runs by default (trust on
        // first use, the pin file in the server's folder).
        QString error;
        // A failed ASSERT leaves SetUp at once, and GoogleTest then does not run the test body.
        ASSERT_TRUE(server.setTls(QStringLiteral("required"), &error)) << error.toStdString();
        startServer();
    }

    // With port 0 the server's port is known only after the start, through server.port(). Tests
    // that bring a server back pass the old port, because the client still holds that address. A
    // failed ASSERT in here ends this helper, not the test that called it.
    void startServer(const QStringList &extraArgs = {}, quint16 port = 0)
    {
        QString error;
        ASSERT_TRUE(server.start(QStringLiteral("sqlite:") + m_catalogue, extraArgs, &error, port))
            << error.toStdString();
    }

    // Call it after the server has started, as it copies the current port. A config taken before a
    // restart on another port would point at the old one.
    ClientConfig config() const
    {
        ClientConfig c;
        c.user = server.user();
        c.password = server.password();
        c.port = server.port();
        c.host = QStringLiteral("127.0.0.1");
        c.connectTimeoutMs = 5000;
        // Generous for ordinary lookups; ReplyTimeOutDropsTheConnection lowers it to 300 to force
        // the time-out.
        c.replyTimeoutMs = 15000;
        c.pinFile = server.dir() + QStringLiteral("/tls-pins.txt");
        return c;
    }

    // The log once the server has written the answer to the n-th call.
    QString logAfterCalls(int n)
    {
        // Looser than the pattern in loggedCalls, so a call line of unexpected shape still ends
        // the wait and then shows up as a wrong size in the caller.
        const QRegularExpression call(QStringLiteral(" call id=\\d+ "));
        // qWaitFor runs the event loop while it polls. That matters beyond the waiting: a posted
        // call with no call after it leaves during this wait. The condition is "at least n", so
        // callers that need an exact number compare the size themselves.
        const bool seen = QTest::qWaitFor([&] { return server.log().count(call) >= n; }, 5000);
        // EXPECT, because the ASSERT macros return without a value and this function has to return
        // the log.
        EXPECT_TRUE(seen) << "the server logged fewer than " << n << " calls:\n"
                          << server.log().toStdString();
        return server.log();
    }

    TestServer server;
    QString m_catalogue;
};

// Checks that open() and close() can be repeated and that the callbacks fire on a change of state,
// not on each call.
TEST_F(ServerStack, LogInAccepted)
{
    Stack s(config());
    s.connection.open();
    EXPECT_TRUE(s.connection.connected());
    EXPECT_EQ(s.afterConnect, 1);
    s.connection.open();  // already connected: nothing happens
    EXPECT_EQ(s.afterConnect, 1);
    ASSERT_TRUE(server.waitForLog(
        QRegularExpression(QStringLiteral("connect user=\"sysdba\" .*-> connected"))))
        << server.log().toStdString();

    s.connection.close();
    EXPECT_FALSE(s.connection.connected());
    EXPECT_EQ(s.afterDisconnect, 1);
    // Already closed, so the counter below stays at 1.
    s.connection.close();
    EXPECT_EQ(s.afterDisconnect, 1);

    // Destroying a live connection closes it without the callback.
    int disconnects = 0;
    {
        // The inner block makes the destructor run before the checks that follow. The counter is
        // declared outside it because the callback refers to it.
        SQLConnection doomed(config());
        doomed.setAfterDisconnect([&] { ++disconnects; });
        doomed.open();
        ASSERT_TRUE(doomed.connected());
    }
    EXPECT_EQ(disconnects, 0);
    // One "closed" line comes from s and one from doomed. Waiting for two shows that the
    // destructor did end the connection at the server, although the callback stayed silent.
    const QRegularExpression closed(QStringLiteral(" closed$"),
                                    QRegularExpression::MultilineOption);
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.log().count(closed) >= 2; }, 5000))
        << server.log().toStdString();
}

// The log-in is triggered through the dataset, so the error has to pass from the connection
// through the provider to the caller, leaving all three objects closed.
TEST_F(ServerStack, LogInRefused)
{
    ClientConfig c = config();
    c.password = QStringLiteral("wrong-secret-9876");
    Stack s(c);
    try {
        s.open(lookupCommandText(QStringLiteral("8690504012345")));
        FAIL() << "the log-in was accepted";
    } catch (const RemoteError &e) {
        EXPECT_EQ(e.code(), QStringLiteral("login-refused")) << e.what();
        EXPECT_FALSE(e.message().isEmpty());
        // Neither the password that was tried nor the right one may appear in a text shown to the
        // user.
        EXPECT_FALSE(e.message().contains(c.password)) << e.what();
        EXPECT_FALSE(e.message().contains(server.password())) << e.what();
    }
    EXPECT_FALSE(s.connection.connected());
    EXPECT_FALSE(s.cds.active());
    // A refused log-in counts as no connection at all: neither callback runs, so connects and
    // disconnects stay in pairs.
    EXPECT_EQ(s.afterConnect, 0);
    EXPECT_EQ(s.afterDisconnect, 0);
    EXPECT_EQ(s.afterOpen, 0);
    ASSERT_TRUE(server.waitForLog(QRegularExpression(QStringLiteral("-> login-refused"))))
        << server.log().toStdString();
    // Read after the wait above, when the refusal line is known to be in the log.
    EXPECT_FALSE(server.log().contains(c.password));
}

// Compares the client's parameter list with the one in the server's log, entry by entry and in
// order, for the built-in list and for one with blanks around the address.
TEST_F(ServerStack, ParameterListArrivesAsHeld)
{
    const QString port = QString::number(server.port());
    struct Case
    {
        const char *name;
        QStringList params;
    };
    const QList<Case> cases = {
        {"design-time list", SQLConnection::designTimeParams(config())},
        // The list the window rebuilds from ip.snc: blanks around the address
        // stay in HostName and DBHostName.
        {"rebuilt list with blanks",
         {QStringLiteral("DriverUnit=Data.DBXDataSnap"),
          QStringLiteral("CommunicationProtocol=tcp/ip"),
          QStringLiteral("DatasnapContext=datasnap/"),
          QStringLiteral("DriverAssemblyLoader=") + SQLConnection::driverAssemblyLoader(),
          QStringLiteral("DriverName=DataSnap"), QStringLiteral("HostName= 127.0.0.1 "),
          QStringLiteral("port=") + port, QStringLiteral("User_Name=") + server.user(),
          QStringLiteral("Password=") + server.password(), QStringLiteral("DBHostName= 127.0.0.1 "),
          QStringLiteral("Filters=")}},
    };
    // The server and its log live through the whole loop, so the number of "-> connected" lines to
    // wait for grows with each case: 1, then 2.
    int connects = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Stack s(config());
        // params() gives access to the list itself; it is replaced before open(), which sends it.
        s.connection.params() = c.params;
        s.connection.open();
        ASSERT_TRUE(s.connection.connected());
        ++connects;
        const QRegularExpression connected(QStringLiteral("-> connected"));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return server.log().count(connected) >= connects; }, 5000))
            << server.log().toStdString();

        QStringList expected;
        for (const QString &p : c.params)
            expected.append(quotedForLog(
                p.startsWith(QLatin1String("Password=")) ? QStringLiteral("Password=***") : p));
        // The text runs from the opening bracket to "] -> connected", so an added, missing or
        // reordered entry fails the match as well as a changed one.
        const QString line = QStringLiteral("params=[") + expected.join(QStringLiteral(", ")) +
                             QStringLiteral("] -> connected");
        EXPECT_TRUE(server.log().contains(line)) << "expected " << line.toStdString() << "\nin\n"
                                                 << server.log().toStdString();
        // The list the client holds is not changed by connecting.
        EXPECT_EQ(s.connection.params(), c.params);
    }
    EXPECT_FALSE(server.log().contains(server.password()));
}

// Four calls are expected from two opens and two closes: fetch, reset (sent by the second open),
// fetch, reset (sent by the first close). The second close adds none.
TEST_F(ServerStack, MethodNameWithItsBlankAndResetBeforeEachFetch)
{
    Stack s(config());
    const QString first = lookupCommandText(QStringLiteral("8690504012345"));
    const QString second = lookupCommandText(QStringLiteral("1000000000001"));
    s.open(first);
    EXPECT_EQ(s.afterOpen, 1);
    s.open(second);
    EXPECT_EQ(s.afterOpen, 2);
    EXPECT_EQ(s.column(0), QStringList{QStringLiteral("1000000000001")});
    s.cds.close();
    EXPECT_FALSE(s.cds.active());
    s.cds.close();  // already closed: nothing is sent
    EXPECT_EQ(s.afterConnect, 1);

    const QList<LoggedCall> calls = loggedCalls(logAfterCalls(4));
    ASSERT_EQ(calls.size(), 4) << server.log().toStdString();
    struct Expected
    {
        int rowCount;
        int options;
        QString sql;
    };
    // A fetch is logged with rowCount -1, options 1 and its SQL; a reset with rowCount 0, options
    // 2 and no SQL.
    const Expected expected[] = {
        {-1, 1, first}, {0, 2, QString()}, {-1, 1, second}, {0, 2, QString()}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // The blank before the dot is part of the name and has to reach the server unchanged.
        EXPECT_EQ(calls[i].method, QStringLiteral("TServerMethods1 .AS_GetRecords"));
        EXPECT_EQ(calls[i].rowCount, expected[i].rowCount);
        EXPECT_EQ(calls[i].options, expected[i].options);
        // The captured SQL has lost its outer quotes but is still escaped; putting the quotes back
        // gives both sides the same form.
        EXPECT_EQ(u'"' + calls[i].sql + u'"', quotedForLog(expected[i].sql));
    }
    EXPECT_TRUE(server.log().contains(QStringLiteral("method=\"TServerMethods1 .AS_GetRecords\"")));
}

// A posted call (the dataset's reset) is not waited for: the next call
// reads its answer and drops it, whatever it was, and returns its own. The
// server answers both, in order.
TEST_F(ServerStack, APostedCallsAnswerIsDroppedByTheNextCall)
{
    Stack s(config());
    const QString lookup = lookupCommandText(QStringLiteral("8690504012345"));
    // Opens the connection, since a call is not posted on a closed one. It is also the first
    // entry, index 0, in the log read below.
    s.open(lookup);
    struct Case
    {
        const char *name;
        int rowCount;
        int options;
        QString sql;
    };
    // The three kinds of answer that may be waiting unread: an empty one, one with rows and an
    // error. The error must not be thrown by the call that follows it.
    const Case cases[] = {
        {"reset", 0, 2, QString()},
        {"a result with rows", -1, 1, lookupCommandText(QStringLiteral("1000000000001"))},
        {"an error", -1, 1, QStringLiteral("delete from urunler")},
    };
    for (const Case &c : cases) {
        s.provider.postRecords(QStringLiteral("DataSetProvider1"), c.rowCount, c.options, c.sql);
        const auto result =
            s.provider.getRecords(QStringLiteral("DataSetProvider1"), -1, 1, lookup);
        ASSERT_EQ(result.rows.size(), 1) << c.name;
        // The posted lookup in the second case asks for 1000000000001, so an answer handed to the
        // wrong call would show here as the wrong barcode.
        EXPECT_EQ(result.rows[0][0], QStringLiteral("8690504012345")) << c.name;
    }
    EXPECT_EQ(s.afterConnect, 1);
    EXPECT_EQ(s.afterDisconnect, 0);
    // A posted call with no call after it still leaves, on the event loop's
    // next turn (the dataset closed on an idle checker).
    s.provider.postRecords(QStringLiteral("DataSetProvider1"), 0, 2, QString());
    // Eight calls: the opening fetch, three pairs of a posted call and a fetch, and the last
    // posted reset.
    const QList<LoggedCall> calls = loggedCalls(logAfterCalls(8));
    ASSERT_EQ(calls.size(), 8) << server.log().toStdString();
    for (int i = 0; i < 3; ++i) {
        // Pair i sits at 1 + 2i (posted) and 2 + 2i (fetch). For i = 2 that is 5 and 6, which
        // leaves index 7 for the last reset.
        EXPECT_EQ(calls[1 + 2 * i].rowCount, cases[i].rowCount) << cases[i].name;
        EXPECT_EQ(calls[2 + 2 * i].rowCount, -1) << cases[i].name;
    }
    EXPECT_EQ(calls[7].rowCount, 0);
    // Nothing is posted on a closed connection, and it is not opened for it.
    s.connection.close();
    s.provider.postRecords(QStringLiteral("DataSetProvider1"), 0, 2, QString());
    EXPECT_FALSE(s.connection.connected());
    EXPECT_EQ(s.afterConnect, 1);
    // Gives the event loop time to send the call, had it been queued after all, before the log is
    // counted again.
    QTest::qWait(100);
    EXPECT_EQ(loggedCalls(server.log()).size(), 8) << server.log().toStdString();
}

// The client must keep the order in which the rows arrive. Two opposite orders are asked for, so
// that sorting on the client side could not satisfy both.
TEST_F(ServerStack, RowsInTheServersOrder)
{
    Stack s(config());
    QStringList barcodes;
    for (const Product &p : kProducts)
        barcodes.append(p.ubarkod);

    s.open(QStringLiteral("select ubarkod, uad from urunler order by uid"));
    EXPECT_EQ(s.column(0), barcodes);
    EXPECT_EQ(s.cds.recordCount(), barcodes.size());
    EXPECT_EQ(s.cds.fieldCount(), 2);
    EXPECT_EQ(s.cds.column(1).name, QStringLiteral("uad"));

    // The barcodes in column 0 are digits of equal length, so sorting them here as text gives the
    // same order as the database: 8690504012345 first, 1000000000001 last.
    std::sort(barcodes.begin(), barcodes.end(), std::greater<>());
    s.open(QStringLiteral("select ubarkod from urunler order by ubarkod desc"));
    EXPECT_EQ(s.column(0), barcodes);

    // An empty result is still an open dataset: the count is 0 and the cursor is at the end at
    // once, but there is no row to read a field from.
    s.open(QStringLiteral("select ubarkod from urunler where uid < 0"));
    EXPECT_TRUE(s.cds.active());
    EXPECT_EQ(s.cds.recordCount(), 0);
    EXPECT_TRUE(s.cds.eof());
    EXPECT_THROW(s.cds.asString(0), RemoteError);

    // Closed differs from empty: even the record count throws now.
    s.cds.close();
    EXPECT_THROW(s.cds.recordCount(), RemoteError);
    EXPECT_THROW(s.cds.first(), RemoteError);
}

// Follows prices from the catalogue to the client. Amounts travel as text with four decimals and
// are held as whole ten-thousandths, so "12.5" arrives as "12.5000" and becomes 125000 units, and
// the largest amount fills a qint64 exactly.
TEST_F(ServerStack, CurrencyTravelsExactly)
{
    struct Case
    {
        const char *barcode;
        const char *name;
        std::optional<const char *> price;  // wire text; nothing for null
        qint64 units;
    };
    const Case cases[] = {
        {"8690504012345", "Çay 1 kg", "12.5000", 125000},
        {"1000000000001", "Kuruşluk", "0.0001", 1},
        {"1000000000002", "İade", "-3.2500", -32500},
        {"1000000000003", "En pahalı", "922337203685477.5807", std::numeric_limits<qint64>::max()},
        {"1000000000004", "Fiyatsız", std::nullopt, 0},
    };
    Stack s(config());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.barcode);
        s.open(lookupCommandText(QString::fromUtf8(c.barcode)));
        ASSERT_EQ(s.cds.recordCount(), 1);
        ASSERT_EQ(s.cds.fieldCount(), 3);
        EXPECT_EQ(s.cds.column(2).type, etikon::protocol::ColumnType::Currency);
        EXPECT_EQ(s.cds.asString(0), QString::fromUtf8(c.barcode));
        EXPECT_EQ(s.cds.asString(1), QString::fromUtf8(c.name));
        // A null price also reads as an empty string and as 0 units, so isNull() is what tells it
        // from a price of zero.
        EXPECT_EQ(s.cds.isNull(2), !c.price.has_value());
        EXPECT_EQ(s.cds.asString(2), c.price ? QString::fromUtf8(*c.price) : QString());
        EXPECT_EQ(s.cds.asCurrency(2).units(), c.units);
    }

    // Other columns are read as plain decimals; text that is no number is an error.
    s.open(QStringLiteral("select uad, ubarkod, '12.50' as fiyat, uid from urunler where uid = 4"));
    ASSERT_EQ(s.cds.recordCount(), 1);
    // A barcode of 13 digits is a valid decimal and gains four decimals; so do the text '12.50'
    // and the integer uid in the next two checks.
    EXPECT_EQ(s.cds.asCurrency(1).toString(), QStringLiteral("1000000000003.0000"));
    EXPECT_EQ(s.cds.asCurrency(2).toString(), QStringLiteral("12.5000"));
    EXPECT_EQ(s.cds.asCurrency(3).toString(), QStringLiteral("4.0000"));
    // Column 0 holds a product name. The error has to quote the offending text, which is how the
    // cause can be found from the message.
    try {
        s.cds.asCurrency(0);
        ADD_FAILURE() << "a product name read as an amount";
    } catch (const RemoteError &e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("En pahalı"))) << e.what();
    }
    // The statement returns four columns, 0 to 3, so 4 is the first index past the end and -1 lies
    // before the start.
    EXPECT_THROW(s.cds.asString(4), RemoteError);
    EXPECT_THROW(s.cds.asString(-1), RemoteError);
}

// Looks up barcodes that hold characters with a meaning in SQL or in LIKE. The full list of
// matches is compared, so one match too many fails just as a missing one does.
TEST_F(ServerStack, LookupMatchesWildcardsLiterally)
{
    struct Case
    {
        const char *name;
        // UTF-16 literals, read with fromUtf16 below. In the source "GH\\3333333" stands for a
        // single backslash.
        const char16_t *barcode;
        QStringList found;
    };
    const Case cases[] = {
        {"first barcode", u"8690504012345", {QStringLiteral("8690504012345")}},
        {"second barcode with a quote", u"AB'1234567", {QStringLiteral("2000000000001")}},
        {"part of a second barcode with a quote", u"B'123", {QStringLiteral("2000000000001")}},
        // Unescaped, % would also match CDX7654321.
        {"second barcode with a percent", u"CD%7654321", {QStringLiteral("2000000000002")}},
        {"second barcode with an underscore", u"EF_1111111", {QStringLiteral("2000000000004")}},
        // Unescaped, _ would match the X of EFX2222222.
        {"underscore is no single-character wildcard", u"EF_2222222", {}},
        {"second barcode with a backslash", u"GH\\3333333", {QStringLiteral("2000000000006")}},
        {"unknown", u"0000000000000", {}},
    };
    Stack s(config());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        s.open(lookupCommandText(QString::fromUtf16(c.barcode)));
        EXPECT_EQ(s.column(0), c.found);
    }
    // Eight lookups, one log-in.
    EXPECT_EQ(s.afterConnect, 1);
}

// Runs failing statements one after another on one open connection, then a good lookup, to show
// that an error reply harms neither the connection nor the dataset's next use.
TEST_F(ServerStack, ServerErrorsSurfaceWithTheServersMessage)
{
    struct Case
    {
        const char *name;
        const char *sql;
        const char *code;
        const char *messagePart;
    };
    const Case cases[] = {
        {"unknown column", "select nosuchcolumn from urunler", "sql-error",
         "no such column: nosuchcolumn"},
        {"unknown table", "select * from yok", "sql-error", "no such table: yok"},
        {"a write", "delete from urunler", "statement-refused", ""},
    };
    Stack s(config());
    s.open(lookupCommandText(QStringLiteral("8690504012345")));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            s.open(QString::fromUtf8(c.sql));
            ADD_FAILURE() << "no error";
        } catch (const RemoteError &e) {
            EXPECT_EQ(e.code(), QString::fromUtf8(c.code)) << e.what();
            EXPECT_TRUE(e.message().contains(QString::fromUtf8(c.messagePart))) << e.what();
        }
        // The failed open leaves the dataset closed instead of showing the previous result.
        EXPECT_FALSE(s.cds.active());
        // An error reply leaves the connection as it was.
        EXPECT_TRUE(s.connection.connected());
        EXPECT_EQ(s.afterDisconnect, 0);
    }
    s.open(lookupCommandText(QStringLiteral("8690504012345")));
    EXPECT_EQ(s.column(1), QStringList{QStringLiteral("Çay 1 kg")});
    EXPECT_EQ(s.afterConnect, 1);
    // The first and the last open; the three failed ones in between do not run the callback.
    EXPECT_EQ(s.afterOpen, 2);
}

// The server disappears without the client being told. The next call has to report it, and the one
// after the restart has to work without any help from the caller.
TEST_F(ServerStack, ServerKilledWhileIdleThenBack)
{
    // Kept because the server is gone when the message is checked, and the restart must use the
    // port the client still has.
    const quint16 port = server.port();
    Stack s(config());
    const QString text = lookupCommandText(QStringLiteral("8690504012345"));
    s.open(text);
    ASSERT_EQ(s.afterConnect, 1);

    // The log is written off the request path; a killed server may not have
    // written its last lines yet.
    logAfterCalls(1);
    server.kill();
    try {
        s.open(text);
        FAIL() << "the open succeeded with the server gone";
    } catch (const RemoteError &e) {
        EXPECT_EQ(e.code(), QStringLiteral("transport")) << e.what();
        EXPECT_TRUE(e.message().contains(QStringLiteral("127.0.0.1:%1").arg(port))) << e.what();
    }
    // The loss is reported once, in the course of the failed open. The successful open after the
    // restart adds a connect but no further disconnect.
    EXPECT_EQ(s.afterDisconnect, 1);
    EXPECT_FALSE(s.connection.connected());
    EXPECT_FALSE(s.cds.active());
    EXPECT_EQ(s.afterOpen, 1);

    startServer({}, port);
    s.open(text);
    EXPECT_EQ(s.afterConnect, 2);
    EXPECT_EQ(s.afterDisconnect, 1);
    EXPECT_EQ(s.column(1), QStringList{QStringLiteral("Çay 1 kg")});
    // The dataset was closed by the failure, so no reset was sent: the log
    // (kept across the restart) holds the two fetches only.
    const QList<LoggedCall> calls = loggedCalls(logAfterCalls(2));
    ASSERT_EQ(calls.size(), 2) << server.log().toStdString();
    EXPECT_EQ(calls[0].rowCount, -1);
    EXPECT_EQ(calls[1].rowCount, -1);
}

// Here the server is back before the client makes its next call, so the caller sees no error: the
// call itself drops the dead connection, logs in again and gets its answer.
TEST_F(ServerStack, ServerRestartedWhileIdleIsReconnectedWithinTheCall)
{
    const quint16 port = server.port();
    Stack s(config());
    const QString text = lookupCommandText(QStringLiteral("8690504012345"));
    s.open(text);
    // Waits for the fetch to be logged before the kill, or its line might be missing from the
    // count at the end.
    logAfterCalls(1);
    server.kill();
    startServer({}, port);

    // The dataset finds the old connection dead: no reset, a new log-in, the fetch.
    s.open(text);
    EXPECT_EQ(s.afterDisconnect, 1);
    EXPECT_EQ(s.afterConnect, 2);
    EXPECT_EQ(s.column(0), QStringList{QStringLiteral("8690504012345")});

    // The same for a call made straight through the provider connection.
    logAfterCalls(2);
    server.kill();
    startServer({}, port);
    // Goes past the dataset, so the reconnect has to come from below it and not from
    // ClientDataSet.
    const auto result = s.provider.getRecords(QStringLiteral("DataSetProvider1"), -1, 1,
                                              lookupCommandText(QStringLiteral("1000000000001")));
    ASSERT_EQ(result.rows.size(), 1);
    EXPECT_EQ(result.rows[0][0], QStringLiteral("1000000000001"));
    // Two restarts: two connections lost, and three log-ins counting the first.
    EXPECT_EQ(s.afterDisconnect, 2);
    EXPECT_EQ(s.afterConnect, 3);

    const QList<LoggedCall> calls = loggedCalls(logAfterCalls(3));
    ASSERT_EQ(calls.size(), 3) << server.log().toStdString();
    // Fetches throughout; a reset would show a rowCount of 0.
    for (const LoggedCall &call : calls)
        EXPECT_EQ(call.rowCount, -1);
}

TEST_F(ServerStack, ServerGoneIsNoticedByTheEventLoop)
{
    const quint16 port = server.port();
    Stack s(config());
    s.open(lookupCommandText(QStringLiteral("8690504012345")));
    server.kill();
    // With an event loop running (the window), the closed socket is noticed
    // without any call.
    EXPECT_TRUE(QTest::qWaitFor([&] { return s.afterDisconnect == 1; }, 5000));
    EXPECT_FALSE(s.connection.connected());
    EXPECT_TRUE(s.cds.active());  // the rows stay until the next lookup

    startServer({}, port);
    // The dataset is still open but its connection is closed, so no reset can be posted. The open
    // logs in again, and since the loss was already reported, afterDisconnect stays at 1.
    s.open(lookupCommandText(QStringLiteral("1000000000001")));
    EXPECT_EQ(s.afterConnect, 2);
    EXPECT_EQ(s.afterDisconnect, 1);
    EXPECT_EQ(s.column(0), QStringList{QStringLiteral("1000000000001")});
}

TEST_F(ServerStack, ReplyTimeOutDropsTheConnection)
{
    // SetUp has started a server without the extra option, so it is stopped and started again. The
    // port may change with that, which is why config() is called afterwards.
    server.stop();
    startServer({QStringLiteral("--query-timeout-ms"), QStringLiteral("3000")});
    ClientConfig c = config();
    // Well below the 3000 ms given to the server, so the client is the one that gives up and the
    // error is its own.
    c.replyTimeoutMs = 300;
    Stack s(c);
    s.open(lookupCommandText(QStringLiteral("8690504012345")));
    try {
        // Counts a billion generated rows, far more than 300 ms of work. It is a plain query, so
        // it is not turned away as the delete in the error test is.
        s.open(
            QStringLiteral("with recursive n(x) as (select 1 union all select x + 1 from n "
                           "where x < 1000000000) select count(*) from n"));
        FAIL() << "the slow statement answered within 0.3 s";
    } catch (const RemoteError &e) {
        EXPECT_EQ(e.code(), QStringLiteral("timeout")) << e.what();
        EXPECT_EQ(e.message(), QStringLiteral("no answer from the price server at 127.0.0.1:%1 "
                                              "within 0.3 s")
                                   .arg(server.port()));
    }
    // Dropping the connection means a late answer to the slow statement cannot be read as the
    // answer to the next call.
    EXPECT_FALSE(s.connection.connected());
    EXPECT_EQ(s.afterDisconnect, 1);
    EXPECT_FALSE(s.cds.active());

    // The same Stack goes on with a new connection; the 300 ms limit applies to this lookup too.
    s.open(lookupCommandText(QStringLiteral("1000000000001")));
    EXPECT_EQ(s.afterConnect, 2);
    EXPECT_EQ(s.column(0), QStringList{QStringLiteral("1000000000001")});
}

}  // namespace
