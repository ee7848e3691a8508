#pragma once

// Certificates for TLS tests, made in this process by the server's own
// maker (admin/Certificates.h): a shop's CA and the server certificates it
// signs, with the names and validity a case asks for (an expired one, one
// for another host), and self-signed ones (an impostor's). Every maker
// throws std::runtime_error when it cannot make or write the files, which
// GoogleTest reports as the test's failure.

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace etikon::test {

struct CertificateFiles
{
    QString certificate;  // PEM
    QString key;          // PEM, mode 0600
    QString fingerprint;  // "SHA256:..."
};

// A self-signed server certificate for names, valid from an hour ago for a
// year, written to DIR/NAME.crt and DIR/NAME.key.
CertificateFiles makeSelfSignedCertificate(const QString &dir,
                                           const QString &name,
                                           const QStringList &names);

class TestAuthority
{
public:
    // Makes the CA's key and certificate in dir (ca.crt, ca.key).
    explicit TestAuthority(const QString &dir);

    QString certificateFile() const { return m_files.certificate; }

    // A server certificate for names signed by this CA, valid from notBefore
    // to notAfter, written to DIR/NAME.crt and DIR/NAME.key.
    CertificateFiles issue(const QString &name,
                           const QStringList &names,
                           const QDateTime &notBefore,
                           const QDateTime &notAfter) const;

private:
    QString m_dir;
    CertificateFiles m_files;
};

}  // namespace etikon::test
