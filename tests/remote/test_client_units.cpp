// The client stack's pure parts, no server: ClientConfig and LookupCommand as
// tables of inputs and expected results, then the connection's parameter list,
// the provider's method names and the dataset's refusals when it holds nothing.
#include "ClientConfig.h"
#include "ClientDataSet.h"
#include "DSProviderConnection.h"
#include "LookupCommand.h"
#include "RemoteError.h"
#include "SQLConnection.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using namespace etikon::remote;

namespace {

// A row describes either a load that succeeds or one that is refused. When error is set the six
// expected values are never read, so those rows fill them with nullptr and 0.
struct ConfigCase
{
    const char *name;
    // A null pointer and "" are different inputs: the first leaves the path without a file, the
    // second creates a file of zero bytes. Both rows expect the same defaults.
    const char *ini;  // nullptr: no file at all
    const char *user;
    const char *password;
    int port;
    const char *host;
    int connectMs;
    int replyMs;
    // The test puts the path and one blank in front and compares the whole message, so the text
    // here starts with "line N".
    const char *error;  // expected message text after "<path> ", or nullptr
};

const ConfigCase kConfigCases[] = {
    {"missing file", nullptr, "sysdba", "", 211, "127.0.0.1", 5000, 15000, nullptr},
    {"empty file", "", "sysdba", "", 211, "127.0.0.1", 5000, 15000, nullptr},
    {"other section only", "[keyboard]\ncommand=onboard\n", "sysdba", "", 211, "127.0.0.1", 5000,
     15000, nullptr},
    {"all values",
     "[server]\nuser=kasa\npassword=s3cret\nport=2110\nhost=10.0.0.5\n"
     "connect_timeout_ms=700\nreply_timeout_ms=900\n",
     "kasa", "s3cret", 2110, "10.0.0.5", 700, 900, nullptr},
    {"default port named", "[server]\nport=211\n", "sysdba", "", 211, "127.0.0.1", 5000, 15000,
     nullptr},
    {"port at the top", "[server]\nport=65535\n", "sysdba", "", 65535, "127.0.0.1", 5000, 15000,
     nullptr},
    {"password with a comma", "[server]\npassword=ab,cd\n", "sysdba", "ab,cd", 211, "127.0.0.1",
     5000, 15000, nullptr},
    {"quoted password", "[server]\npassword=\"x;y z\"\n", "sysdba", "x;y z", 211, "127.0.0.1", 5000,
     15000, nullptr},
    {"port zero", "[server]\nport=0\n", nullptr, nullptr, 0, nullptr, 0, 0,
     "line 2, [server] port: \"0\" is not a port number (1-65535)"},
    {"port too big", "[server]\nport=65536\n", nullptr, nullptr, 0, nullptr, 0, 0,
     "line 2, [server] port: \"65536\" is not a port number (1-65535)"},
    {"port not a number", "[server]\nport=x\n", nullptr, nullptr, 0, nullptr, 0, 0,
     "line 2, [server] port: \"x\" is not a port number (1-65535)"},
    {"port empty", "[server]\nport=\n", nullptr, nullptr, 0, nullptr, 0, 0,
     "line 2, [server] port: \"\" is not a port number (1-65535)"},
    {"connect limit zero", "[server]\nconnect_timeout_ms=0\n", nullptr, nullptr, 0, nullptr, 0, 0,
     "line 2, [server] connect_timeout_ms: \"0\" is not a positive number of milliseconds"},
    {"reply limit negative", "[server]\nreply_timeout_ms=-5\n", nullptr, nullptr, 0, nullptr, 0, 0,
     "line 2, [server] reply_timeout_ms: \"-5\" is not a positive number of milliseconds"},
    {"reply limit words", "[server]\nreply_timeout_ms=soon\n", nullptr, nullptr, 0, nullptr, 0, 0,
     "line 2, [server] reply_timeout_ms: \"soon\" is not a positive number of milliseconds"},
    {"the line is named", "; log-in\n[server]\nuser=kasa\n\nport=21x\n", nullptr, nullptr, 0,
     nullptr, 0, 0, "line 5, [server] port: \"21x\" is not a port number (1-65535)"},
    {"a comment after a value", "[server]\nport=211 ; default\n", nullptr, nullptr, 0, nullptr, 0,
     0,
     "line 2, [server] port: a blank followed by ; inside a value: a comment goes on a line of "
     "its own, and a value holding \" ;\" is written in double quotes"},
    {"a line that is no setting", "[server]\nuser kasa\n", nullptr, nullptr, 0, nullptr, 0, 0,
     "line 2: the line is not key=value, [section] or a comment"},
    {"password with the characters QSettings took", "[server]\npassword=Ab;cd\\12 ,#\n", "sysdba",
     "Ab;cd\\12 ,#", 211, "127.0.0.1", 5000, 15000, nullptr},
};

// Each row writes its ini text to a real file and loads it by path, so the reading of the file is
// covered along with the checks on the values.
TEST(ClientConfig, Table)
{
    for (const ConfigCase &c : kConfigCases) {
        SCOPED_TRACE(c.name);
        // A new directory for each pass, removed with its contents when the pass ends. A row
        // without a file therefore cannot pick up the etikon.ini of the row before it.
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("etikon.ini"));
        // Tests the pointer, not the length: for "" the file is still opened, which creates it,
        // and nothing is written.
        if (c.ini) {
            // The block ends before the load so that the destructor closes the file and flushes
            // its buffer; otherwise load could find the text still unwritten.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.ini);
        }
        // The error rows finish in this branch. Both the code and the full message must match, so
        // a reworded message in the loader has to be changed in the table too.
        if (c.error) {
            try {
                ClientConfig::load(path);
                // Without this a load that wrongly succeeds would pass unnoticed. It doesn't end
                // the test, so the later rows still run.
                ADD_FAILURE() << "no error for " << c.name;
            } catch (const RemoteError &e) {
                EXPECT_EQ(e.code(), QStringLiteral("config"));
                EXPECT_EQ(e.message(), path + u' ' + QString::fromUtf8(c.error));
            }
            // Keeps the placeholder values of an error row away from the comparisons below.
            continue;
        }
        // Not inside a try: an unexpected RemoteError leaves the test body, which fails the test
        // and skips the remaining rows.
        const ClientConfig config = ClientConfig::load(path);
        EXPECT_EQ(config.user, QString::fromUtf8(c.user));
        EXPECT_EQ(config.password, QString::fromUtf8(c.password));
        EXPECT_EQ(config.port, c.port);
        EXPECT_EQ(config.host, QString::fromUtf8(c.host));
        EXPECT_EQ(config.connectTimeoutMs, c.connectMs);
        EXPECT_EQ(config.replyTimeoutMs, c.replyMs);
    }
}

