#include "LookupCommand.h"

namespace etikon::remote {

QString quotedSql(const QString &text)
{
    QString quoted = text;
    quoted.replace(u'\'', QStringLiteral("''"));
    return u'\'' + quoted + u'\'';
}

QString lookupCommandText(const QString &barkod)
{
    // The escape clause is added only when needed, so an ordinary barcode
    // yields the very command text the checker has always sent.
    QString pattern;
    bool escaped = false;
    for (const QChar c : barkod) {
        if (c == u'%' || c == u'_' || c == u'\\') {
            pattern += u'\\';
            escaped = true;
        }
        pattern += c;
    }
    QString text = QStringLiteral("Select ubarkod,uad,usonsatfiy from urunler where ubarkod = ") +
                   quotedSql(barkod) + QStringLiteral(" or obrk2 like ") +
                   quotedSql(u'%' + pattern + u'%');
    if (escaped)
        text += QStringLiteral(" escape '\\'");
    return text;
}

}  // namespace etikon::remote
