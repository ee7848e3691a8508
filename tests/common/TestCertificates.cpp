/*
 * Makes key and certificate files for TLS tests. Each maker fills in a request, make() has the
 * server's own code turn it into PEM, and writeMade() stores both parts and works out the
 * fingerprint. TestAuthority writes its own pair when constructed, and issue() reads that pair
 * back from disk for each certificate, so the CA's files must stay in place while certificates are
 * issued.
 */
#include "TestCertificates.h"

#include "Fingerprint.h"
#include "TestData.h"
#include "admin/Certificates.h"

#include <QDir>
#include <QFile>
#include <QSslCertificate>

#include <stdexcept>

namespace etikon::test {

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return file.readAll();
}

CertificateFiles writeMade(const QString &dir,
                           const QString &name,
                           const server::MadeCertificate &made)
{
    CertificateFiles files;
    files.certificate = QDir(dir).filePath(name + QStringLiteral(".crt"));
    files.key = QDir(dir).filePath(name + QStringLiteral(".key"));
    writeBytes(files.certificate, made.certificatePem);
    writeBytes(files.key, made.keyPem);
    QFile::setPermissions(files.key, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The fingerprint is taken over the DER form, so the PEM is parsed back first; an empty list
    // means that Qt could not read it.
    const QList<QSslCertificate> certificates =
        QSslCertificate::fromData(made.certificatePem, QSsl::Pem);
    if (certificates.isEmpty())
        throw std::runtime_error("the made certificate cannot be read back");
    files.fingerprint = protocol::certificateFingerprint(certificates.first().toDer());
    return files;
}

server::MadeCertificate make(const server::CertificateRequest &request)
{
    QString error;
    const auto made = server::makeCertificate(request, &error);
    if (!made)
        throw std::runtime_error("cannot make a certificate: " + error.toStdString());
    return *made;
}

}  // namespace

CertificateFiles makeSelfSignedCertificate(const QString &dir,
                                           const QString &name,
                                           const QStringList &names)
{
    server::CertificateRequest request;
    request.names = names;
    // An hour back, so that a peer whose clock runs a little behind does not find the certificate
    // not yet valid.
    request.notBefore = QDateTime::currentDateTimeUtc().addSecs(-3600);
    request.notAfter = QDateTime::currentDateTimeUtc().addDays(365);
    return writeMade(dir, name, make(request));
}

TestAuthority::TestAuthority(const QString &dir) : m_dir(dir)
{
    server::CertificateRequest request;
    // A name no test connects to.
    request.names = {QStringLiteral("ca.shop.test")};
    request.authority = true;
    // About ten years either way, so that an issued certificate can lie wholly in the past, as an
    // expired one does, and still fall within the CA's own validity.
    request.notBefore = QDateTime::currentDateTimeUtc().addDays(-3650);
    request.notAfter = QDateTime::currentDateTimeUtc().addDays(3650);
    m_files = writeMade(dir, QStringLiteral("ca"), make(request));
}

// The files go to the CA's own directory, so name must not be "ca": that would replace the pair
// which later calls sign with.
CertificateFiles TestAuthority::issue(const QString &name,
                                      const QStringList &names,
                                      const QDateTime &notBefore,
                                      const QDateTime &notAfter) const
{
    server::CertificateRequest request;
    request.names = names;
    request.notBefore = notBefore;
    request.notAfter = notAfter;
    request.issuerCertificatePem = readAll(m_files.certificate);
    request.issuerKeyPem = readAll(m_files.key);
    return writeMade(m_dir, name, make(request));
}

}  // namespace etikon::test
