// The client stack's TLS against the real price server on loopback: trust on
// first use (first use, match, mismatch, a new address), a fingerprint in
// etikon.ini, a shop CA (good, expired, for another name, from another CA),
// the mismatched modes (a clear client at a server that requires TLS, a TLS
// client at a clear server), the settings that cannot be used, and what IT's
// --show-fingerprint sees. A refused server never sees the log-in: its log
// is read for that.
#include "ClientConfig.h"
#include "Fingerprint.h"
#include "RemoteError.h"
#include "SQLConnection.h"
#include "ServerTrust.h"
#include "TestCertificates.h"
#include "TestData.h"
#include "TestServer.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <optional>

using namespace etikon::remote;
using namespace etikon::test;

namespace {

// The server needs a catalogue to start with. The tests here log in and do not fetch, so one row
// is enough.
const QList<Product> kProducts = {
    {QStringLiteral("8690504012345"), QStringLiteral("Çay 1 kg"), QStringLiteral("12.5"), {}}};

// Carries an error as a value, so that tables of cases can hold successes and failures side by
// side.
struct Outcome
{
    QString code;  // "" when the log-in succeeded
    QString message;
};

// Opens a connection with config to host and logs in.
Outcome connectWith(const ClientConfig &config, const QString &host = QStringLiteral("127.0.0.1"))
{
    SQLConnection connection(config);
    for (QString &p : connection.params())
        if (p.startsWith(QLatin1String("HostName=")))
            p = QStringLiteral("HostName=") + host;
    // The connection is local and closes when the function returns, so each successful call is a
    // separate log-in in the server's log.
    try {
        connection.open();
        return {};
    } catch (const RemoteError &e) {
        return {e.code(), e.message()};
    }
}

// A missing file reads as an empty string, so tests that need to know whether the file is there
// ask QFile::exists.
QString readText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Unlike the fixture of the other test file, SetUp starts no server: each test calls start() with
// the mode and certificate it needs, and may call it again to swap them.
class ClientTls : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_catalogue = server.dir() + QStringLiteral("/c.db");
        writeSqliteCatalogue(m_catalogue, kProducts);
    }

    // Starts the server with TLS (its own certificate from `etikon-server
    // cert`, or the given one).
    void start(const QString &mode = QStringLiteral("required"),
               const CertificateFiles *certificate = nullptr)
    {
        QString error;
        // The server may still be running from an earlier start() in the same test; it is stopped
        // before its TLS settings change.
        server.stop();
        ASSERT_TRUE(server.setTls(mode, &error)) << error.toStdString();
        QStringList extra;
        if (certificate)
            extra = {QStringLiteral("--tls-cert"), certificate->certificate,
                     QStringLiteral("--tls-key"), certificate->key};
        // m_port is 0 for the first start and the port in use from then on. A server with a new
        // certificate therefore comes back at the same address, which is what makes its pin apply.
        ASSERT_TRUE(server.start(QStringLiteral("sqlite:") + m_catalogue, extra, &error, m_port))
            << error.toStdString();
        m_port = server.port();
    }

    // Valid after start(), since it reads the port. The host is left to connectWith. The pin file
    // lies in a folder of the client's own, apart from the server's files.
    ClientConfig config() const
    {
        ClientConfig c;
        c.user = server.user();
        c.password = server.password();
        c.port = server.port();
        c.connectTimeoutMs = 5000;
        c.replyTimeoutMs = 5000;
        c.pinFile = m_folder.filePath(ServerTrust::pinFileName());
        return c;
    }

    QString pinFile() const { return m_folder.filePath(ServerTrust::pinFileName()); }
    // The address in the form used as the key in the pin file.
    QString label() const { return QStringLiteral("127.0.0.1:%1").arg(server.port()); }
    // Counts over the whole log, which is kept across restarts, so the number is a running total
    // for the test.
    qsizetype logIns() const { return server.log().count(QStringLiteral("-> connected in")); }
    // Waits (at most 5 s) until the log holds count log-ins.
    bool waitForLogIns(qsizetype count) const
    {
        // The log is written on the server's own thread, so a log-in can be missing from it for a
        // moment after the client has finished.
        QDeadlineTimer deadline(5000);
        while (logIns() < count && !deadline.hasExpired())
            QThread::msleep(10);
        // Equal, not at least: one log-in too many fails as well.
        return logIns() == count;
    }

    TestServer server;
    QTemporaryDir m_folder;
    QString m_catalogue;
    quint16 m_port = 0;
};

