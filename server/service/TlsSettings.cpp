/*
 * Turns a PEM certificate and key into the server's QSslConfiguration, and a certificate alone
 * into a CertificateInfo for display. Both paths go through readPem and parseCertificate;
 * loadServerTls then reads the key, checks that it fits the certificate and builds the
 * configuration as its last step. A step that fails writes its sentence to *error and ends the
 * run, so the message is about the first problem met. *info is filled before the key is read, so
 * it can hold data even when loadServerTls returns false.
 */
#include "service/TlsSettings.h"

#include "Fingerprint.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace etikon::server {

namespace {

// PEM files are small; anything larger is not one.
constexpr qint64 kMaxPemBytes = 1024 * 1024;

bool readPem(const QString &path, const QString &what, QByteArray *bytes, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error =
            QStringLiteral("cannot read the TLS %1 %2: %3").arg(what, path, file.errorString());
        return false;
    }
    *bytes = file.read(kMaxPemBytes + 1);
    // One byte more than the limit was asked for: a file of exactly 1048576 bytes passes, while a
    // larger one yields 1048577 and is refused without being read whole.
    if (bytes->size() > kMaxPemBytes) {
        *error = QStringLiteral("the TLS %1 %2 is larger than %3 bytes: not a PEM file")
                     .arg(what, path)
                     .arg(kMaxPemBytes);
        return false;
    }
    return true;
}

// The curve is named by key size alone: 256 and 384 bits get a P name, and another size, such as
// 521, gives "ECDSA 521 bits".
QString keyTypeOf(const QSslKey &key)
{
    switch (key.algorithm()) {
        case QSsl::Ec:
            return key.length() == 256   ? QStringLiteral("ECDSA P-256")
                   : key.length() == 384 ? QStringLiteral("ECDSA P-384")
                                         : QStringLiteral("ECDSA %1 bits").arg(key.length());
        case QSsl::Rsa:
            return QStringLiteral("RSA %1").arg(key.length());
        default:
            return QStringLiteral("other key type");
    }
}

// Whether the PEM private key belongs to the PEM certificate (Qt has no
// call for it; the handshake would fail only at the first client).
bool keyMatchesCertificate(const QByteArray &certificatePem, const QByteArray &keyPem)
{
    // BIO_new_mem_buf reads the caller's bytes in place, so both arrays must outlive the BIOs. The
    // unique_ptrs free the OpenSSL objects on every return path.
    const std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
        BIO_new_mem_buf(certificatePem.constData(), int(certificatePem.size())), BIO_free);
    const std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
        BIO_new_mem_buf(keyPem.constData(), int(keyPem.size())), BIO_free);
    if (!certBio || !keyBio)
        return false;
    const std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    return cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
}

bool parseCertificate(const QString &path,
                      const QByteArray &pem,
                      QSslCertificate *certificate,
                      CertificateInfo *info,
                      QString *error)
{
    // Only the first certificate in the file is used, here and in keyMatchesCertificate, so the
    // server's own one has to come first.
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(pem, QSsl::Pem);
    if (certificates.isEmpty() || certificates.first().isNull()) {
        *error = QStringLiteral("the TLS certificate %1 holds no PEM certificate").arg(path);
        return false;
    }
    *certificate = certificates.first();
    // Taken over the DER bytes, so line breaks or text around the PEM block do not change it.
    info->fingerprint = protocol::certificateFingerprint(certificate->toDer());
    // The caller may pass an info used before; without the clear its old names would stay in the
    // list.
    info->names.clear();
    const auto alternatives = certificate->subjectAlternativeNames();
    for (auto it = alternatives.cbegin(); it != alternatives.cend(); ++it)
        if (it.key() == QSsl::AlternativeNameEntryType::DnsEntry ||
            it.key() == QSsl::AlternativeNameEntryType::IpAddressEntry)
            info->names.append(it.value());
    info->subject = certificate->subjectInfo(QSslCertificate::CommonName).value(0);
    info->notBefore = certificate->effectiveDate();
    info->notAfter = certificate->expiryDate();
    info->keyType = keyTypeOf(certificate->publicKey());
    info->selfSigned = certificate->isSelfSigned();
    return true;
}

}  // namespace

