/*
 * Starts from the defaults in ClientConfig and overwrites only the keys the file holds. Text
 * values are taken as the reader returns them, while numbers pass a range check first. The first
 * problem ends the load with an exception, so a caller never gets a half-filled configuration.
 */
#include "ClientConfig.h"

#include "IniFile.h"
#include "RemoteError.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace etikon::remote {

namespace {

using config::IniEntry;
using config::IniFile;

[[noreturn]] void fail(const QString &message)
{
    throw RemoteError(QStringLiteral("config"), message);
}

// The cast to int loses nothing only while max fits an int; the callers pass 65535 and
// kMaxTimeoutMs. A port of 70000 fails the check and is reported as not "a port number (1-65535)".
int checkedNumber(const IniFile &ini,
                  const IniEntry &entry,
                  qint64 min,
                  qint64 max,
                  const char *meaning)
{
    QString error;
    if (const auto v = ini.wholeNumber(entry, min, max, &error))
        return int(*v);
    // One arg() call fills all three places in a single pass, so a "%3" inside the value is not
    // replaced.
    fail(QCoreApplication::translate("etikon::remote::ClientConfig", "%1: \"%2\" is not %3")
             .arg(ini.where(entry), entry.value,
                  QCoreApplication::translate("etikon::remote::ClientConfig", meaning)));
}

}  // namespace

ClientConfig ClientConfig::load(const QString &path)
{
    ClientConfig config;
    if (!QFileInfo::exists(path))
        return config;
    config.fileFound = true;

    QString error;
    const auto ini = IniFile::read(path, &error);
    if (!ini)
        fail(error);
    const QString section = QStringLiteral("server");
    if (const IniEntry *e = ini->find(section, u"user"))
        config.user = e->value;
    if (const IniEntry *e = ini->find(section, u"password"))
        config.password = e->value;
    if (const IniEntry *e = ini->find(section, u"host"))
        config.host = e->value;
    if (const IniEntry *e = ini->find(section, u"port"))
        config.port = checkedNumber(
            *ini, *e, 1, 65535,
            QT_TRANSLATE_NOOP("etikon::remote::ClientConfig", "a port number (1-65535)"));
    // Only marked for translation here; checkedNumber translates it when it reports a failure.
    const char *ms =
        QT_TRANSLATE_NOOP("etikon::remote::ClientConfig", "a positive number of milliseconds");
    if (const IniEntry *e = ini->find(section, u"connect_timeout_ms"))
        config.connectTimeoutMs = checkedNumber(*ini, *e, 1, kMaxTimeoutMs, ms);
    if (const IniEntry *e = ini->find(section, u"reply_timeout_ms"))
        config.replyTimeoutMs = checkedNumber(*ini, *e, 1, kMaxTimeoutMs, ms);
    return config;
}

}  // namespace etikon::remote
