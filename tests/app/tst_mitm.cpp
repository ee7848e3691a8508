// Someone between the checker and its server: a proxy on loopback that
// rewrites the price in the server's reply (12,5 ₺ becomes 10,5 ₺). In clear
// text (tls=off on both sides) the window shows the forged price, which is
// what this proxy is able to do; with TLS the proxy must show its own
// certificate, and the window, which pinned the server's certificate at its
// first connection through the same address, refuses: the report names the
// problem, no label shows the forged price, and the proxy never sees the
// log-in. The proxy runs on a thread of its own with blocking, bounded
// waits (the window's lookup blocks this thread).
#include "ErrorText.h"
#include "ExceptionReport.h"
#include "FormHarness.h"
#include "TestCertificates.h"
#include "TestServer.h"
#include "Translations.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSettings>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

using etikon::test::catchReport;
using etikon::test::startForm;
using etikon::test::TestServer;

namespace {

// Hands out the accepted connections' descriptors, so that the proxy makes
// the socket it needs (a TLS server socket or a plain one) on them.
class DescriptorServer : public QTcpServer
{
public:
    QList<qintptr> accepted;

protected:
    void incomingConnection(qintptr descriptor) override { accepted.append(descriptor); }
};

// A proxy on 127.0.0.1:port() in front of the server at upstreamPort.
// Relay mode passes bytes untouched (TLS goes through end to end); attack
// mode ends the client's TLS with its own certificate (when tls), speaks to
// the server itself, and rewrites "12.5000" into "10.5000" in every reply.
class Proxy
{
public:
    enum class Mode { Relay, Attack };

    Proxy(quint16 upstreamPort, bool tls, const etikon::test::CertificateFiles &own)
        : m_upstream(upstreamPort), m_tls(tls), m_own(own)
    {
        std::promise<quint16> listening;
        auto port = listening.get_future();
        m_thread = std::thread([this, &listening] { run(&listening); });
        m_port = port.get();
    }
    ~Proxy()
    {
        m_stop = true;
        m_thread.join();
    }

    quint16 port() const { return m_port; }
    void setMode(Mode mode) { m_mode = mode; }
    // Everything the client sent that the proxy could read (decrypted in
    // attack mode).
    QByteArray fromClient() const
    {
        const std::lock_guard lock(m_mutex);
        return m_fromClient;
    }

private:
    void run(std::promise<quint16> *listening)
    {
        DescriptorServer server;
        server.listen(QHostAddress::LocalHost, 0);
        listening->set_value(server.serverPort());
        while (!m_stop) {
            server.waitForNewConnection(50);
            while (!server.accepted.isEmpty())
                serve(server.accepted.takeFirst());
        }
    }

    std::unique_ptr<QSslSocket> tlsSocket() const
    {
        auto s = std::make_unique<QSslSocket>();
        QSslConfiguration c = s->sslConfiguration();
        c.setPeerVerifyMode(QSslSocket::VerifyNone);
        c.setCaCertificates({});
        s->setSslConfiguration(c);
        return s;
    }

    void serve(qintptr descriptor)
    {
        const bool attack = m_mode == Mode::Attack;
        const bool terminate = attack && m_tls;
        std::unique_ptr<QTcpSocket> client =
            terminate ? tlsSocket() : std::make_unique<QTcpSocket>();
        std::unique_ptr<QTcpSocket> server =
            terminate ? tlsSocket() : std::make_unique<QTcpSocket>();
        if (!client->setSocketDescriptor(descriptor))
            return;
        server->connectToHost(QHostAddress::LocalHost, m_upstream);
        if (!server->waitForConnected(5000))
            return;
        if (terminate) {
            auto *c = static_cast<QSslSocket *>(client.get());
            c->setLocalCertificate(QSslCertificate::fromPath(m_own.certificate).value(0));
            QFile keyFile(m_own.key);
            keyFile.open(QIODevice::ReadOnly);
            c->setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
            c->startServerEncryption();
            auto *s = static_cast<QSslSocket *>(server.get());
            s->startClientEncryption();
            if (!c->waitForEncrypted(5000) || !s->waitForEncrypted(5000))
                return;
        }
        const QDeadlineTimer deadline(20000);
        while (!m_stop && !deadline.hasExpired() &&
               client->state() == QAbstractSocket::ConnectedState &&
               server->state() == QAbstractSocket::ConnectedState) {
            client->waitForReadyRead(10);
            const QByteArray up = client->readAll();
            if (!up.isEmpty()) {
                {
                    const std::lock_guard lock(m_mutex);
                    m_fromClient += up;
                }
                server->write(up);
                server->waitForBytesWritten(1000);
            }
            server->waitForReadyRead(10);
            QByteArray down = server->readAll();
            if (!down.isEmpty()) {
                if (attack)
                    down.replace("\"12.5000\"", "\"10.5000\"");
                client->write(down);
                client->waitForBytesWritten(1000);
            }
        }
    }