// Input and expected text are zero-terminated UTF-16 literals, since QString::fromUtf16 is called
// without a length.
struct LookupCase
{
    const char *name;
    const char16_t *barkod;
    const char16_t *expected;
};

const LookupCase kLookupCases[] = {
    {"plain", u"8690504012345",
     u"Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '8690504012345' or obrk2 like "
     u"'%8690504012345%'"},
    {"quote", u"86'90",
     u"Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '86''90' or obrk2 like "
     u"'%86''90%'"},
    {"percent", u"12%34",
     u"Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '12%34' or obrk2 like "
     u"'%12\\%34%' escape '\\'"},
    {"underscore", u"12_34",
     u"Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '12_34' or obrk2 like "
     u"'%12\\_34%' escape '\\'"},
    {"backslash", u"12\\34",
     u"Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '12\\34' or obrk2 like "
     u"'%12\\\\34%' escape '\\'"},
    {"quote and percent", u"'%",
     u"Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '''%' or obrk2 like "
     u"'%''\\%%' escape '\\'"},
    {"blanks kept", u" 869 050 ",
     u"Select ubarkod,uad,usonsatfiy from urunler where ubarkod = ' 869 050 ' or obrk2 like "
     u"'% 869 050 %'"},
    {"empty", u"",
     u"Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '' or obrk2 like '%%'"},
};

