/*
 * Builds a ServerOptions from command-line arguments and an optional INI file. parseServeArguments
 * first splits the arguments into name and value pairs, then applies the file and after it the
 * command line, both through applySetting, so the later source wins. Required settings and the
 * monitoring options are checked last, on the combined result. The options are changed in place,
 * so after a failure they may hold part of the new settings and should not be used.
 */
#include "ServerOptions.h"

#include <QFileInfo>
#include <QSettings>

namespace etikon::server {

namespace {

// Leaves *out alone on failure, so the earlier value survives. With a minimum of 1, "0", "-5",
// "5s" and an empty text are all refused.
bool parseInt(const QString &name, const QString &text, int minimum, int *out, QString *error)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < minimum) {
        *error = QStringLiteral("%1: \"%2\" is not a whole number of at least %3")
                     .arg(name, text)
                     .arg(minimum);
        return false;
    }
    *out = v;
    return true;
}

// Applies one setting by its command-line name ("--listen"); INI keys are
// mapped to these names first.
bool applySetting(const QString &name, const QString &value, ServerOptions *o, QString *error)
{
    if (name == QLatin1String("--catalogue")) {
        o->catalogue = value;
    } else if (name == QLatin1String("--users")) {
        o->usersFile = value;
    } else if (name == QLatin1String("--listen")) {
        return parseListenAddress(value, &o->address, &o->port, error);
    } else if (name == QLatin1String("--query-timeout-ms")) {
        return parseInt(name, value, 1, &o->queryTimeoutMs, error);
    } else if (name == QLatin1String("--max-connections")) {
        return parseInt(name, value, 1, &o->maxConnections, error);
    } else if (name == QLatin1String("--login-timeout-ms")) {
        return parseInt(name, value, 1, &o->loginTimeoutMs, error);
    } else if (name == QLatin1String("--query-threads")) {
        return parseInt(name, value, 1, &o->queryThreads, error);
    } else if (name == QLatin1String("--max-frame-bytes")) {
        int v = 0;
        if (!parseInt(name, value, 1024, &v, error))
            return false;
        o->maxFrameBytes = quint32(v);
        // The output limit follows the frame limit here and has no option of its own: 1048576
        // gives 2097152. Widening before a possible overflow matters, because twice the largest
        // int does not fit in an int.
        o->maxOutputBytes = 2 * qint64(v);
    } else if (monitoringValueOptions().contains(name) || monitoringFlagOptions().contains(name)) {
        return applyMonitoringOption(name, value, &o->monitoring, error);
    } else {
        *error = QStringLiteral("unknown option %1").arg(name);
        return false;
    }
    return true;
}

// Names that consume a value. A new option needs an entry here as well as a branch in
// applySetting; with either one lacking it is reported as unknown. "--config" has no branch there
// because parseServeArguments handles it itself.
const QStringList kValueOptions = {
    QStringLiteral("--catalogue"),       QStringLiteral("--users"),
    QStringLiteral("--listen"),          QStringLiteral("--query-timeout-ms"),
    QStringLiteral("--max-connections"), QStringLiteral("--login-timeout-ms"),
    QStringLiteral("--query-threads"),   QStringLiteral("--max-frame-bytes"),
    QStringLiteral("--config"),
};

bool isValueOption(const QString &name)
{
    return kValueOptions.contains(name) || monitoringValueOptions().contains(name);
}

}  // namespace

// Writes *address and *port only after both parts have passed, so a bad text leaves the defaults
// in place.
bool parseListenAddress(const QString &text, QHostAddress *address, quint16 *port, QString *error)
{
    const auto bad = [&] {
        *error = QStringLiteral("--listen: \"%1\" is not ADDRESS:PORT").arg(text);
        return false;
    };
    // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:211"
    // gives host "[::1]", then "::1" without the brackets, and port 211. A text with no colon, or
    // with nothing before it such as ":211", is refused.
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon <= 0)
        return bad();
    QString host = text.left(colon);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    QHostAddress parsed;
    if (!parsed.setAddress(host))
        return bad();
    bool ok = false;
    // Port 0 is accepted and lets the system pick a free port; 65536 and an empty port are
    // refused.
    const uint p = text.mid(colon + 1).toUInt(&ok);
    if (!ok || p > 65535)
        return bad();
    *address = parsed;
    *port = quint16(p);
    return true;
}

