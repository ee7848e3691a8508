#include "RequestLog.h"

#include <QDateTime>

#include <cstdio>
#include <mutex>

namespace etikon::server {

QString logQuote(const QString &text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += u'"';
    for (const QChar ch : text) {
        switch (ch.unicode()) {
            case u'"':
                out += QLatin1String("\\\"");
                break;
            case u'\\':
                out += QLatin1String("\\\\");
                break;
            case u'\n':
                out += QLatin1String("\\n");
                break;
            case u'\r':
                out += QLatin1String("\\r");
                break;
            case u'\t':
                out += QLatin1String("\\t");
                break;
            default:
                if (ch.unicode() < 0x20 || ch.unicode() == 0x7f)
                    out += QStringLiteral("\\x%1").arg(ch.unicode(), 2, 16, QLatin1Char('0'));
                else
                    out += ch;
        }
    }
    out += u'"';
    return out;
}

QString maskedParams(const QStringList &params)
{
    QStringList quoted;
    for (const QString &p : params) {
        const qsizetype eq = p.indexOf(u'=');
        if (eq >= 0 && p.left(eq).compare(QLatin1String("Password"), Qt::CaseInsensitive) == 0)
            quoted.append(logQuote(p.left(eq + 1) + QLatin1String("***")));
        else
            quoted.append(logQuote(p));
    }
    return u'[' + quoted.join(QLatin1String(", ")) + u']';
}

void logLine(const QString &text)
{
    static std::mutex mutex;
    const QByteArray line =
        (QDateTime::currentDateTime().toString(Qt::ISODateWithMs) + u' ' + text + u'\n').toUtf8();
    std::lock_guard lock(mutex);
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

}  // namespace etikon::server
