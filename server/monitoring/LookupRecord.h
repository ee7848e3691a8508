#pragma once

// One answered lookup as the statistics file and the report read it, and the
// small pieces of arithmetic the status page and the report share.

#include <QString>

#include <vector>

namespace etikon::server {

// One answered lookup, as the statistics file keeps it.
struct LookupRecord
{
    qint64 timeMs = 0;  // when it was answered, milliseconds since 1970 UTC
    QString terminal;   // the terminal's address without the port
    QString barcode;    // at most kMaxRecordedBarcodeChars characters
    bool found = false;
    QString errorCode;  // empty unless the lookup was answered with an error
    qint64 durationUs = 0;
};

// Barcodes no scanner produces (a text of megabytes in the lookup's shape)
// are kept as their first characters and "…".
inline constexpr qsizetype kMaxRecordedBarcodeChars = 128;

// The nearest-rank percentile: the smallest value with at least p (0 < p <= 1)
// of all values at or below it; 0 for none. Reorders values.
qint64 nearestRankPercentile(std::vector<qint64> &values, double p);

// Text as a terminal or the status page shows it: characters that move the
// cursor, change colours, or reorder or hide text (control characters, the
// bidirectional and zero-width format characters such as U+202E and U+200B,
// line and paragraph separators, a lone surrogate) as \xNN, \uNNNN or
// \UNNNNNNNN, and a backslash as \\; so what is shown is what is there.
QString printableText(const QString &text);

// The terminal's address of a peer "ADDRESS:PORT" ("10.0.0.21:50312" gives
// "10.0.0.21", "::1:50312" gives "::1").
QString terminalAddress(const QString &peer);

}  // namespace etikon::server
