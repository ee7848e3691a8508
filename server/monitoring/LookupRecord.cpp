#include "monitoring/LookupRecord.h"

#include <algorithm>
#include <cmath>

namespace etikon::server {

qint64 nearestRankPercentile(std::vector<qint64> &values, double p)
{
    if (values.empty())
        return 0;
    // The smallest value with at least p of all values at or below it.
    size_t rank = size_t(std::ceil(p * double(values.size())));
    rank = std::clamp<size_t>(rank, 1, values.size());
    std::nth_element(values.begin(), values.begin() + qsizetype(rank - 1), values.end());
    return values[rank - 1];
}

QString terminalAddress(const QString &peer)
{
    const qsizetype colon = peer.lastIndexOf(u':');
    return colon < 0 ? peer : peer.left(colon);
}

}  // namespace etikon::server
