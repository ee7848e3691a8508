#pragma once

// The start of most server tests in one object: a catalogue with the given
// products (on either backend), a real etikon-server serving it, and a
// client logged in to it.
//
//     ServedCatalogue served;
//     QString error;
//     ASSERT_TRUE(served.start(kProducts, {QStringLiteral("--max-connections"),
//                                          QStringLiteral("2")}, &error)) << error;
//     served.client().query(kLookup);

#include "Backends.h"
#include "RawClient.h"
#include "TestServer.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace etikon::test {

class ServedCatalogue
{
public:
    // Makes the product table with these rows (BackendCatalogue), starts
    // the server on it with extraArgs (TestServer::start) and logs the
    // client in. False with the reason in *error when any step fails.
    bool start(Backend backend,
               const QList<Product> &products,
               const QStringList &extraArgs = {},
               QString *error = nullptr);
    // The same on SQLite.
    bool start(const QList<Product> &products,
               const QStringList &extraArgs = {},
               QString *error = nullptr)
    {
        return start(Backend::Sqlite, products, extraArgs, error);
    }
    // Starts the server on a catalogue made otherwise (a --catalogue value,
    // or a SQLite path) and logs the client in.
    bool serve(const QString &catalogue,
               const QStringList &extraArgs = {},
               QString *error = nullptr);

    TestServer &server() { return m_server; }
    RawClient &client() { return m_client; }
    // The catalogue start() made; only after start().
    const BackendCatalogue &catalogue() const { return *m_catalogue; }
    quint16 port() const { return m_server.port(); }

    // Whether the server was given TLS (server().setTls before start): its
    // clients then speak TLS.
    bool usesTls() const;

    // Another client logged in to the server, from the local address from
    // if given; nullptr with the reason in *why when refused.
    std::unique_ptr<RawClient> logIn(QString *why = nullptr, const QHostAddress &from = {});

private:
    TestServer m_server;
    std::unique_ptr<BackendCatalogue> m_catalogue;
    RawClient m_client;
};

}  // namespace etikon::test
