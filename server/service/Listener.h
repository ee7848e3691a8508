#pragma once

// The price service's listening socket. When TLS may be spoken it accepts
// every connection as a QSslSocket, still unencrypted: the session looks at
// the first byte the client sends and starts the server handshake on that
// same socket (Session.h). Otherwise it hands out QTcpServer's own sockets,
// so that a server without TLS runs exactly the code it always did.

#include <QTcpServer>

namespace etikon::server {

class Listener : public QTcpServer
{
public:
    using QTcpServer::QTcpServer;

    void setTlsSockets(bool tls) { m_tls = tls; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    bool m_tls = false;
};

}  // namespace etikon::server
