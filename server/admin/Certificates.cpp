/*
 * Makes an ECDSA P-256 key with an X.509 certificate, self-signed or signed by a given issuer, and
 * runs the command that writes both to disk. runCert checks its arguments, fills a
 * CertificateRequest, has makeCertificate return both parts as PEM bytes, writes each through a
 * temporary file, then reads the certificate back to print what it holds. makeCertificate works in
 * memory only, so a refused name or a failed OpenSSL step leaves existing files untouched. The
 * first name of the request also becomes the common name, so the order of names matters.
 */
#include "admin/Certificates.h"

#include "common/CommandLine.h"
#include "service/TlsSettings.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QRegularExpression>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace etikon::server {

namespace {

constexpr int kDefaultDays = 3650;
constexpr int kMaxDays = 36500;
// notBefore is set this many seconds back, so a machine whose clock runs up to an hour behind
// still accepts a new certificate.
constexpr qint64 kClockSlackSeconds = 3600;

// The free function is a template argument, so these pointers carry no extra state. It must return
// void, which BIO_free_all does and BIO_free does not.
template <class T, void (*Free)(T *)>
struct Deleter
{
    void operator()(T *p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// The BIO reads straight from bytes without copying, so bytes must outlive it.
Bio memoryOf(const QByteArray &bytes)
{
    return Bio(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
}

// BIO_get_mem_data yields a pointer into the BIO's own buffer; the QByteArray copies it, so the
// result stays valid after the BIO is freed.
QByteArray contentsOf(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, qsizetype(size));
}

// A DNS name as a certificate may hold it: labels of letters, digits and
// '-', a leading "*." allowed.
bool isHostName(const QString &name)
{
    // Each label has 1 to 63 characters (first, up to 61 in the middle, last) and neither starts
    // nor ends with '-'. A final dot is accepted. With 253 as the limit on the whole name,
    // "*.shop.lan" passes and "-shop" does not.
    static const QRegularExpression re(QStringLiteral(
        "^(\\*\\.)?[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}"
        "[A-Za-z0-9])?)*\\.?$"));
    return name.size() <= 253 && re.match(name).hasMatch();
}

// subjectAltName built entry by entry, so no name is ever parsed as a
// configuration string.
bool addAlternativeNames(X509 *cert, const QStringList &names, QString *error)
{
    // The list owns the entries pushed to it, so an early return frees those already added.
    Names list(sk_GENERAL_NAME_new_null());
    for (const QString &name : names) {
        GENERAL_NAME *entry = nullptr;
        if (QHostAddress address; address.setAddress(name) && address.scopeId().isEmpty()) {
            const QByteArray text = address.toString().toLatin1();
            ASN1_OCTET_STRING *ip = a2i_IPADDRESS(text.constData());
            if (ip) {
                entry = GENERAL_NAME_new();
                // set0 hands ip over to entry, so it must not be freed separately; the same holds
                // for dns below.
                GENERAL_NAME_set0_value(entry, GEN_IPADD, ip);
            }
        } else if (isHostName(name)) {
            const QByteArray text = name.toLatin1();
            ASN1_IA5STRING *dns = ASN1_IA5STRING_new();
            ASN1_STRING_set(dns, text.constData(), int(text.size()));
            entry = GENERAL_NAME_new();
            GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
        }
        if (!entry) {
            *error = QStringLiteral("\"%1\" is neither a host name nor an IP address").arg(name);
            return false;
        }
        sk_GENERAL_NAME_push(list.get(), entry);
    }
    // The list is encoded into the certificate, not handed over, so it is still freed here.
    return X509_add1_ext_i2d(cert, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// An extension from a fixed text of this file (never from input).
bool addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context gives OpenSSL the two certificates from which it works out key identifiers:
    // "hash" reads the subject's public key, "keyid" the issuer's identifier. The public key must
    // therefore be set before such an extension is added.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        return false;
    // X509_add_ext stores a copy, so the extension is freed whether or not adding it worked.
    const bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

bool setSerial(X509 *cert)
{
    // 127 random bits: positive, unique without a register of serials.
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    // Clearing the top bit keeps the number positive in DER without an extra leading zero byte: a
    // first byte of 0xff becomes 0x7f.
    bytes[0] &= 0x7f;
    BIGNUM *number = BN_bin2bn(bytes, sizeof bytes, nullptr);
    // The value is written into the serial number the certificate already owns, leaving only the
    // BIGNUM to free.
    const bool ok = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
    BN_free(number);
    return ok;
}

// Writes bytes to path through path.new with the given mode, then renames.
bool writeFileAtomically(const QString &path, const QByteArray &bytes, mode_t mode, QString *error)
{
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temporary = target + ".new";
    ::unlink(temporary.constData());
    // O_EXCL makes open fail if anything, even a symbolic link, stands at the temporary name again
    // after the unlink. The file is created with its final mode, so a key is not readable by
    // others even for a moment.
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        *error = QStringLiteral("cannot write %1: %2")
                     .arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    // The mode asked for, whatever the umask.
    bool ok = ::fchmod(fd, mode) == 0;
    qsizetype done = 0;
    // write may take only part of the bytes, so done moves on by what was taken: of 300 bytes, a
    // first write of 200 leaves 100 for the next round. An interrupted call is repeated; a result
    // of 0 counts as failure, which prevents an endless loop.
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += n > 0 ? n : 0;
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // close may change errno, so the reason for an earlier failure is kept for the message.
    const int savedErrno = errno;
    // close stands first so that the descriptor is closed even when ok is already false.
    ok = ::close(fd) == 0 && ok;
    // Both names are in one directory, so rename replaces the target in a single step and a reader
    // sees either the old file or the whole new one.
    if (ok && ::rename(temporary.constData(), target.constData()) == 0)
        return true;
    *error = QStringLiteral("cannot write %1: %2")
                 .arg(path, QString::fromLocal8Bit(strerror(ok ? errno : savedErrno)));
    ::unlink(temporary.constData());
    return false;
}

}  // namespace

// Returns nullopt on failure; error must not be null, since it is written without a check. An
// empty issuerCertificatePem asks for a self-signed certificate.
std::optional<MadeCertificate> makeCertificate(const CertificateRequest &request, QString *error)
{
    if (request.names.isEmpty()) {
        *error = QStringLiteral("a certificate needs at least one name");
        return std::nullopt;
    }
    Key issuerKey;
    Cert issuerCert;
    if (!request.issuerCertificatePem.isEmpty()) {
        issuerCert.reset(PEM_read_bio_X509(memoryOf(request.issuerCertificatePem).get(), nullptr,
                                           nullptr, nullptr));
        issuerKey.reset(PEM_read_bio_PrivateKey(memoryOf(request.issuerKeyPem).get(), nullptr,
                                                nullptr, nullptr));
        if (!issuerCert || !issuerKey) {
            *error = QStringLiteral("the issuer's certificate or key cannot be read");
            return std::nullopt;
        }
    }
    Key key(EVP_EC_gen("P-256"));
    Cert cert(X509_new());
    if (!key || !cert) {
        *error = QStringLiteral("cannot make an ECDSA P-256 key");
        return std::nullopt;
    }
    X509 *x = cert.get();
    // A self-signed certificate is its own issuer, so the steps below serve both cases.
    X509 *issuer = issuerCert ? issuerCert.get() : x;
    const QByteArray commonName = request.names.first().toUtf8();
    X509_NAME *subject = X509_get_subject_name(x);
    // The chain stops at the first failure. The subject must be filled in before the issuer name
    // is set, because for a self-signed certificate the issuer name is copied from that same
    // subject.
    bool ok =
        X509_set_version(x, X509_VERSION_3) == 1 && setSerial(x) &&
        ASN1_TIME_set(X509_getm_notBefore(x), time_t(request.notBefore.toSecsSinceEpoch())) &&
        ASN1_TIME_set(X509_getm_notAfter(x), time_t(request.notAfter.toSecsSinceEpoch())) &&
        X509_set_pubkey(x, key.get()) == 1 &&
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(commonName.constData()),
                                   int(commonName.size()), -1, 0) == 1 &&
        X509_set_issuer_name(x, X509_get_subject_name(issuer)) == 1;
    // Returning at once keeps the message that names the refused entry; the general one below
    // would overwrite it.
    if (ok && !addAlternativeNames(x, request.names, error))
        return std::nullopt;
    if (request.authority)
        ok = ok && addExtension(x, issuer, NID_basic_constraints, "critical,CA:TRUE") &&
             addExtension(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    else
        ok = ok && addExtension(x, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
             addExtension(x, issuer, NID_ext_key_usage, "serverAuth");
    // A CA's server certificate is for signatures only. A self-signed one
    // has no key usage at all: OpenSSL takes a certificate as its own issuer
    // only when its key may sign certificates, and one with that bit must be
    // a CA; without the extension it can still be its own trust anchor (a
    // checker given it as ca_file).
    if (!request.authority && issuerCert)
        ok = ok && addExtension(x, issuer, NID_key_usage, "critical,digitalSignature");
    ok = ok && addExtension(x, issuer, NID_subject_key_identifier, "hash");
    // "always" makes this step fail when the issuer has no subject key identifier to refer to.
    if (issuerCert)
        ok = ok && addExtension(x, issuer, NID_authority_key_identifier, "keyid:always");
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's length, hence the comparison with 0.
    ok = ok && X509_sign(x, issuerKey ? issuerKey.get() : key.get(), EVP_sha256()) > 0;
    Bio certOut(BIO_new(BIO_s_mem()));
    Bio keyOut(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key's PEM is not encrypted; the file mode chosen by the caller is
    // what restricts access to it.
    ok = ok && certOut && keyOut && PEM_write_bio_X509(certOut.get(), x) == 1 &&
         PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
             1;
    if (!ok) {
        *error = QStringLiteral("cannot make the certificate (OpenSSL refused a step)");
        return std::nullopt;
    }
    return MadeCertificate{contentsOf(certOut.get()), contentsOf(keyOut.get())};
}

// The host name goes first so that it becomes the common name. Names are compared without case, so
// a host called "LocalHost" does not get a second "localhost" entry.
QStringList defaultCertificateNames()
{
    QStringList names;
    const auto add = [&names](const QString &name) {
        if (!name.isEmpty() && !names.contains(name, Qt::CaseInsensitive))
            names.append(name);
    };
    const QString host = QHostInfo::localHostName();
    add(host);
    // A host "till" in the domain "shop.lan" also gets "till.shop.lan"; a host name that already
    // has a dot is taken as complete.
    if (!QHostInfo::localDomainName().isEmpty() && !host.contains(u'.'))
        add(host + u'.' + QHostInfo::localDomainName());
    add(QStringLiteral("localhost"));
    // Link-local and scoped addresses are left out: they mean something only together with a
    // network interface, which a certificate entry cannot express.
    for (const QHostAddress &address : QNetworkInterface::allAddresses())
        if (!address.isLinkLocal() && address.scopeId().isEmpty())
            add(address.toString());
    return names;
}

int runCert(const QStringList &args)
{
    QHash<QString, QString> values;
    QStringList flags;
    QStringList positional;
    QString error;
    if (!splitArguments(args,
                        {QStringLiteral("--cert"), QStringLiteral("--key"),
                         QStringLiteral("--names"), QStringLiteral("--days")},
                        {QStringLiteral("--force")}, &values, &flags, &positional, &error))
        return commandFailed(kExitUsage, error);
    if (!positional.isEmpty())
        return commandFailed(kExitUsage,
                             QStringLiteral("unexpected argument \"%1\"").arg(positional[0]));
    for (const char *required : {"--cert", "--key"})
        if (values.value(QLatin1String(required)).isEmpty())
            return commandFailed(kExitUsage,
                                 QStringLiteral("%1 is missing").arg(QLatin1String(required)));
    const QString certPath = values.value(QStringLiteral("--cert"));
    const QString keyPath = values.value(QStringLiteral("--key"));
    // With one path for both, the certificate written second would replace the key.
    if (QFileInfo(certPath).absoluteFilePath() == QFileInfo(keyPath).absoluteFilePath())
        return commandFailed(kExitUsage, QStringLiteral("--cert and --key name the same file"));
    qint64 days = kDefaultDays;
    if (values.contains(QStringLiteral("--days")) &&
        !parseWholeNumber(QStringLiteral("--days"), values.value(QStringLiteral("--days")), 1,
                          kMaxDays, &days, &error))
        return commandFailed(kExitUsage, error);
    CertificateRequest request;
    if (values.contains(QStringLiteral("--names"))) {
        for (const QString &name :
             values.value(QStringLiteral("--names")).split(u',', Qt::SkipEmptyParts))
            if (!name.trimmed().isEmpty())
                request.names.append(name.trimmed());
        if (request.names.isEmpty())
            return commandFailed(kExitUsage, QStringLiteral("--names holds no name"));
    } else {
        request.names = defaultCertificateNames();
    }
    // One existing file of the two is enough to refuse, and this happens before a key is made.
    if (!flags.contains(QStringLiteral("--force")))
        for (const QString &path : {certPath, keyPath})
            if (QFileInfo::exists(path))
                return commandFailed(kExitFailure,
                                     QStringLiteral("%1 exists; it is kept (--force makes a new "
                                                    "key and certificate, and every checker that "
                                                    "pinned the old one must be told)")
                                         .arg(path));
    // Both ends are counted from one reading of the clock: --days 1 gives 86400 + 3600 = 90000
    // seconds of validity.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    request.notBefore = now.addSecs(-kClockSlackSeconds);
    request.notAfter = now.addDays(days);
    const auto made = makeCertificate(request, &error);
    if (!made)
        return commandFailed(kExitUsage, error);
    // The key first: a certificate without its key is of no use.
    if (!writeFileAtomically(keyPath, made->keyPem, 0600, &error) ||
        !writeFileAtomically(certPath, made->certificatePem, 0644, &error))
        return commandFailed(kExitFailure, error);
    // The report is taken from the written file, not from the request, so it shows what the
    // certificate really holds. A failure here leaves both new files in place.
    CertificateInfo info;
    if (!readCertificate(certPath, &info, &error))
        return commandFailed(kExitFailure, error);
    // All values go in through one arg call, so a "%1" inside a path is not taken for a place
    // marker.
    const QByteArray text =
        QStringLiteral(
            "certificate %1\nkey         %2 (mode 0600)\nfingerprint %3\nnames       "
            "%4\nvalid       %5 to %6\n")
            .arg(certPath, keyPath, info.fingerprint, info.names.join(QStringLiteral(", ")),
                 info.notBefore.toUTC().toString(Qt::ISODate),
                 info.notAfter.toUTC().toString(Qt::ISODate))
            .toLocal8Bit();
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    return 0;
}

}  // namespace etikon::server