TEST(LookupCommand, Table)
{
    for (const LookupCase &c : kLookupCases)
        EXPECT_EQ(lookupCommandText(QString::fromUtf16(c.barkod)), QString::fromUtf16(c.expected))
            << c.name;
}

// Quoting for a literal is separate from escaping for LIKE: percent, underscore, backslash and
// outer blanks come through unchanged. A null string still gives a pair of quotes, and two quotes
// become six: each is doubled, making four, plus the enclosing pair.
TEST(LookupCommand, QuotedSql)
{
    EXPECT_EQ(quotedSql(QString()), QStringLiteral("''"));
    EXPECT_EQ(quotedSql(QStringLiteral("it's")), QStringLiteral("'it''s'"));
    EXPECT_EQ(quotedSql(QStringLiteral("''")), QStringLiteral("''''''"));
    EXPECT_EQ(quotedSql(QStringLiteral(" a%_\\ ")), QStringLiteral("' a%_\\ '"));
}

TEST(SQLConnection, DesignTimeParams)
{
    ClientConfig config;
    config.user = QStringLiteral("kasa");
    config.password = QStringLiteral("pw=1");
    config.port = 2110;
    config.host = QStringLiteral("10.0.0.5");
    // The lists are compared entry by entry, so order and spelling of the keys both count. The
    // loader entry is taken from the class itself and would match whatever its value; the check
    // that it is not empty covers that gap.
    const QStringList expected = {
        QStringLiteral("DriverUnit=Data.DBXDataSnap"),
        QStringLiteral("CommunicationProtocol=tcp/ip"),
        QStringLiteral("DatasnapContext=datasnap/"),
        QStringLiteral("DriverAssemblyLoader=") + SQLConnection::driverAssemblyLoader(),
        QStringLiteral("DriverName=DataSnap"),
        QStringLiteral("HostName=10.0.0.5"),
        QStringLiteral("port=2110"),
        QStringLiteral("Filters={}"),
        QStringLiteral("CommunicationIPVersion=IP_IPv4"),
        QStringLiteral("User_Name=kasa"),
        QStringLiteral("Password=pw=1"),
    };
    EXPECT_EQ(SQLConnection::designTimeParams(config), expected);
    EXPECT_FALSE(SQLConnection::driverAssemblyLoader().isEmpty());

    // Constructing the connection fills in the same list but doesn't connect, so no server is
    // needed.
    SQLConnection connection(config);
    EXPECT_EQ(connection.params(), expected);
    EXPECT_FALSE(connection.connected());
    // Keys are found whatever their case: the entries are written HostName and port.
    EXPECT_EQ(connection.paramValue(QStringLiteral("hostname")), QStringLiteral("10.0.0.5"));
    EXPECT_EQ(connection.paramValue(QStringLiteral("PORT")), QStringLiteral("2110"));
    // Only the first "=" separates key and value.
    EXPECT_EQ(connection.paramValue(QStringLiteral("Password")), QStringLiteral("pw=1"));
    // A key that isn't in the list gives an empty string, not an error, and must not be matched by
    // the HostName entry whose name it ends with.
    EXPECT_EQ(connection.paramValue(QStringLiteral("DBHostName")), QString());
}

