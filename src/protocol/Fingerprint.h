#pragma once

// How both ends name a server's TLS certificate: the SHA-256 of its DER
// bytes, written "SHA256:" and 32 upper-case hex pairs joined by colons
// ("SHA256:3F:A2:...:9C"), the form `openssl x509 -noout -fingerprint
// -sha256` prints after its "=". The server prints it (`check`, `cert`, the
// log, the status page); the checker pins it (etikon.ini's fingerprint=, the
// pin file) and names it in a refusal. Reading is lenient about what people
// type: case, colons, blanks and the "SHA256:" head are optional, so a
// fingerprint pasted from either form is the same fingerprint.

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>

namespace etikon::protocol {

// The first byte of a TLS connection (a handshake record holding the
// ClientHello). A frame's first byte is the high byte of its length, 0 for
// every frame a client may send (they are far below 16 MiB), so a server
// can tell the two apart from that one byte.
inline constexpr char kTlsHandshakeRecord = 0x16;

// "SHA256:AB:CD:..." of a certificate given as DER bytes.
QString certificateFingerprint(const QByteArray &der);

// The 32 bytes of a SHA-256 fingerprint written in either form above;
// nullopt when the text is not one (wrong length, a letter that is not hex,
// another hash's name).
std::optional<QByteArray> parseFingerprint(QStringView text);

// The canonical text of a 32-byte digest.
QString fingerprintText(const QByteArray &digest);

}  // namespace etikon::protocol
