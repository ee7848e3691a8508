#pragma once

#include <QChar>
#include <QString>

#include <optional>

namespace etikon::runtime {

// The parts of the user's regional format that the window uses, read once at
// start; later changes to the regional settings are seen at the next start.
struct FormatSettings
{
    QChar decimalSeparator = u'.';

    // The system locale's settings (on Linux from LC_ALL, LC_NUMERIC, LANG).
    static FormatSettings capture();
};

// A number in the general format: rounded to 15 significant digits, the
// shortest form (no trailing zeros, no separator for whole numbers, no
// thousands separators), a leading minus for negative values, the exponent
// form only from 10^15 up or below 10^-4, and the given decimal separator.
QString formatGeneral(double value, const FormatSettings &settings);

// An exact amount, given in ten-thousandths, with exactly decimals (0-4)
// decimals: rounded half away from zero, the given decimal separator, no
// thousands separators, a leading minus for negative values (not for one
// that rounds to zero). 125000 with 2 decimals and a comma: "12,50".
QString formatFixed(qint64 tenThousandths, int decimals, const FormatSettings &settings);

// A price as the window shows it: the amount (in ten-thousandths) in the
// general format, or with exactly decimals decimals when given (0-4), then a
// blank and the lira sign: "12,5 ₺", "12,50 ₺". The general format takes the
// amount as the double nearest to its exact decimal value.
QString formatPrice(qint64 tenThousandths,
                    std::optional<int> decimals,
                    const FormatSettings &settings);

}  // namespace etikon::runtime
