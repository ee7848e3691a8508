/*
 * Computes check digits and order statistics for the benchmarks, and appends their results through
 * one file object that openSummary() has to open before summary() writes.
 */
#include "BenchSupport.h"

#include <QFile>

#include <algorithm>

namespace etikon::bench {

namespace {

QFile g_summary;

}  // namespace

QString ean13(quint64 twelveDigits)
{
    const QString d = QString::number(twelveDigits).rightJustified(12, u'0');
    int sum = 0;
    for (int i = 0; i < 12; ++i)
        sum += (d.at(i).unicode() - u'0') * (i % 2 ? 3 : 1);
    // The outer % 10 turns a 10 into 0 when the sum is a multiple of ten.
    return d + QString::number((10 - sum % 10) % 10);
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // Rounds to the nearest index: four values at 0.5 give int(2.0), the third smallest.
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void openSummary(const QString &path)
{
    g_summary.setFileName(path);
    g_summary.open(QIODevice::Append);
}

void summary(const QString &key, double value)
{
    if (g_summary.isOpen())
        g_summary.write(QStringLiteral("%1 %2\n").arg(key).arg(value, 0, 'f', 4).toUtf8());
}

}  // namespace etikon::bench
