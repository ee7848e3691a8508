#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

namespace etikon::protocol {

// An exact amount of money: a signed 64-bit count of ten-thousandths, the
// fixed-point currency the price service carries. The range is
// -922337203685477.5808 .. 922337203685477.5807.
class Currency
{
public:
    static constexpr std::int64_t kScale = 10000;

    constexpr Currency() = default;
    static constexpr Currency fromUnits(std::int64_t units)
    {
        Currency c;
        c.m_units = units;
        return c;
    }

    // Parses a plain decimal ("12.5", "-3.25", "+7", "0.00015", "1e3" is refused).
    // More than four decimals are rounded half away from zero. Returns nothing
    // for text that is not a decimal number or is out of range.
    static std::optional<Currency> parse(QStringView text);

    // The wire form: always four decimals, "-3.2500", "0.0001".
    QString toString() const;

    // The nearest double; exact for every amount with 15 or fewer significant digits.
    double toDouble() const;

    constexpr std::int64_t units() const { return m_units; }
    friend constexpr bool operator==(Currency, Currency) = default;

private:
    std::int64_t m_units = 0;
};

}  // namespace etikon::protocol
