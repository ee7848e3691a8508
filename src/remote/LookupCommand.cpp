#include "LookupCommand.h"

#include "WireNames.h"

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
    QString text = QLatin1StringView(protocol::kLookupPrefix) + quotedSql(barkod) +
                   QLatin1StringView(protocol::kLookupMiddle) + quotedSql(u'%' + pattern + u'%');
    if (escaped)
        text += QLatin1StringView(protocol::kLookupEscapeClause);
    return text;
}

}  // namespace etikon::remote
