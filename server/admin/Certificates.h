#pragma once

// `etikon-server cert`: a key and a self-signed certificate for the price
// service's TLS, and the maker behind it (also used by tests to play a
// shop's CA).
//
//   cert --cert PATH --key PATH [--names NAME,ADDRESS,...] [--days N] [--force]
//
// The key is ECDSA P-256: the handshake's signature costs the server tens of
// microseconds (an RSA 3072 signature costs milliseconds), the key and the
// certificate are small, and every TLS 1.2 and 1.3 stack the checker may run
// on (OpenSSL, Windows' Schannel) speaks it. The names (subjectAltName) are
// by default the host's name, its full name, "localhost" and every address
// of its network interfaces (link-local IPv6 ones left out); a checker that
// pins the certificate does not look at them, one that trusts a shop CA does.
// The validity is 10 years by default: a checker that pinned the
// certificate must be told of a new one by hand, so it should change when
// the server does, not on a calendar; `check`, the status page and /metrics
// show the expiry. It starts an hour before now, for clocks that run late.
//
// The key file is written with mode 0600 (readable by the user running the
// command only: the package runs it as root and gives the file to the
// service user), the certificate 0644; each through a temporary file and a
// rename, so a half-written file is never left under the name. Existing
// files are kept unless --force.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace etikon::server {

struct CertificateRequest
{
    // Host names and IP addresses (subjectAltName); the first is also the
    // subject's common name. At least one.
    QStringList names;
    QDateTime notBefore;
    QDateTime notAfter;
    // A certificate authority's certificate (basicConstraints CA:TRUE,
    // keyCertSign) instead of a server's.
    bool authority = false;
    // The issuer's PEM certificate and key; both empty: self-signed.
    QByteArray issuerCertificatePem;
    QByteArray issuerKeyPem;
};

struct MadeCertificate
{
    QByteArray certificatePem;
    QByteArray keyPem;  // PKCS#8, not encrypted
};

// Makes a new ECDSA P-256 key and a certificate for it; nullopt with one
// sentence in *error (a name that is neither a host name nor an address, an
// issuer that cannot be read).
std::optional<MadeCertificate> makeCertificate(const CertificateRequest &request, QString *error);

// The names a certificate of this host gets by default.
QStringList defaultCertificateNames();

int runCert(const QStringList &args);

}  // namespace etikon::server
