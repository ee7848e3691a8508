/*
 * Three independent helpers without shared state: one picks a percentile from samples, the other
 * two turn a peer's address and arbitrary text into a form fit for display.
 */
#include "monitoring/LookupRecord.h"

#include <algorithm>
#include <cmath>

namespace etikon::server {

// Reorders the caller's vector, as nth_element() sorts only as far as needed. For 10 values and p
// = 0.95, 9.5 rounds up to rank 10, the largest.
qint64 nearestRankPercentile(std::vector<qint64> &values, double p)
{
    if (values.empty())
        return 0;
    // The smallest value with at least p of all values at or below it.
    size_t rank = size_t(std::ceil(p * double(values.size())));
    // p = 0 gives rank 0, which would index before the first value.
    rank = std::clamp<size_t>(rank, 1, values.size());
    std::nth_element(values.begin(), values.begin() + qsizetype(rank - 1), values.end());
    return values[rank - 1];
}

// Cuts at the last colon, so "[::1]:5000" becomes "[::1]".
QString terminalAddress(const QString &peer)
{
    const qsizetype colon = peer.lastIndexOf(u':');
    return colon < 0 ? peer : peer.left(colon);
}

// A tab becomes \x09. Backslashes are doubled, so an escape cannot be confused with the same
// characters in the input.
QString printableText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t cp = text[i].unicode();
        qsizetype units = 1;
        // An unpaired surrogate stays a single unit and is escaped below.
        if (QChar::isHighSurrogate(cp) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(text[i], text[i + 1]);
            units = 2;
        }
        const QChar::Category category = QChar::category(cp);
        const bool hidden = category == QChar::Other_Control || category == QChar::Other_Format ||
                            category == QChar::Separator_Line ||
                            category == QChar::Separator_Paragraph ||
                            category == QChar::Other_Surrogate;
        if (hidden && cp < 0x100)
            out += QStringLiteral("\\x%1").arg(uint(cp), 2, 16, QLatin1Char('0'));
        else if (hidden && cp < 0x10000)
            out += QStringLiteral("\\u%1").arg(uint(cp), 4, 16, QLatin1Char('0'));
        else if (hidden)
            out += QStringLiteral("\\U%1").arg(uint(cp), 8, 16, QLatin1Char('0'));
        else if (cp == u'\\')
            out += QLatin1String("\\\\");
        else
            out += QStringView(text).mid(i, units);
        i += units - 1;
    }
    return out;
}

}  // namespace etikon::server