// Takes one address through the life of a pin: written at first use, matched, refused for another
// certificate, and written anew once it has been removed.
TEST_F(ClientTls, TrustOnFirstUseThenMatchThenMismatch)
{
    start();
    // First use: accepted and pinned.
    EXPECT_EQ(connectWith(config()).code, QString());
    EXPECT_EQ(ServerTrust::pinnedFingerprint(pinFile(), label()), server.certificateFingerprint());
    // A pin is one line: address, blank, fingerprint.
    EXPECT_TRUE(readText(pinFile()).contains(label() + u' ' + server.certificateFingerprint()));
    // Match: accepted, the file unchanged.
    const QString before = readText(pinFile());
    EXPECT_EQ(connectWith(config()).code, QString());
    EXPECT_EQ(readText(pinFile()), before);
    EXPECT_TRUE(waitForLogIns(2));

    // The same address and port now shows another certificate.
    const CertificateFiles other = makeSelfSignedCertificate(
        server.dir(), QStringLiteral("impostor"), {QStringLiteral("127.0.0.1")});
    // Same address and port, and a certificate made out for that address: the fingerprint is all
    // that differs.
    start(QStringLiteral("required"), &other);
    const Outcome refused = connectWith(config());
    EXPECT_EQ(refused.code, QStringLiteral("tls-untrusted"));
    EXPECT_TRUE(refused.message.contains(other.fingerprint)) << refused.message.toStdString();
    // certificateFingerprint() is still that of the server's own certificate, the pinned one. The
    // message has to name both, so that staff can compare them.
    EXPECT_TRUE(refused.message.contains(server.certificateFingerprint()))
        << refused.message.toStdString();
    EXPECT_TRUE(refused.message.contains(QStringLiteral("removes the line"))) << "what to do";
    EXPECT_TRUE(refused.message.contains(pinFile()));
    EXPECT_EQ(readText(pinFile()), before) << "a refusal changes no pin";
    EXPECT_TRUE(waitForLogIns(2)) << "the refused server saw no log-in";

    // A member of staff removes the line: the next certificate is pinned.
    QFile::remove(pinFile());
    // With no pin left this is a first use again, and the certificate refused a moment ago is
    // taken.
    EXPECT_EQ(connectWith(config()).code, QString());
    EXPECT_EQ(ServerTrust::pinnedFingerprint(pinFile(), label()), other.fingerprint);
}

TEST_F(ClientTls, ANewAddressStartsAPinOfItsOwn)
{
    start();
    ClientConfig c = config();
    // Another address's pin, with another fingerprint, and a comment.
    const QString otherLine = QStringLiteral("10.0.0.9:211 SHA256:") +
                              QString(QStringLiteral("AB:")).repeated(31) + QStringLiteral("AB");
    // The file exists before the client's first connection, so the client has to add to it and not
    // replace it.
    QFile f(pinFile());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(("# kept\n" + otherLine + "\n").toUtf8());
    // Closed so that the text is on disk before the client reads the file.
    f.close();
    struct Case
    {
        const char *name;
        QString host;
    };
    const Case cases[] = {
        {"by address", QStringLiteral("127.0.0.1")},
        {"by name", QStringLiteral("localhost")},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(connectWith(c, k.host).code, QString()) << k.name;
        EXPECT_EQ(ServerTrust::pinnedFingerprint(pinFile(),
                                                 QStringLiteral("%1:%2").arg(k.host).arg(c.port)),
                  server.certificateFingerprint())
            << k.name;
    }
    const QString text = readText(pinFile());
    EXPECT_TRUE(text.contains(otherLine)) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("# kept"))) << text.toStdString();
}

