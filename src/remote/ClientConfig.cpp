#include "ClientConfig.h"

#include "RemoteError.h"

#include <QFileInfo>
#include <QSettings>
#include <QStringList>

#include <optional>

namespace etikon::remote {

namespace {

// The raw text of a key, or nothing when the file does not name it. QSettings
// reads an unquoted value holding commas as a list; the commas are put back.
std::optional<QString> rawValue(const QSettings &settings, const QString &key)
{
    if (!settings.contains(key))
        return std::nullopt;
    const QVariant v = settings.value(key);
    if (v.typeId() == QMetaType::QStringList)
        return v.toStringList().join(u',');
    return v.toString();
}

int positiveMilliseconds(const QString &path, const QString &key, const QString &text)
{
    bool ok = false;
    const int ms = text.trimmed().toInt(&ok);
    if (!ok || ms <= 0)
        throw RemoteError(QStringLiteral("config"),
                          QStringLiteral("%1: %2 \"%3\" is not a positive number of milliseconds")
                              .arg(path, key, text));
    return ms;
}

}  // namespace

ClientConfig ClientConfig::load(const QString &path)
{
    ClientConfig config;
    if (!QFileInfo::exists(path))
        return config;

    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError)
        throw RemoteError(QStringLiteral("config"),
                          QStringLiteral("%1: the file cannot be read as an INI file").arg(path));
    settings.beginGroup(QStringLiteral("server"));

    if (const auto user = rawValue(settings, QStringLiteral("user")))
        config.user = *user;
    if (const auto password = rawValue(settings, QStringLiteral("password")))
        config.password = *password;
    if (const auto host = rawValue(settings, QStringLiteral("host")))
        config.host = *host;
    if (const auto port = rawValue(settings, QStringLiteral("port"))) {
        bool ok = false;
        const int value = port->trimmed().toInt(&ok);
        if (!ok || value < 1 || value > 65535)
            throw RemoteError(
                QStringLiteral("config"),
                QStringLiteral("%1: port \"%2\" is not a port number (1-65535)").arg(path, *port));
        config.port = value;
    }
    if (const auto ms = rawValue(settings, QStringLiteral("connect_timeout_ms")))
        config.connectTimeoutMs =
            positiveMilliseconds(path, QStringLiteral("connect_timeout_ms"), *ms);
    if (const auto ms = rawValue(settings, QStringLiteral("reply_timeout_ms")))
        config.replyTimeoutMs = positiveMilliseconds(path, QStringLiteral("reply_timeout_ms"), *ms);
    return config;
}

}  // namespace etikon::remote
