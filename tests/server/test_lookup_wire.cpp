// Both ends of the lookup's command text: the text the client builds for a
// barcode (src/remote, from src/protocol/WireNames.h) must parse back to the
// very same barcode on the server's strict parser (server/catalogue), or the
// default statement policy would refuse the checker's own lookups.

#include "LookupCommand.h"
#include "WireNames.h"
#include "catalogue/LookupCommand.h"

#include <gtest/gtest.h>

#include <QList>
#include <QString>

using namespace etikon;

namespace {

struct WireCase
{
    const char *name;
    QString barcode;
    bool escaped;  // the text carries the escape clause
};

const QList<WireCase> &wireCases()
{
    static const QList<WireCase> cases = {
        {"ean13", QStringLiteral("8690000000012"), false},
        {"short", QStringLiteral("12"), false},
        {"letters and blank", QStringLiteral("AB 12-x"), false},
        {"quote", QStringLiteral("86'90"), false},
        {"two quotes", QStringLiteral("''"), false},
        {"quote at the end", QStringLiteral("869'"), false},
        {"percent", QStringLiteral("86%90"), true},
        {"underscore", QStringLiteral("86_90"), true},
        {"backslash", QStringLiteral("86\\90"), true},
        {"backslash at the end", QStringLiteral("8690\\"), true},
        {"all wildcards", QStringLiteral("%_\\%"), true},
        {"quote and percent", QStringLiteral("'%'"), true},
        {"Turkish letters", QStringLiteral("çğıöşüÇĞİÖŞÜ"), false},
        {"Turkish with wildcard", QStringLiteral("şeker_%1kg"), true},
        {"comment and semicolon", QStringLiteral("1'; --"), false},
    };
    return cases;
}

TEST(LookupWire, TheClientsTextParsesBackToTheSameBarcode)
{
    for (const WireCase &c : wireCases()) {
        const QString text = remote::lookupCommandText(c.barcode);
        const auto parsed = server::parseLookupCommand(text.toUtf8());
        ASSERT_TRUE(parsed.has_value()) << c.name << ": " << text.toStdString();
        EXPECT_EQ(parsed->barcode, c.barcode.toUtf8()) << c.name;
        EXPECT_EQ(parsed->literal, c.barcode.toUtf8()) << c.name;
        EXPECT_EQ(parsed->escape, c.escaped) << c.name;
        EXPECT_TRUE(text.startsWith(QLatin1StringView(protocol::kLookupPrefix))) << c.name;
    }
}

// The parser is strict: the client's text with anything added or changed is
// not the lookup any more.
TEST(LookupWire, AChangedClientTextIsNotTheLookup)
{
    for (const WireCase &c : wireCases()) {
        const QByteArray text = remote::lookupCommandText(c.barcode).toUtf8();
        EXPECT_FALSE(server::parseLookupCommand(text + ' ').has_value()) << c.name;
        EXPECT_FALSE(server::parseLookupCommand(text.toLower()).has_value()) << c.name;
        EXPECT_FALSE(server::parseLookupCommand(text + "; select 1").has_value()) << c.name;
    }
}

}  // namespace
