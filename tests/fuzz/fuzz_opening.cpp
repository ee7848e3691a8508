// The first bytes a client sends on a connection, as the price server takes
// them when it speaks TLS: a TLS handshake record (first byte 0x16) goes to
// an OpenSSL server set up as the price server's (TLS 1.2 or later, an ECDSA
// P-256 certificate, no session tickets), driven through memory BIOs as far
// as the bytes take it; anything else goes to the frame reader with the
// limit before log-in, and a frame to the connect decoder, as in a session.
//
// Invariants: a first byte of 0x16 can never start a frame a client may
// send (the reader calls it too large as soon as the length is in), so the
// two are told apart by that byte alone; bytes that are not a whole client
// handshake never finish one; what the TLS server writes back stays bounded.

#include "Fingerprint.h"
#include "Frame.h"
#include "FuzzCheck.h"
#include "Messages.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

using namespace etikon::protocol;

namespace {

constexpr quint32 kConnectLimit = 64 * 1024;

// The server's TLS context, made once, with a fresh self-signed certificate.
SSL_CTX *serverContext()
{
    static SSL_CTX *context = [] {
        EVP_PKEY *key = EVP_EC_gen("P-256");
        X509 *cert = X509_new();
        X509_set_version(cert, X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("fuzz"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        SSL_CTX *c = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
        FUZZ_CHECK(SSL_CTX_use_certificate(c, cert) == 1);
        FUZZ_CHECK(SSL_CTX_use_PrivateKey(c, key) == 1);
        X509_free(cert);
        EVP_PKEY_free(key);
        return c;
    }();
    return context;
}

void handshake(const uint8_t *data, size_t size)
{
    SSL *ssl = SSL_new(serverContext());
    BIO *in = BIO_new(BIO_s_mem());
    BIO *out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    BIO_write(in, data, int(size));
    const int result = SSL_do_handshake(ssl);
    const int error = SSL_get_error(ssl, result);
    FUZZ_CHECK(result != 1);
    FUZZ_CHECK(error == SSL_ERROR_WANT_READ || error == SSL_ERROR_SSL ||
               error == SSL_ERROR_SYSCALL);
    // The server's flight: hello, certificate, verify, finished; or an alert.
    FUZZ_CHECK(BIO_ctrl_pending(out) < 16 * 1024);
    SSL_free(ssl);
}

void frames(const QByteArray &bytes)
{
    FrameReader reader(kConnectLimit);
    reader.append(bytes);
    QJsonObject message;
    QString error;
    const FrameReader::Status status = reader.next(&message, &error);
    if (status == FrameReader::Status::Frame) {
        QString why;
        (void)ConnectRequest::fromJson(message, &why);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    if (bytes[0] == kTlsHandshakeRecord) {
        // What the frame reader would make of it: never a frame.
        FrameReader reader(kDefaultMaxFrameBytes);
        reader.append(bytes);
        QJsonObject message;
        QString error;
        const FrameReader::Status status = reader.next(&message, &error);
        FUZZ_CHECK(status ==
                   (size >= 4 ? FrameReader::Status::TooLarge : FrameReader::Status::NeedMore));
        handshake(data, size);
    } else {
        frames(bytes);
    }
    return 0;
}
