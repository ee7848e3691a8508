/*
 * Turns certificate bytes into fingerprint text and typed text back into the 32-byte digest.
 * Output has one canonical form, while parsing drops the separators and head, so two spellings
 * compare equal as bytes.
 */
#include "Fingerprint.h"

#include <QCryptographicHash>

namespace etikon::protocol {

namespace {

constexpr qsizetype kDigestBytes = 32;
constexpr QLatin1StringView kHead("SHA256:");

int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

}  // namespace

QString fingerprintText(const QByteArray &digest)
{
    return kHead + QString::fromLatin1(digest.toHex(':').toUpper());
}

QString certificateFingerprint(const QByteArray &der)
{
    return fingerprintText(QCryptographicHash::hash(der, QCryptographicHash::Sha256));
}

// Gathers hex digits in pairs: high is -1 between bytes, else the waiting first digit, so '3' then
// 'F' append 0x3F.
std::optional<QByteArray> parseFingerprint(QStringView text)
{
    text = text.trimmed();
    if (text.startsWith(kHead, Qt::CaseInsensitive))
        text = text.sliced(kHead.size());
    QByteArray digest;
    int high = -1;
    for (const QChar c : text) {
        if (c == u':' || c.isSpace())
            continue;
        const int v = hexValue(c);
        // Tested before storing, so a 65th digit is refused.
        if (v < 0 || digest.size() == kDigestBytes)
            return std::nullopt;
        if (high < 0) {
            high = v;
            continue;
        }
        digest.append(char(high << 4 | v));
        high = -1;
    }
    // A digit still waiting means an odd count.
    if (high >= 0 || digest.size() != kDigestBytes)
        return std::nullopt;
    return digest;
}

}  // namespace etikon::protocol
