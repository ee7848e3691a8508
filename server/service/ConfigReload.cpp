/*
 * Rereads the serve arguments and applies the result to a running server, all or nothing. reload()
 * parses into a fresh ServerOptions, and check() tests the catalogue location and the users file;
 * a failure in either returns before m_running or the services are touched. After that m_running
 * takes the live settings, and PriceServer and Monitoring are reloaded from it.
 */
#include "service/ConfigReload.h"

#include "catalogue/Registry.h"
#include "common/Log.h"
#include "monitoring/Monitoring.h"
#include "service/PriceServer.h"
#include "service/UsersFile.h"

namespace etikon::server {

ConfigReloader::ConfigReloader(const QStringList &serveArguments,
                               const ServerOptions &running,
                               PriceServer *server,
                               Monitoring *monitoring)
    : m_arguments(serveArguments), m_running(running), m_server(server), m_monitoring(monitoring)
{
}

bool ConfigReloader::check(const ServerOptions &fresh, int *users, QString *why) const
{
    // The catalogue is not reopened, but a value the next start would
    // refuse is refused now, while someone is looking.
    if (!checkCatalogueLocation(fresh.catalogue, why))
        return false;
    if (!checkUsersFile(fresh.usersFile, users, why))
        return false;
    // A valid but empty file passes the check above, yet would let nobody log in.
    if (*users == 0) {
        *why = QStringLiteral("the users file %1 holds no user").arg(fresh.usersFile);
        return false;
    }
    return true;
}

bool ConfigReloader::reload(QString *verdict)
{
    QString ignored;
    if (!verdict)
        verdict = &ignored;
    ServerOptions fresh;
    QString why;
    int users = 0;
    // check() runs only when parsing succeeded, and both report through the same string.
    if (!parseServeArguments(m_arguments, &fresh, &why) || !check(fresh, &users, &why)) {
        *verdict = QStringLiteral("reload refused: %1; the settings in use stay").arg(why);
        logWarning(*verdict);
        return false;
    }

    QStringList applied;
    QStringList atStart;
    // Has to compare before m_running is replaced, or the old values would be gone.
    for (const SettingChange &c : settingChanges(m_running, fresh)) {
        if (c.live)
            applied.append(QStringLiteral("%1 %2 -> %3").arg(c.name, c.before, c.after));
        else
            atStart.append(c.name);
    }
    // Settings that need a restart keep their running values, so a later reload reports them as
    // changed again.
    m_running = withLiveSettings(m_running, fresh);
    m_server->reload(m_running);
    if (m_monitoring)
        m_monitoring->reload(m_running.monitoring);

    const QString source = m_running.configFiles.isEmpty()
                               ? QStringLiteral("the command line (no --config file)")
                               : m_running.configFiles.join(QStringLiteral(", "));
    *verdict =
        QStringLiteral("reloaded configuration from %1: %2; users file %3 read again (%4 %5)")
            .arg(source,
                 applied.isEmpty() ? QStringLiteral("no setting changed")
                                   : applied.join(QStringLiteral(", ")),
                 m_running.usersFile)
            .arg(users)
            .arg(users == 1 ? QStringLiteral("user") : QStringLiteral("users"));
    logLine(*verdict);
    // Added after logging: the caller gets the names in the verdict, the log a notice for each.
    if (!atStart.isEmpty())
        *verdict +=
            QStringLiteral("; at the next start: %1").arg(atStart.join(QStringLiteral(", ")));
    for (const QString &name : std::as_const(atStart))
        logNotice(
            QStringLiteral("%1: changed in the file; takes effect at the next start").arg(name));
    return true;
}

}  // namespace etikon::server
