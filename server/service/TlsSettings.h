#pragma once

// TLS on the price-service port: the mode, the server's certificate and key,
// and what they say (for the log, `check` and the status page).
//
// The transport is Qt's QSslSocket on the OpenSSL backend. Sessions already
// are QTcpSocket users on one Qt event loop with their bounds (unsent bytes,
// read buffer, log-in time limit) written against that API; a QSslSocket is
// a QTcpSocket, starts unencrypted, can peek at the first byte without
// consuming it and then start the server handshake on the same socket, so
// one listener serves both TLS and (in optional mode) clear text with the
// session code unchanged around it. OpenSSL is used directly only where Qt
// has no API: making keys and certificates, and checking that a key belongs
// to its certificate.
//
// Server settings: TLS 1.2 or later (1.3 preferred: OpenSSL picks the
// highest both sides speak), no client certificates, no session tickets
// (terminals hold one connection for months, so resumption saves nothing).

#include <QDateTime>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

#include <optional>

namespace etikon::server {

enum class TlsMode {
    Off,       // clear text only, exactly as a server without TLS
    Optional,  // TLS and clear text on the same port, told apart by the first byte
    Required,  // TLS only; a clear-text client gets a tls-required error
};

QString tlsModeName(TlsMode mode);
std::optional<TlsMode> tlsModeFromName(QStringView name);

// What a certificate file says.
struct CertificateInfo
{
    QString fingerprint;  // "SHA256:AB:CD:..." (protocol/Fingerprint.h)
    QStringList names;    // subjectAltName host names and addresses
    QString subject;      // the common name
    QDateTime notBefore;
    QDateTime notAfter;
    QString keyType;  // "ECDSA P-256", "RSA 2048"
    bool selfSigned = false;
};

// Reads a PEM certificate; false with one sentence in *error.
bool readCertificate(const QString &path, CertificateInfo *info, QString *error);

// Reads the certificate and its PEM private key and checks that they belong
// together. On success *configuration is the server side's TLS configuration
// and *info what the certificate says; false with one sentence in *error
// naming the file at fault. The validity dates are not checked here (`check`
// reports them; the server starts with an expired certificate and logs it,
// since pinned terminals keep working).
bool loadServerTls(const QString &certificatePath,
                   const QString &keyPath,
                   QSslConfiguration *configuration,
                   CertificateInfo *info,
                   QString *error);

// One line for the log and `check`: "SHA256:..., names a, b, expires
// 2035-01-01 (ECDSA P-256)".
QString describeCertificate(const CertificateInfo &info);

}  // namespace etikon::server
