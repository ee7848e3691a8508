// Certificate fingerprints: a table of texts people type or paste and the
// digest each reads as (or none), and the canonical text every digest
// prints back as.
#include "Fingerprint.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

using namespace etikon::protocol;

namespace {

// The digest 00 01 02 ... 1F.
QByteArray counting()
{
    // 32 bytes is the length of a SHA-256 digest. Every byte differs from the others, so a
    // dropped, repeated or swapped pair changes the result.
    QByteArray d;
    for (int i = 0; i < 32; ++i)
        d.append(char(i));
    return d;
}

// The one printed form: the head, then 32 upper-case pairs with a colon between neighbours and
// none at the end.
const char kCanonical[] =
    "SHA256:00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:"
    "1C:1D:1E:1F";

struct Case
{
    const char *name;
    const char *text;
    bool valid;  // reads as counting()
};

// The accepted spellings differ only in letter case, head, colons and blanks, and all give the
// same digest. The refusals vary the length around 64 digits (62, 63 and 66), use a digit outside
// hex, or name or encode the hash in another way.
const Case kCases[] = {
    {"canonical", kCanonical, true},
    {"lower case head and digits",
     "sha256:00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13:14:15:16:17:18:19:1a:1b:"
     "1c:1d:1e:1f",
     true},
    {"bare hex as openssl prints it",
     "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:"
     "1F",
     true},
    {"no colons", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", true},
    {"blanks around and inside",
     "  SHA256: 0001 0203 0405 0607 0809 0a0b 0c0d 0e0f 1011 1213 1415 1617 1819 1a1b 1c1d 1e1f  ",
     true},
    {"one pair short", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e", false},
    {"one pair long", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", false},
    {"odd digit count", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1", false},
    {"not hex", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1g", false},
    {"another hash", "SHA1:00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13", false},
    {"ssh base64 form", "SHA256:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", false},
    {"empty", "", false},
    {"head only", "SHA256:", false},
};

}  // namespace

TEST(Fingerprint, ReadsWhatPeopleTypeAndNothingElse)
{
    for (const Case &c : kCases) {
        const auto digest = parseFingerprint(QString::fromLatin1(c.text));
        EXPECT_EQ(digest.has_value(), c.valid) << c.name;
        // A text that should be refused but parses is already reported by the line above, so its
        // digest is not compared as well.
        if (digest && c.valid)
            EXPECT_EQ(*digest, counting()) << c.name;
    }
}

TEST(Fingerprint, PrintsTheCanonicalFormThatReadsBack)
{
    EXPECT_EQ(fingerprintText(counting()), QString::fromLatin1(kCanonical));
    // The fingerprint is the hash of the bytes as given, so they need not form a real certificate.
    const QByteArray der("any bytes stand for a certificate here");
    const QString text = certificateFingerprint(der);
    EXPECT_TRUE(text.startsWith(QLatin1String("SHA256:")));
    // 7 characters for the head, then 32 pairs of two digits and a colon, less the colon after the
    // last pair: 102.
    EXPECT_EQ(text.size(), 7 + 32 * 3 - 1);
    EXPECT_EQ(parseFingerprint(text), QCryptographicHash::hash(der, QCryptographicHash::Sha256));
}