bool parseServeArguments(const QStringList &args, ServerOptions *options, QString *error)
{
    // Split "--name value" and "--name=value" into pairs first, so that the
    // INI file named by --config can be applied before the command line.
    QList<QPair<QString, QString>> pairs;
    for (qsizetype i = 0; i < args.size(); ++i) {
        QString name = args[i];
        QString value;
        const qsizetype eq = name.indexOf(u'=');
        // Splitting at the first '=' keeps later ones in the value:
        // "--catalogue=postgresql:host=db" gives the value "postgresql:host=db".
        if (name.startsWith(QLatin1String("--")) && eq > 0) {
            value = name.mid(eq + 1);
            name = name.left(eq);
        } else if (isValueOption(name)) {
            if (i + 1 >= args.size()) {
                *error = QStringLiteral("%1 needs a value").arg(name);
                return false;
            }
            // The next argument is taken as the value whatever it looks like, even if it starts
            // with "--"; the increment keeps the loop from reading it again as a name.
            value = args[++i];
        } else if (monitoringFlagOptions().contains(name)) {
            value = QStringLiteral("true");
        }
        // Checked after the split so that "--name=value" forms are covered too.
        if (!isValueOption(name) && !monitoringFlagOptions().contains(name)) {
            *error = name.startsWith(QLatin1String("--"))
                         ? QStringLiteral("unknown option %1").arg(name)
                         : QStringLiteral("unexpected argument \"%1\"").arg(name);
            return false;
        }
        pairs.append({name, value});
    }

    for (const auto &[name, value] : pairs) {
        if (name != QLatin1String("--config"))
            continue;
        // QSettings treats a file that does not exist as an empty one without an error, so
        // readability has to be tested separately.
        if (!QFileInfo(value).isReadable()) {
            *error = QStringLiteral("--config: cannot read %1").arg(value);
            return false;
        }
        QSettings ini(value, QSettings::IniFormat);
        if (ini.status() != QSettings::NoError) {
            *error = QStringLiteral("--config: %1 is not a valid INI file").arg(value);
            return false;
        }
        ini.beginGroup(QStringLiteral("server"));
        for (const QString &key : ini.childKeys()) {
            // Underscores and dashes are both accepted in keys: query_timeout_ms becomes
            // --query-timeout-ms.
            const QString option = QStringLiteral("--") + QString(key).replace(u'_', u'-');
            // "--config" counts as a value option, so it is excluded by name; one INI file cannot
            // pull in another.
            if (option == QLatin1String("--config") ||
                (!isValueOption(option) && !monitoringFlagOptions().contains(option))) {
                *error = QStringLiteral("%1: unknown key [server] %2").arg(value, key);
                return false;
            }
            // Collected separately so that the message can be prefixed with the file's path.
            QString settingError;
            if (!applySetting(option, ini.value(key).toString(), options, &settingError)) {
                *error = QStringLiteral("%1: %2").arg(value, settingError);
                return false;
            }
        }
    }
    // Runs after every INI file has been applied, which is what lets the command line override
    // them, wherever --config stands among the arguments.
    for (const auto &[name, value] : pairs)
        if (name != QLatin1String("--config") && !applySetting(name, value, options, error))
            return false;

    // Tested only now because either source may supply the value. An empty one, as in
    // "--catalogue=", counts as missing.
    if (options->catalogue.isEmpty()) {
        *error = QStringLiteral("--catalogue is missing (sqlite:PATH or postgresql:CONNINFO)");
        return false;
    }
    if (options->usersFile.isEmpty()) {
        *error = QStringLiteral("--users is missing (the users file made with adduser)");
        return false;
    }
    return checkMonitoringOptions(options->monitoring, error);
}

}  // namespace etikon::server