    quint16 m_upstream;
    bool m_tls;
    etikon::test::CertificateFiles m_own;
    std::atomic<Mode> m_mode{Mode::Relay};
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    QByteArray m_fromClient;
    quint16 m_port = 0;
    std::thread m_thread;
};

}  // namespace

class TestMitm : public QObject
{
    Q_OBJECT

private slots:
    void forgedPriceIsRefused_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("clear text: the forgery gets through") << false;
        QTest::newRow("TLS: the checker refuses") << true;
    }
    void forgedPriceIsRefused()
    {
        QFETCH(bool, tls);
        TestServer server;
        const QString catalogue = server.dir() + QStringLiteral("/catalogue.db");
        etikon::test::writeSqliteCatalogue(
            catalogue, {{"8690504012345", "Sütaş Yağlı Süt 1 L", "12.5", std::nullopt}});
        QString error;
        QVERIFY2(server.setTls(tls ? QStringLiteral("required") : QString(), &error),
                 qPrintable(error));
        QVERIFY2(server.start(QStringLiteral("sqlite:") + catalogue, {}, &error),
                 qPrintable(error));
        QTemporaryDir folder;
        QVERIFY(QDir::setCurrent(folder.path()));
        const auto back = qScopeGuard([] { QDir::setCurrent(QDir::tempPath()); });
        const auto impostor = etikon::test::makeSelfSignedCertificate(
            folder.path(), QStringLiteral("impostor"), {QStringLiteral("127.0.0.1")});
        Proxy proxy(server.port(), tls, impostor);
        // The checker knows the server only through the proxy's address.
        server.writeClientIni(folder.path());
        {
            QSettings ini(QStringLiteral("etikon.ini"), QSettings::IniFormat);
            ini.setValue(QStringLiteral("server/port"), int(proxy.port()));
        }
        etikon::test::writeBytes(QStringLiteral("ip.snc"), "127.0.0.1\r\n");
        QVERIFY(installLanguage(QStringLiteral("tr")));
        etikon::runtime::ExceptionReport::setDescriber(&ErrorText::describe);
        const auto restore = qScopeGuard([] {
            installLanguage(QStringLiteral("en"));
            etikon::runtime::ExceptionReport::setDescriber({});
        });

        // The first connection goes through untouched (and, with TLS, pins
        // the server's certificate for the proxy's address).
        {
            auto form = startForm();
            QTest::keyClicks(form->Edit1, QStringLiteral("8690504012345"));
            const QString report =
                catchReport([&] { QTest::keyClick(form->Edit1, Qt::Key_Return); });
            QVERIFY2(report.isEmpty(), qPrintable(report));
            // The result shows from the event loop, after the key handler.
            QTRY_COMPARE(form->Label4->text(), QStringLiteral("12,5 ₺"));
        }

        // Now the proxy attacks.
        proxy.setMode(Proxy::Mode::Attack);
        const qsizetype seenBefore = proxy.fromClient().size();
        auto form = startForm();
        QTest::keyClicks(form->Edit1, QStringLiteral("8690504012345"));
        const QString report = catchReport([&] { QTest::keyClick(form->Edit1, Qt::Key_Return); });
        QCoreApplication::processEvents();
        if (!tls) {
            // What TLS is for: in clear text the forged price is shown.
            QVERIFY2(report.isEmpty(), qPrintable(report));
            QTRY_COMPARE(form->Label4->text(), QStringLiteral("10,5 ₺"));
            QVERIFY(proxy.fromClient().contains(server.password().toUtf8()));
            return;
        }
        QVERIFY2(report.startsWith(QStringLiteral("Fiyat sunucusu doğrulanamadı")),
                 qPrintable(report));
        QVERIFY2(report.contains(impostor.fingerprint), qPrintable(report));
        QVERIFY2(report.contains(server.certificateFingerprint()), qPrintable(report));
        // Given the event loop's turn, no label shows anything of the reply.
        QTest::qWait(200);
        QCOMPARE(form->Label4->text(), QStringLiteral("0 .TL"));
        QCOMPARE(form->Label3->text(), QStringLiteral("Ürün Adı.."));
        QVERIFY(!form->Label4->text().contains(QStringLiteral("10,5")));
        // Nothing of the log-in reached the proxy in a form it can read.
        QCOMPARE(proxy.fromClient().size(), seenBefore);
        QVERIFY(!proxy.fromClient().contains(server.password().toUtf8()));
    }
};

QTEST_MAIN(TestMitm)
#include "tst_mitm.moc"