QString tlsModeName(TlsMode mode)
{
    switch (mode) {
        case TlsMode::Off:
            return QStringLiteral("off");
        case TlsMode::Optional:
            return QStringLiteral("optional");
        case TlsMode::Required:
            return QStringLiteral("required");
    }
    return {};
}

std::optional<TlsMode> tlsModeFromName(QStringView name)
{
    // Compares with tlsModeName's own output, so the spelling lives in one place; a new mode must
    // be added to this list too. The match is case-sensitive.
    for (const TlsMode mode : {TlsMode::Off, TlsMode::Optional, TlsMode::Required})
        if (name == tlsModeName(mode))
            return mode;
    return std::nullopt;
}

bool readCertificate(const QString &path, CertificateInfo *info, QString *error)
{
    QByteArray pem;
    QSslCertificate certificate;
    return readPem(path, QStringLiteral("certificate"), &pem, error) &&
           parseCertificate(path, pem, &certificate, info, error);
}

bool loadServerTls(const QString &certificatePath,
                   const QString &keyPath,
                   QSslConfiguration *configuration,
                   CertificateInfo *info,
                   QString *error)
{
    if (!QSslSocket::supportsSsl()) {
        *error = QStringLiteral(
                     "TLS is not available: Qt found no TLS backend (%1); install "
                     "OpenSSL 3 (libssl3)")
                     .arg(QSslSocket::activeBackend());
        return false;
    }
    QByteArray certificatePem;
    QByteArray keyPem;
    QSslCertificate certificate;
    if (!readPem(certificatePath, QStringLiteral("certificate"), &certificatePem, error) ||
        !parseCertificate(certificatePath, certificatePem, &certificate, info, error) ||
        !readPem(keyPath, QStringLiteral("key"), &keyPem, error))
        return false;
    QSslKey key;
    // QSslKey has to be told the algorithm and is null when the text does not fit it: an RSA key
    // fails the first round and loads in the second.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa}) {
        key = QSslKey(keyPem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            break;
    }
    if (key.isNull()) {
        *error = QStringLiteral(
                     "the TLS key %1 holds no PEM private key that can be read "
                     "(ECDSA or RSA, without a pass phrase)")
                     .arg(keyPath);
        return false;
    }
    if (!keyMatchesCertificate(certificatePem, keyPem)) {
        *error = QStringLiteral("the TLS key %1 does not belong to the certificate %2")
                     .arg(keyPath, certificatePath);
        return false;
    }
    // Built in a local copy and handed over at the end, so *configuration is untouched on failure.
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setProtocol(QSsl::TlsV1_2OrLater);
    c.setLocalCertificate(certificate);
    c.setPrivateKey(key);
    c.setPeerVerifyMode(QSslSocket::VerifyNone);
    // No client certificates are asked for, so no CA is needed; Qt would
    // otherwise load the system's CA bundle into every connection's context.
    c.setCaCertificates({});
    c.setSslOption(QSsl::SslOptionDisableSessionTickets, true);
    *configuration = c;
    return true;
}

QString describeCertificate(const CertificateInfo &info)
{
    // One arg call fills all five markers in a single pass, so a percent sign in a certificate
    // name is not taken for a marker. The last part brings its own comma: "(RSA 2048,
    // self-signed)".
    return QStringLiteral("%1, names %2, expires %3 (%4%5)")
        .arg(
            info.fingerprint,
            info.names.isEmpty() ? QStringLiteral("(none)") : info.names.join(QStringLiteral(", ")),
            info.notAfter.toUTC().toString(Qt::ISODate), info.keyType,
            info.selfSigned ? QStringLiteral(", self-signed") : QString());
}

}  // namespace etikon::server
