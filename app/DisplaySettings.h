#pragma once

#include <QString>

#include <optional>

// The [display] section of etikon.ini: two opt-in changes to what the result
// labels show. Without them (the default) the window shows the last result
// until the next scan and prices in the general number format.
//
//   [display]
//   ; labels back to their placeholders after this many seconds without a
//   ; scan; 0 = never
//   idle_reset_s=0
//   ; prices with exactly this many decimals (0-4); unset = general format
//   price_decimals=2
//
// Neither changes what is looked up, the barcode field or the focus.
struct DisplaySettings
{
    static constexpr int kMaxIdleResetS = 86400;  // a day
    static constexpr int kMaxPriceDecimals = 4;   // a price has four decimals

    int idleResetS = 0;
    std::optional<int> priceDecimals;

    // Reads the file; a missing file or key means the default. Throws
    // std::runtime_error naming the file, the key and the value for a value
    // out of range or not a whole number.
    static DisplaySettings load(const QString &path = QStringLiteral("etikon.ini"));
};
