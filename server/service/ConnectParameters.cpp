#include "service/ConnectParameters.h"

#include "common/Log.h"

namespace etikon::server {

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
        if (hasKey(p, QLatin1String("Password"), &eq))
            quoted.append(logQuote(p.left(eq + 1) + QLatin1String("***")));
        else
            quoted.append(logQuote(p));
    }
    return u'[' + quoted.join(QLatin1String(", ")) + u']';
}

}  // namespace etikon::server
