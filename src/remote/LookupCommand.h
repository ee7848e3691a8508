#pragma once

#include <QString>

namespace etikon::remote {

// Text as a quoted SQL string: enclosed in single quotes, each quote doubled.
QString quotedSql(const QString &text);

// The lookup's command text for a scanned barcode, exactly:
//   Select ubarkod,uad,usonsatfiy from urunler where ubarkod = '<b>' or obrk2 like '%<b>%'
// with <b> quoted. When the barcode holds a LIKE wildcard (% or _) or the
// escape character \, those are escaped with \ inside the pattern and
// " escape '\'" follows it, so they match literally.
QString lookupCommandText(const QString &barkod);

}  // namespace etikon::remote
