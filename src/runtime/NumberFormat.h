#pragma once

#include <QChar>
#include <QString>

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

}  // namespace etikon::runtime
