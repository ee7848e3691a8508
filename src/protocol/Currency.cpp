#include "Currency.h"

#include <limits>

namespace etikon::protocol {

std::optional<Currency> Currency::parse(QStringView text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    bool negative = false;
    if (i < n && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Accumulate the magnitude as an unsigned count of ten-thousandths so that
    // the most negative amount (one unit beyond the most positive) still fits.
    constexpr std::uint64_t kLimit = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1;
    std::uint64_t whole = 0;
    int intDigits = 0;
    while (i < n && text[i] >= u'0' && text[i] <= u'9') {
        // whole stays below 10^15 here, so this cannot overflow.
        whole = whole * 10 + (text[i].unicode() - u'0');
        if (whole > kLimit / kScale)
            return std::nullopt;
        ++intDigits;
        ++i;
    }
    std::uint64_t frac = 0;
    int fracDigits = 0;
    bool roundUp = false;
    if (i < n && text[i] == u'.') {
        ++i;
        while (i < n && text[i] >= u'0' && text[i] <= u'9') {
            const unsigned d = text[i].unicode() - u'0';
            if (fracDigits < 4)
                frac = frac * 10 + d;
            else if (fracDigits == 4)
                roundUp = d >= 5;
            ++fracDigits;
            ++i;
        }
    }
    if (i != n || (intDigits == 0 && fracDigits == 0))
        return std::nullopt;
    for (int k = fracDigits; k < 4; ++k)
        frac *= 10;
    std::uint64_t magnitude = whole * kScale + frac + (roundUp ? 1 : 0);
    if (magnitude > kLimit || (!negative && magnitude == kLimit))
        return std::nullopt;
    if (negative)
        return fromUnits(magnitude == kLimit ? std::numeric_limits<std::int64_t>::min()
                                             : -std::int64_t(magnitude));
    return fromUnits(std::int64_t(magnitude));
}

QString Currency::toString() const
{
    const bool negative = m_units < 0;
    // Negate in unsigned arithmetic: the most negative amount has no positive twin.
    const std::uint64_t magnitude = negative ? 0 - std::uint64_t(m_units) : std::uint64_t(m_units);
    QString out = QString::number(magnitude / kScale);
    out += u'.';
    out += QString::number(magnitude % kScale).rightJustified(4, u'0');
    if (negative)
        out.prepend(u'-');
    return out;
}

double Currency::toDouble() const
{
    // Qt's conversion is correctly rounded and independent of the C locale.
    return toString().toDouble();
}

}  // namespace etikon::protocol
