#pragma once

// What the benchmarks share: test barcodes, the order statistics of their
// timings, and the summary file of "key value" lines that bench/run.sh turns
// into docs/performance.md.

#include <QString>

#include <vector>

namespace etikon::bench {

// The EAN-13 barcode of a twelve-digit number (zero-padded) and its check digit.
QString ean13(quint64 twelveDigits);

// The p-th percentile (0..1) by the nearest rank; 0 for no values.
double percentile(std::vector<double> v, double p);
// The median, the mean of the middle two for an even count; 0 for no values.
double median(std::vector<double> v);

// Opens the summary file for appending; without a path summary() writes nothing.
void openSummary(const QString &path);
// Appends the line "key value" with four decimals to the summary file.
void summary(const QString &key, double value);

}  // namespace etikon::bench
