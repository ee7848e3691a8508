#pragma once

#include <QString>

#include <optional>

// The [display] section of etikon.ini: opt-in changes to what the result
// labels show, and the language of the checker's own messages. Without them
// (the default) the window shows the last result until the next scan,
// prices in the general number format, and its messages in Turkish.
//
//   [display]
//   ; labels back to their placeholders after this many seconds without a
//   ; scan; 0 = never
//   idle_reset_s=0
//   ; prices with exactly this many decimals (0-4); unset = general format
//   price_decimals=2
//   ; the checker's own messages: tr (the default) or en
//   language=tr
//
// None changes what is looked up, the barcode field or the focus; the
// window's fixed texts (placeholders, not-found texts, status texts) are
// the same in both languages.
struct DisplaySettings
{
    static constexpr int kMaxIdleResetS = 86400;  // a day
    static constexpr int kMaxPriceDecimals = 4;   // a price has four decimals

    int idleResetS = 0;
    std::optional<int> priceDecimals;
    QString language = QStringLiteral("tr");

    // Reads the file; a missing file or key means the default. Throws
    // etikon::config::ConfigError naming the file, the line and the key for a file
    // the INI reader refuses and for a value out of range or not a whole
    // number.
    static DisplaySettings load(const QString &path = QStringLiteral("etikon.ini"));
};
