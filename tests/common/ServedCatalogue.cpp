/*
 * Turns a list of products into a running server with a client logged in to it. start() puts the
 * catalogue in the server's own temporary directory and passes its spec to serve(), which starts
 * the process first and logs in second; the first step that fails ends the chain. A TLS mode has
 * to be set on the server before either call, because the clients follow that mode.
 */
#include "ServedCatalogue.h"

#include <stdexcept>

namespace etikon::test {

bool ServedCatalogue::start(Backend backend,
                            const QList<Product> &products,
                            const QStringList &extraArgs,
                            QString *error)
{
    try {
        m_catalogue = std::make_unique<BackendCatalogue>(backend, m_server.dir(), products);
    } catch (const std::exception &e) {
        if (error)
            *error =
                QStringLiteral("cannot make the %1 catalogue: %2")
                    .arg(QString::fromStdString(backendName(backend)), QString::fromUtf8(e.what()));
        return false;
    }
    return serve(m_catalogue->spec(), extraArgs, error);
}

bool ServedCatalogue::serve(const QString &catalogue, const QStringList &extraArgs, QString *error)
{
    if (!m_server.start(catalogue, extraArgs, error))
        return false;
    m_client.setTls(usesTls());
    QString why;
    if (m_client.logIn(m_server.port(), m_server.user(), m_server.password(), &why))
        return true;
    if (error)
        *error = QStringLiteral("the client's log-in failed: %1").arg(why);
    return false;
}

bool ServedCatalogue::usesTls() const
{
    // "optional" counts as TLS here; an unset mode and "off" both mean clear text.
    return !m_server.tlsMode().isEmpty() && m_server.tlsMode() != QLatin1String("off");
}

std::unique_ptr<RawClient> ServedCatalogue::logIn(QString *why, const QHostAddress &from)
{
    auto client = std::make_unique<RawClient>();
    client->setTls(usesTls());
    if (!client->logIn(m_server.port(), m_server.user(), m_server.password(), why, from))
        return nullptr;
    return client;
}

}  // namespace etikon::test
