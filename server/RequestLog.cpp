/*
 * Turns text sent by clients into one-line log entries and writes them to standard error.
 * maskedParams finds passwords with the same hasKey test that connectParameter uses to look values
 * up, so a spelling the lookup accepts is also masked. logLine writes its text as it stands, so
 * callers quote or mask client text first.
 */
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
                // Other control characters become two hex digits, so 0x07 is logged as \x07 and
                // cannot disturb the line.
                if (ch.unicode() < 0x20 || ch.unicode() == 0x7f)
                    out += QStringLiteral("\\x%1").arg(ch.unicode(), 2, 16, QLatin1Char('0'));
                else
                    out += ch;
        }
    }
    out += u'"';
    return out;
}

namespace {

// The "key" of "key=value" is key, compared without case after blanks
// around it are removed; *eq is where the '=' is.
bool hasKey(const QString &param, QLatin1String key, qsizetype *eq)
{
    *eq = param.indexOf(u'=');
    return *eq >= 0 &&
           QStringView(param).left(*eq).trimmed().compare(key, Qt::CaseInsensitive) == 0;
}

}  // namespace

std::optional<QString> connectParameter(const QStringList &params, QLatin1String key)
{
    for (const QString &p : params) {
        qsizetype eq = 0;
        // Only the first '=' separates, so "Password=a=b" yields "a=b", blanks kept.
        if (hasKey(p, key, &eq))
            return p.mid(eq + 1);
    }
    return std::nullopt;
}

QString maskedParams(const QStringList &params)
{
    QStringList quoted;
    for (const QString &p : params) {
        qsizetype eq = 0;
        // The key stays as sent: " password =x" is logged as " password =***".
        if (hasKey(p, QLatin1String("Password"), &eq))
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
    // The line is built before locking; one write under the lock keeps lines from different
    // threads whole.
    std::lock_guard lock(mutex);
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

}  // namespace etikon::server
