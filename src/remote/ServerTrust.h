#pragma once

#include "ClientConfig.h"

#include <QCoreApplication>
#include <QSslError>
#include <QString>

#include <optional>

class QSslSocket;

namespace etikon::remote {

// How the checker decides that the price server it reached is the shop's,
// before it sends its log-in (ClientConfig's tls, fingerprint and ca_file):
//
// - fingerprint=SHA256:... : the server's certificate must be exactly that
//   one (its SHA-256, as `etikon-server check` prints it).
// - ca_file=PATH : the certificate must be signed by that CA (the shop's own;
//   the system's CAs are not consulted), be valid now, and name the address
//   the checker connects to.
// - neither: trust on first use, like SSH. The first certificate seen at an
//   address and port is written to the pin file in the checker's folder
//   (tls-pins.txt beside etikon.ini, one "ADDRESS:PORT SHA256:..." line each,
//   replaced whole through a temporary file); from then on only that
//   certificate is taken there. A changed address (the settings panel) is a
//   new line. A different certificate is refused with both fingerprints and
//   what to do. A pinned certificate's dates are not checked: like an SSH
//   host key, what is trusted is the key, and a pinned server does not stop
//   working on a date.
//
// Nothing falls back to clear text: a handshake that fails, or a certificate
// that is not trusted, ends the connection before a byte of the log-in is
// sent.
class ServerTrust
{
    Q_DECLARE_TR_FUNCTIONS(etikon::remote::ServerTrust)

public:
    explicit ServerTrust(const ClientConfig &config) : m_config(config) {}

    // The pin file's name in the checker's folder.
    static QString pinFileName() { return QStringLiteral("tls-pins.txt"); }

    // Sets the socket up for the handshake with host (the name or address
    // the checker was given).
    void prepare(QSslSocket *socket, const QString &host) const;

    // After a completed handshake with the server at label ("host:port"):
    // returns normally when it is trusted (first use: its fingerprint is
    // recorded); throws RemoteError code "tls-untrusted" when it is not, and
    // "config" when the pin file cannot be read or written.
    void check(const QSslSocket &socket, const QString &label) const;

    // For a handshake that failed: the message of the RemoteError to throw
    // (the CA's verdicts when it refused the certificate).
    QString handshakeFailure(const QSslSocket &socket, const QString &label) const;

    // The pin file's fingerprint for label, if it has one; throws RemoteError
    // ("config") when the file exists but cannot be read.
    static std::optional<QString> pinnedFingerprint(const QString &pinFile, const QString &label);
    // Adds (or replaces) label's line; throws RemoteError ("config").
    static void recordPin(const QString &pinFile, const QString &label, const QString &fingerprint);

private:
    ClientConfig m_config;
};

}  // namespace etikon::remote