TEST_F(ClientTls, AFingerprintInTheSettingsIsTheOnlyOneTaken)
{
    start();
    // Well formed, being made from 32 bytes as a SHA-256 digest has, but it belongs to no
    // certificate used here.
    const QString wrong = etikon::protocol::fingerprintText(QByteArray(32, '\x5a'));
    struct Case
    {
        const char *name;
        QString fingerprint;
        QString code;
    };
    // mid(7) cuts off "SHA256:", which has seven characters; without colons and in lower case, 64
    // hex digits remain. Both spellings must be accepted.
    const Case cases[] = {
        {"as check prints it", server.certificateFingerprint(), QString()},
        {"lower case without colons", server.certificateFingerprint().mid(7).remove(u':').toLower(),
         QString()},
        {"another", wrong, QStringLiteral("tls-untrusted")},
    };
    for (const Case &k : cases) {
        ClientConfig c = config();
        c.fingerprint = k.fingerprint;
        const Outcome o = connectWith(c);
        EXPECT_EQ(o.code, k.code) << k.name << ": " << o.message.toStdString();
        if (!k.code.isEmpty()) {
            // The message names the fingerprint that was expected and the one the server showed.
            EXPECT_TRUE(o.message.contains(wrong)) << k.name;
            EXPECT_TRUE(o.message.contains(server.certificateFingerprint())) << k.name;
        }
    }
    EXPECT_FALSE(QFile::exists(pinFile())) << "a pinned fingerprint writes no pin file";
    // Two of the three cases log in.
    EXPECT_TRUE(waitForLogIns(2));
}

// With a CA file the client judges the certificate by issuer, name and dates and uses no pins.
TEST_F(ClientTls, AShopCaVouchesForNameAndDates)
{
    const TestAuthority shop(server.dir());
    QTemporaryDir elsewhere;
    // A second authority in a folder of its own. The client is never given its certificate.
    const TestAuthority stranger(elsewhere.path());
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Certificates for both names, so the two good cases can connect by address and by name.
    const QStringList here{QStringLiteral("127.0.0.1"), QStringLiteral("localhost")};
    struct Case
    {
        const char *name;
        CertificateFiles certificate;
        QString host;
        QString code;
        QString reason;  // in the message
    };
    // Each refused certificate differs from the good ones in one respect: its dates, its name or
    // its issuer. The reason expected in the message therefore points at the check that failed.
    const Case cases[] = {
        {"good, by address", shop.issue("good", here, now.addDays(-1), now.addDays(30)),
         QStringLiteral("127.0.0.1"), QString(), QString()},
        {"good, by name", shop.issue("good2", here, now.addDays(-1), now.addDays(30)),
         QStringLiteral("localhost"), QString(), QString()},
        {"expired", shop.issue("expired", here, now.addDays(-30), now.addDays(-1)),
         QStringLiteral("127.0.0.1"), QStringLiteral("tls"), QStringLiteral("expired")},
        {"another name",
         shop.issue("wrongname", {QStringLiteral("kasa-9.shop.test")}, now.addDays(-1),
                    now.addDays(30)),
         QStringLiteral("127.0.0.1"), QStringLiteral("tls"), QStringLiteral("host name")},
        {"another CA", stranger.issue("stranger", here, now.addDays(-1), now.addDays(30)),
         QStringLiteral("127.0.0.1"), QStringLiteral("tls"), QStringLiteral("issuer")},
    };
    for (const Case &k : cases) {
        start(QStringLiteral("required"), &k.certificate);
        ClientConfig c = config();
        c.caFile = shop.certificateFile();
        // The log carries over from case to case, so log-ins are compared with the number before
        // this attempt and not with a fixed one.
        const qsizetype before = logIns();
        const Outcome o = connectWith(c, k.host);
        EXPECT_EQ(o.code, k.code) << k.name << ": " << o.message.toStdString();
        EXPECT_TRUE(o.message.contains(k.reason, Qt::CaseInsensitive))
            << k.name << ": " << o.message.toStdString();
        // The server writes its log on a thread of its own.
        if (k.code.isEmpty())
            EXPECT_TRUE(waitForLogIns(before + 1)) << k.name;
        else
            EXPECT_EQ(logIns(), before) << k.name << ": the refused server saw no log-in";
    }
    EXPECT_FALSE(QFile::exists(pinFile())) << "CA mode writes no pin file";
}

