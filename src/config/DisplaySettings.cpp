/*
 * Fills a DisplaySettings from the INI file, starting from the defaults and overwriting only the
 * keys that are present. IniFile reports problems through return values; fail turns them into a
 * thrown ConfigError, so load either returns settings that are all in range or does not return.
 */
#include "DisplaySettings.h"

#include "ConfigError.h"
#include "IniFile.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <stdexcept>

using etikon::config::IniEntry;
using etikon::config::IniFile;

namespace {

[[noreturn]] void fail(const QString &message)
{
    throw etikon::config::ConfigError(message);
}

// A whole number from min to max, or the error that names the line and key.
int wholeNumber(const IniFile &ini, const IniEntry &entry, int min, int max, const char *meaning)
{
    QString error;
    const auto v = ini.wholeNumber(entry, min, max, &error);
    // meaning is still the source text here: the callers mark it with QT_TRANSLATE_NOOP for the
    // translation tools, and it is translated only now, with the language in force.
    if (!v)
        fail(QCoreApplication::translate("DisplaySettings", "%1: \"%2\" is not %3 (%4-%5)")
                 .arg(ini.where(entry), entry.value,
                      QCoreApplication::translate("DisplaySettings", meaning))
                 .arg(min)
                 .arg(max));
    return int(*v);
}

}  // namespace

DisplaySettings DisplaySettings::load(const QString &path)
{
    DisplaySettings settings;
    if (!QFileInfo::exists(path))
        return settings;
    QString error;
    const auto ini = IniFile::read(path, &error);
    if (!ini)
        fail(error);
    const QString section = QStringLiteral("display");
    if (const IniEntry *e = ini->find(section, u"idle_reset_s"))
        settings.idleResetS =
            wholeNumber(*ini, *e, 0, kMaxIdleResetS,
                        QT_TRANSLATE_NOOP("DisplaySettings", "a number of seconds"));
    // A stored 0 is not the same as unset: price_decimals=0 asks for no decimals, a missing key
    // keeps the general format.
    if (const IniEntry *e = ini->find(section, u"price_decimals"))
        settings.priceDecimals =
            wholeNumber(*ini, *e, 0, kMaxPriceDecimals,
                        QT_TRANSLATE_NOOP("DisplaySettings", "a number of decimals"));
    if (const IniEntry *e = ini->find(section, u"language")) {
        // IniFile trims plain values already; this is for a quoted one such as " en ".
        const QString language = e->value.trimmed();
        if (language != u"tr" && language != u"en")
            fail(QCoreApplication::translate("DisplaySettings", "%1: \"%2\" is not tr or en")
                     .arg(ini->where(*e), e->value));
        settings.language = language;
    }
    return settings;
}
