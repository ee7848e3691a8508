#include "service/Serve.h"

#include "catalogue/Registry.h"
#include "common/CommandLine.h"
#include "common/Log.h"
#include "common/SignalWatcher.h"
#include "common/SystemdNotify.h"
#include "monitoring/Monitoring.h"
#include "service/ConfigReload.h"
#include "service/PriceServer.h"
#include "service/ServerOptions.h"
#include "service/UsersFile.h"

#include <cstdio>
#include <cstdlib>

namespace etikon::server {

namespace {

// The status page's figures of the catalogue a --catalogue value names, read
// through its backend (on the monitoring layer's worker thread).
CatalogueFigures readCatalogueFigures(const QString &spec,
                                      const QString &name,
                                      const std::atomic<bool> &stop)
{
    const CatalogueFacts facts = catalogueFacts(spec, &stop);
    CatalogueFigures f;
    if (stop.load())
        return f;
    f.catalogue = name;
    f.products = facts.products;
    if (facts.changed)
        f.changedMs = facts.changed->toMSecsSinceEpoch();
    if (const auto &r = facts.lastImport) {
        f.importKnown = true;
        f.importFinishedMs = r->finished.toMSecsSinceEpoch();
        f.importSuccess = r->success;
        f.imported = r->imported;
        f.removed = r->removed;
        f.duplicates = r->duplicates;
        f.warnings = r->warnings;
        f.importError = r->error;
        f.importFile = r->file;
    }
    return f;
}

}  // namespace

int runServe(QCoreApplication &app, const QStringList &args)
{
    // SIGHUP's default is to end the process; from here on a reload asked
    // for during start-up (a service manager may ask as soon as the process
    // runs) is done once the event loop runs.
    SignalWatcher watcher;
    ServerOptions options;
    QString error;
    // A CONNINFO holding a password is a usage error, found before anything runs.
    if (!parseServeArguments(args, &options, &error) ||
        !checkCatalogueLocation(options.catalogue, &error))
        return commandFailed(kExitUsage, error);
    if (options.logFormat != QLatin1String("auto"))
        setLogFormat(options.logFormat == QLatin1String("journal") ? LogFormat::Journal
                                                                   : LogFormat::Plain);
    int users = 0;
    if (!checkUsersFile(options.usersFile, &users, &error))
        return commandFailed(kExitFailure, error);
    if (users == 0)
        return commandFailed(kExitFailure,
                             QStringLiteral("the users file %1 holds no user; add one with adduser")
                                 .arg(options.usersFile));
    CatalogueOptions catalogueOptions;
    catalogueOptions.queryTimeoutMs = options.queryTimeoutMs;
    // Room for the reply's own members around the values.
    catalogueOptions.maxResultBytes = qint64(options.maxFrameBytes) - 1024;
    auto catalogue = openCatalogue(options.catalogue, catalogueOptions, &error);
    if (!catalogue)
        return commandFailed(kExitFailure, error);

    // Outlives the server, so that the last sessions' lookups are written.
    const auto monitoring = Monitoring::start(
        options.monitoring,
        [spec = options.catalogue, name = describeCatalogue(options.catalogue)](
            const std::atomic<bool> &stop) { return readCatalogueFigures(spec, name, stop); },
        &error);
    if (!monitoring)
        return commandFailed(kExitFailure, error);
    watcher.watchStop();
    PriceServer server(options, std::move(catalogue));
    if (!server.listen(&error))
        return commandFailed(kExitFailure, error);
    // systemd (Type=notify): started; from here on the event loop pings its
    // watchdog, if the unit asks for one.
    const QString serving = QStringLiteral("serving %1 on %2:%3")
                                .arg(options.catalogue, options.address.toString())
                                .arg(server.listeningPort());
    notifyReady(serving);
    SystemdWatchdog watchdog;
    bool drained = true;
    QObject::connect(&watcher, &SignalWatcher::stopRequested, &app, [&](int number) {
        const QString stopping = QStringLiteral("stopping on signal %1").arg(number);
        notifyStopping(stopping);
        logLine(stopping);
        drained = server.stop();
        app.quit();
    });
    ConfigReloader reloader(args, options, &server, monitoring.get());
    QObject::connect(&watcher, &SignalWatcher::reloadRequested, &app, [&reloader, &monitoring] {
        notifyReloading();
        QString verdict;
        reloader.reload(&verdict);
        notifyReloaded(verdict);
        // A reload is also the way to have the page show an import at once.
        monitoring->refreshCatalogue();
    });
    const int code = app.exec();
    // A read of the catalogue's figures under way gives up within a moment;
    // one that does not (a database connection waiting for its connect
    // timeout) is left to end with the process: it touches nothing of ours.
    monitoring->stopCatalogueWatch();
    if (!drained) {
        // A worker still runs and uses the server and its catalogue: they
        // cannot be destroyed under it, nor waited for without limit.
        std::fflush(stderr);
        std::_Exit(code);
    }
    return code;
}

QString serveUsage()
{
    QStringList notes;
    for (const CatalogueBackend &b : catalogueBackends())
        if (!b.usageNote.isEmpty())
            notes.append(b.usageNote);
    QString text = serveOptionsHelp() + QStringLiteral("CATALOGUE is ") + catalogueForms();
    if (!notes.isEmpty())
        text += QStringLiteral(" (") + notes.join(QStringLiteral("; ")) + u')';
    return text + u'\n';
}

}  // namespace etikon::server