TEST_F(ClientTls, MismatchedModesSayWhatIsWrongAtOnce)
{
    // A clear-text client at a server that requires TLS.
    start();
    // Also used at the end of the test, against the server without TLS; that works because start()
    // keeps the port.
    ClientConfig clear = config();
    clear.tls = false;
    const Outcome refused = connectWith(clear);
    EXPECT_EQ(refused.code, QStringLiteral("tls-required")) << refused.message.toStdString();
    // A TLS client at a server without TLS: a handshake failure, not a wait.
    start(QString());
    // The empty mode above has restarted the server without TLS, so the client's handshake meets a
    // server that cannot answer it.
    const Outcome failed = connectWith(config());
    EXPECT_EQ(failed.code, QStringLiteral("tls")) << failed.message.toStdString();
    EXPECT_TRUE(failed.message.contains(QStringLiteral("without TLS")))
        << failed.message.toStdString();
    // No certificate was seen in either attempt, so there was nothing to pin.
    EXPECT_FALSE(QFile::exists(pinFile()));
    // tls=off at a server without TLS talks as always.
    EXPECT_EQ(connectWith(clear).code, QString());
}

// Needs no server: the settings are checked while etikon.ini is loaded, before any connection is
// tried.
TEST(ClientTlsSettings, SettingsThatCannotBeUsedStopTheStart)
{
    QTemporaryDir dir;
    // Lies beside etikon.ini, which refers to it by its bare name. It exists and can be read, but
    // its content is not a certificate.
    const QString ca = dir.filePath(QStringLiteral("ca.crt"));
    writeBytes(ca, "not a certificate\n");
    const QString fingerprint = etikon::protocol::fingerprintText(QByteArray(32, '\x11'));
    struct Case
    {
        const char *name;
        QByteArray lines;
        QString error;  // "" = loads
    };
    const Case cases[] = {
        {"default", "", QString()},
        {"off", "tls=off\n", QString()},
        {"require", "tls=require\n", QString()},
        {"a fingerprint", "fingerprint=" + fingerprint.toUtf8() + "\n", QString()},
        {"yes is not a mode", "tls=yes\n", QStringLiteral("\"yes\" is not require or off")},
        {"a short fingerprint", "fingerprint=SHA256:AB:CD\n",
         QStringLiteral("is not a certificate fingerprint")},
        {"a CA file that is not one", "ca_file=ca.crt\n",
         QStringLiteral("holds no PEM certificate")},
    };
    for (const Case &k : cases) {
        const QString path = dir.filePath(QStringLiteral("etikon.ini"));
        // The same file is overwritten for each case; the lines under test land in the [server]
        // section.
        writeBytes(path, "[server]\nuser=sysdba\n" + k.lines);
        try {
            const ClientConfig c = ClientConfig::load(path);
            EXPECT_TRUE(k.error.isEmpty()) << k.name << ": loaded";
            // TLS is on unless it is switched off: the empty case and the one with just a
            // fingerprint expect it too.
            EXPECT_EQ(c.tls, !k.lines.startsWith("tls=off")) << k.name;
            // The pin file's default place is the folder of etikon.ini.
            EXPECT_EQ(c.pinFile, dir.filePath(ServerTrust::pinFileName())) << k.name;
        } catch (const RemoteError &e) {
            EXPECT_EQ(e.code(), QStringLiteral("config")) << k.name;
            // An error in a case that should load fails here too, since such a case has no
            // expected text.
            EXPECT_TRUE(!k.error.isEmpty() && e.message().contains(k.error))
                << k.name << ": " << e.message().toStdString();
        }
    }
}

}  // namespace
