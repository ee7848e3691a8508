/*
 * Fills a DisplaySettings from the defaults and overwrites a field only when its key is present in
 * the file. Both keys pass through wholeNumber, which parses, checks the range and throws, so a
 * caller gets either complete settings or an exception.
 */
#include "DisplaySettings.h"

#include <QFileInfo>
#include <QSettings>
#include <QStringList>

#include <stdexcept>

namespace {

// A whole number from min to max, or the error that names the key.
int wholeNumber(const QString &path,
                const QString &key,
                const QVariant &value,
                int min,
                int max,
                const QString &meaning)
{
    // An unquoted value with commas reads as a list; put it back for the message.
    const QString text = value.typeId() == QMetaType::QStringList ? value.toStringList().join(u',')
                                                                  : value.toString();
    bool ok = false;
    // ok turns false for empty text, for "2.5", for "1,5" and for a number too large for an int,
    // so a key with nothing after the equals sign is an error while a missing key is not.
    const int number = text.trimmed().toInt(&ok);
    if (!ok || number < min || number > max)
        throw std::runtime_error(QStringLiteral("%1: [display] %2 \"%3\" is not %4 (%5-%6)")
                                     .arg(path, key, text, meaning)
                                     .arg(min)
                                     .arg(max)
                                     .toStdString());
    return number;
}

}  // namespace

DisplaySettings DisplaySettings::load(const QString &path)
{
    DisplaySettings settings;
    if (!QFileInfo::exists(path))
        return settings;
    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError)
        throw std::runtime_error(
            QStringLiteral("%1: the file cannot be read as an INI file").arg(path).toStdString());
    // From here on the keys are looked up inside the group, so they carry no "display/" prefix.
    ini.beginGroup(QStringLiteral("display"));
    const QString idle = QStringLiteral("idle_reset_s");
    if (ini.contains(idle))
        settings.idleResetS = wholeNumber(path, idle, ini.value(idle), 0, kMaxIdleResetS,
                                          QStringLiteral("a number of seconds"));
    // The optional stays empty without the key, which keeps "unset" apart from a valid 0.
    const QString decimals = QStringLiteral("price_decimals");
    if (ini.contains(decimals))
        settings.priceDecimals =
            wholeNumber(path, decimals, ini.value(decimals), 0, kMaxPriceDecimals,
                        QStringLiteral("a number of decimals"));
    return settings;
}
