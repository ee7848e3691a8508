// Exact currency: a table of texts and the ten-thousandths they parse to, and
// the wire text each amount prints back as.
#include "Currency.h"

#include <gtest/gtest.h>

#include <limits>

using etikon::protocol::Currency;

namespace {

// A case without units marks a text that parse must refuse. Its wire is then null, and the test
// skips such a case before reading it.
struct ParseCase
{
    const char *text;
    std::optional<std::int64_t> units;
    const char *wire;
};

// One unit is a ten-thousandth, so the largest 64-bit count, 9223372036854775807, is the amount
// 922337203685477.5807. The refusals approach that limit in different ways: one unit above it, a
// fifth decimal that rounds up to .5808, and 10^16, whose scaled value 10^20 no longer fits 64
// bits.
const ParseCase kCases[] = {
    {"12.5", 125000, "12.5000"},
    {"12", 120000, "12.0000"},
    {"0.0001", 1, "0.0001"},
    {"-3.25", -32500, "-3.2500"},
    {"+7", 70000, "7.0000"},
    {".5", 5000, "0.5000"},
    {"5.", 50000, "5.0000"},
    {"0.00005", 1, "0.0001"},  // rounds half away from zero
    {"-0.00005", -1, "-0.0001"},
    {"0.00004999", 0, "0.0000"},
    {"1234567.8901", 12345678901, "1234567.8901"},
    {"922337203685477.5807", std::numeric_limits<std::int64_t>::max(), "922337203685477.5807"},
    {"-922337203685477.5808", std::numeric_limits<std::int64_t>::min(), "-922337203685477.5808"},
    {"000000000000000000012.5", 125000, "12.5000"},
    {"922337203685477.5808", std::nullopt, nullptr},
    {"922337203685477.58075", std::nullopt, nullptr},  // rounds past the top
    {"10000000000000000", std::nullopt, nullptr},
    {"", std::nullopt, nullptr},
    {"-", std::nullopt, nullptr},
    {".", std::nullopt, nullptr},
    {"1e3", std::nullopt, nullptr},
    {"12,5", std::nullopt, nullptr},
    {" 12", std::nullopt, nullptr},
    {"abc", std::nullopt, nullptr},
};

TEST(Currency, ParsesAndPrintsExactly)
{
    for (const ParseCase &c : kCases) {
        const auto parsed = Currency::parse(QString::fromUtf8(c.text));
        // ASSERT, because the lines below dereference both optionals: a mismatch has to end the
        // test here.
        ASSERT_EQ(c.units.has_value(), parsed.has_value()) << c.text;
        if (!parsed)
            continue;
        EXPECT_EQ(*c.units, parsed->units()) << c.text;
        EXPECT_EQ(QString::fromUtf8(c.wire), parsed->toString()) << c.text;
    }
}

TEST(Currency, ConvertsToTheNearestDouble)
{
    EXPECT_EQ(12.5, Currency::fromUnits(125000).toDouble());
    EXPECT_EQ(0.0001, Currency::fromUnits(1).toDouble());
    EXPECT_EQ(1234567.8901, Currency::fromUnits(12345678901).toDouble());
    EXPECT_EQ(922337203685477.5807,
              Currency::fromUnits(std::numeric_limits<std::int64_t>::max()).toDouble());
}

}  // namespace
