#include "ClientConfig.h"

#include "Fingerprint.h"
#include "IniFile.h"
#include "RemoteError.h"
#include "ServerTrust.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSslCertificate>

namespace etikon::remote {

namespace {

using config::IniEntry;
using config::IniFile;

[[noreturn]] void fail(const QString &message)
{
    throw RemoteError(QStringLiteral("config"), message);
}

int checkedNumber(const IniFile &ini,
                  const IniEntry &entry,
                  qint64 min,
                  qint64 max,
                  const char *meaning)
{
    QString error;
    if (const auto v = ini.wholeNumber(entry, min, max, &error))
        return int(*v);
    fail(QCoreApplication::translate("etikon::remote::ClientConfig", "%1: \"%2\" is not %3")
             .arg(ini.where(entry), entry.value,
                  QCoreApplication::translate("etikon::remote::ClientConfig", meaning)));
}

}  // namespace

ClientConfig ClientConfig::load(const QString &path)
{
    ClientConfig config;
    // The checker's folder: where its INI file is.
    config.pinFile = QFileInfo(path).dir().filePath(ServerTrust::pinFileName());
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
    const char *ms =
        QT_TRANSLATE_NOOP("etikon::remote::ClientConfig", "a positive number of milliseconds");
    if (const IniEntry *e = ini->find(section, u"connect_timeout_ms"))
        config.connectTimeoutMs = checkedNumber(*ini, *e, 1, kMaxTimeoutMs, ms);
    if (const IniEntry *e = ini->find(section, u"reply_timeout_ms"))
        config.replyTimeoutMs = checkedNumber(*ini, *e, 1, kMaxTimeoutMs, ms);
    if (const IniEntry *e = ini->find(section, u"tls")) {
        if (e->value != u"require" && e->value != u"off")
            fail(QCoreApplication::translate("etikon::remote::ClientConfig",
                                             "%1: \"%2\" is not require or off")
                     .arg(ini->where(*e), e->value));
        config.tls = e->value == u"require";
    }
    const IniEntry *fingerprint = ini->find(section, u"fingerprint");
    if (fingerprint && !fingerprint->value.isEmpty()) {
        if (!protocol::parseFingerprint(fingerprint->value))
            fail(QCoreApplication::translate(
                     "etikon::remote::ClientConfig",
                     "%1: \"%2\" is not a certificate fingerprint (SHA256: and 32 hex pairs, as "
                     "etikon-server check prints it)")
                     .arg(ini->where(*fingerprint), fingerprint->value));
        config.fingerprint = fingerprint->value;
    }
    const IniEntry *caFile = ini->find(section, u"ca_file");
    if (caFile && !caFile->value.isEmpty()) {
        // Relative to the checker's folder, like the INI file itself.
        config.caFile = QFileInfo(path).dir().filePath(caFile->value);
        if (QSslCertificate::fromPath(config.caFile, QSsl::Pem).isEmpty())
            fail(QCoreApplication::translate("etikon::remote::ClientConfig",
                                             "%1: %2 holds no PEM certificate that can be read")
                     .arg(ini->where(*caFile), config.caFile));
        if (!config.fingerprint.isEmpty())
            fail(QCoreApplication::translate("etikon::remote::ClientConfig",
                                             "%1: set either fingerprint or ca_file, not both")
                     .arg(ini->where(*caFile)));
    }
    return config;
}

}  // namespace etikon::remote