TEST(SQLConnection, UnusableAddressIsAClearError)
{
    struct Case
    {
        const char *name;
        const char *host;
        // Text rather than a number, so that a word and an empty port can be tried.
        const char *port;
        const char *message;
    };
    // A host of blanks counts as empty and gives the same message. The port has the limits of the
    // ini file, but it is checked again on open because the parameters can be edited after the
    // configuration was loaded.
    const Case cases[] = {
        {"empty host", "", "211", "no price server address: the connection's HostName is empty"},
        {"blank host", "   ", "211", "no price server address: the connection's HostName is empty"},
        {"port word", "127.0.0.1", "abc",
         "the connection's port \"abc\" is not a port number (1-65535)"},
        {"port zero", "127.0.0.1", "0",
         "the connection's port \"0\" is not a port number (1-65535)"},
        {"port too big", "127.0.0.1", "65536",
         "the connection's port \"65536\" is not a port number (1-65535)"},
        {"port empty", "127.0.0.1", "",
         "the connection's port \"\" is not a port number (1-65535)"},
    };
    for (const Case &c : cases) {
        SQLConnection connection(ClientConfig{});
        int afterConnect = 0;
        connection.setAfterConnect([&] { ++afterConnect; });
        // The entries are changed in place through a reference, and open() has to work from the
        // edited list, not from the configuration given to the constructor. The prefixes are
        // matched with their exact case, unlike in paramValue.
        for (QString &p : connection.params()) {
            if (p.startsWith(QLatin1String("HostName=")))
                p = QStringLiteral("HostName=") + QString::fromUtf8(c.host);
            if (p.startsWith(QLatin1String("port=")))
                p = QStringLiteral("port=") + QString::fromUtf8(c.port);
        }
        try {
            connection.open();
            ADD_FAILURE() << c.name << ": open() succeeded";
        } catch (const RemoteError &e) {
            EXPECT_EQ(e.code(), QStringLiteral("config")) << c.name;
            EXPECT_EQ(e.message(), QString::fromUtf8(c.message)) << c.name;
        }
        EXPECT_FALSE(connection.connected()) << c.name;
        // The callback belongs to a completed connect, so a refused address must leave the count
        // at 0.
        EXPECT_EQ(afterConnect, 0) << c.name;
    }
}

// The default class name ends in a blank, and the dot is put directly after it: "TServerMethods1 "
// and "AS_GetRecords" give "TServerMethods1 .AS_GetRecords". Trimming the name would change the
// method asked for. No blank is added to a name set without one, and letters outside ASCII are
// kept.
TEST(DSProviderConnection, MethodNameKeepsTheBlank)
{
    SQLConnection connection(ClientConfig{});
    DSProviderConnection provider(&connection);
    EXPECT_EQ(provider.sqlConnection(), &connection);
    EXPECT_EQ(provider.serverClassName(), QStringLiteral("TServerMethods1 "));
    EXPECT_EQ(provider.methodName(QStringLiteral("AS_GetRecords")),
              QStringLiteral("TServerMethods1 .AS_GetRecords"));
    provider.setServerClassName(QStringLiteral("Sunucu Çağrı"));
    EXPECT_EQ(provider.methodName(QStringLiteral("AS_Ödeme")),
              QStringLiteral("Sunucu Çağrı.AS_Ödeme"));
}

TEST(ClientDataSet, ClosedDataSetRefusesFieldAccess)
{
    ClientDataSet cds;
    EXPECT_FALSE(cds.active());
    EXPECT_TRUE(cds.readOnly());
    EXPECT_EQ(cds.providerName(), QStringLiteral("DataSetProvider1"));
    // True rather than an error, unlike the row and field calls below, so a loop that runs until
    // eof ends at once on a closed dataset.
    EXPECT_TRUE(cds.eof());
    // A closed dataset has no rows to move over and no record count: asking is an error.
    EXPECT_THROW(cds.first(), RemoteError);
    EXPECT_THROW(cds.next(), RemoteError);
    EXPECT_THROW(cds.recordCount(), RemoteError);
    EXPECT_THROW(cds.asString(0), RemoteError);
    EXPECT_THROW(cds.asCurrency(0), RemoteError);
    EXPECT_THROW(cds.isNull(0), RemoteError);
    cds.close();  // closing a closed dataset sends nothing and needs no server
    EXPECT_THROW(cds.open(), RemoteError);  // no provider connection
    // The failed open must not leave the dataset marked as active.
    EXPECT_FALSE(cds.active());

    const QString text = QStringLiteral("Select 'Çay' from urunler");
    // The command can be set while the dataset is closed, even after a failed open, and is
    // returned unchanged.
    cds.setCommandText(text);
    EXPECT_EQ(cds.commandText(), text);
}

}  // namespace
