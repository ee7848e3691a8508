/*
 * Turns each accepted descriptor into a pending connection, as a QSslSocket owned by the listener
 * when TLS sockets are on, else as QTcpServer's own.
 */
#include "service/Listener.h"

#include <QSslSocket>

#include <unistd.h>

namespace etikon::server {

void Listener::incomingConnection(qintptr descriptor)
{
    if (!m_tls) {
        QTcpServer::incomingConnection(descriptor);
        return;
    }
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(int(descriptor));
        return;
    }
    addPendingConnection(socket);
}

}  // namespace etikon::server
