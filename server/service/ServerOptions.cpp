/*
 * One table drives the parsing, usage text and reload of serve's settings: a row knows how to turn
 * a text into members of ServerOptions, how to print them and how to copy them. Parsing applies
 * the INI files and then the command line to the same ServerOptions, and only afterwards checks
 * the rules that span several settings. On a reload, freshly parsed options are compared with the
 * running ones through the rows' printed values, and the live rows are copied over. A new setting
 * therefore needs one new row, and the parser, the help and the reload functions pick it up from
 * there.
 */
#include "service/ServerOptions.h"

#include "catalogue/Registry.h"
#include "common/CommandLine.h"

#include "IniFile.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>

#include <functional>
#include <optional>

namespace etikon::server {

namespace {

// 2147483647, the largest value of a signed 32-bit int. It bounds the settings that have no
// tighter limit of their own, so that the narrowing in intSetting cannot overflow a 32-bit member.
constexpr qint64 kMaxInt = 0x7fffffff;

// When a running server takes a new value of a setting, read again on SIGHUP.
enum class Takes {
    Live,     // at once, for what comes after (connections, log-ins, calls)
    AtStart,  // at the next start only
};

using Apply =
    std::function<bool(const QString &name, const QString &value, ServerOptions *, QString *error)>;
// The value in use, as the reload's log line shows it.
using Show = std::function<QString(const ServerOptions &)>;
// Copies the setting from one set of options into another (live ones).
using Copy = std::function<void(ServerOptions *to, const ServerOptions &from)>;

// One setting of serve: its name on the command line ("--listen"; in the
// INI file without the dashes and with '_' for '-'), the value's name and
// meaning for the usage text, how it is applied, and how a running server
// takes a new value. docs/operations.md has the same table for people.
struct Setting
{
    // Held without dashes and with '-' between words, the form findSetting compares with. Callers
    // add "--" for messages and turn an INI key's '_' into '-' before they look it up.
    const char *name;
    const char *valueName;  // null for a flag ("true" or "false" in the INI file)
    const char *help;       // null: the forms of a --catalogue value
    // Receives the name with its dashes, for error messages. It can run several times on the same
    // options, once for each source that gives the setting, so it must overwrite and not add up.
    // On false it must have set the error, which the caller passes on.
    Apply apply;
    Takes takes;
    // Also decides what counts as a change: settingChanges compares these texts, so two values
    // that print alike are taken as equal.
    Show show;
    // Must cover every member that apply writes. One left out would keep its old value after a
    // reload while the rest of the setting moved on.
    Copy copy;
};

template <class T>
Copy copyMember(T ServerOptions::*member)
{
    // The pointer to member is captured by value, so the returned function stays usable after this
    // call and needs only the two option sets it is given.
    return [member](ServerOptions *to, const ServerOptions &from) { to->*member = from.*member; };
}

template <class T>
Copy copyMonitoring(T MonitoringOptions::*member)
{
    // The same as copyMember one level down: the pointer names a member of MonitoringOptions, so
    // it is applied to the monitoring part of both option sets.
    return [member](ServerOptions *to, const ServerOptions &from) {
        to->monitoring.*member = from.monitoring.*member;
    };
}

// Int is deduced from the member, while the limits stay qint64. The maximum must fit the member's
// type, because the range check comes before the narrowing and nothing checks after it. For
// instance max-unsent-bytes allows up to 2^40 (1099511627776), which needs a 64-bit member.
template <class Int>
Setting intSetting(const char *name,
                   const char *help,
                   Int ServerOptions::*member,
                   qint64 minimum,
                   qint64 maximum,
                   Takes takes)
{
    return Setting{name,
                   "N",
                   help,
                   [member, minimum, maximum](const QString &n, const QString &value,
                                              ServerOptions *o, QString *error) {
                       // Parsed into a local first, so a refused value leaves the member as an
                       // earlier source or the default set it.
                       qint64 v = 0;
                       if (!parseWholeNumber(n, value, minimum, maximum, &v, error))
                           return false;
                       o->*member = Int(v);
                       return true;
                   },
                   takes,
                   [member](const ServerOptions &o) { return QString::number(o.*member); },
                   copyMember(member)};
}

// The statistics file and the status page keep their own option parsing.
auto monitoringSetting()
{
    // Captures nothing: the name passed at each call tells applyMonitoringOption which option is
    // meant, so the same function serves all the monitoring rows.
    return [](const QString &n, const QString &v, ServerOptions *o, QString *e) {
        return applyMonitoringOption(n, v, &o->monitoring, e);
    };
}

// Built on the first call and shared from then on; C++ makes that first initialisation
// thread-safe. The order of the rows is the order of the help text, of applying the command line
// and of the changes a reload lists.
const QList<Setting> &settings()
{
    static const QList<Setting> list = {
        // The help is the registry's forms (catalogueForms()).
        {"catalogue", "CATALOGUE", nullptr,
         [](const QString &, const QString &v, ServerOptions *o, QString *) {
             // Stored as given. An empty value is not refused here but by the check at the end of
             // parseServeArguments, which treats it like a missing one.
             o->catalogue = v;
             return true;
         },
         Takes::AtStart, [](const ServerOptions &o) { return o.catalogue; },
         copyMember(&ServerOptions::catalogue)},
        {"users", "PATH", "the users file made with adduser (required)",
         [](const QString &, const QString &v, ServerOptions *o, QString *) {
             o->usersFile = v;
             return true;
         },
         Takes::Live, [](const ServerOptions &o) { return o.usersFile; },
         copyMember(&ServerOptions::usersFile)},
        {"listen", "ADDRESS:PORT", "where to listen (default 0.0.0.0:211)",
         [](const QString &, const QString &v, ServerOptions *o, QString *e) {
             // One text fills two members, address and port, which is why this row prints and
             // copies both instead of using copyMember.
             return parseListenAddress(v, &o->address, &o->port, e);
         },
         Takes::AtStart,
         [](const ServerOptions &o) {
             return QStringLiteral("%1:%2").arg(o.address.toString()).arg(o.port);
         },
         [](ServerOptions *to, const ServerOptions &from) {
             to->address = from.address;
             to->port = from.port;
         }},
        {"statements", "POLICY", "lookup (default): the price lookup only; read-only: any read",
         [](const QString &n, const QString &v, ServerOptions *o, QString *e) {
             // Spaces around the value are ignored, but the error quotes the text as it was
             // written.
             const auto policy = statementPolicyFromName(v.trimmed());
             if (!policy) {
                 *e = QStringLiteral("%1: \"%2\" is not lookup or read-only").arg(n, v);
                 return false;
             }
             o->statements = *policy;
             return true;
         },
         Takes::Live, [](const ServerOptions &o) { return statementPolicyName(o.statements); },
         copyMember(&ServerOptions::statements)},
        // Taken at start only: a certificate changed on disk is taken by a
        // restart, which every terminal survives by reconnecting.
        {"tls", "MODE",
         "required: TLS only; optional: TLS and clear text; off: clear text only (default: "
         "required with --tls-cert, else off)",
         [](const QString &n, const QString &v, ServerOptions *o, QString *e) {
             const auto mode = tlsModeFromName(v.trimmed());
             if (!mode) {
                 *e = QStringLiteral("%1: \"%2\" is not required, optional or off").arg(n, v);
                 return false;
             }
             // Stores the optional itself: unset means that no source gave a mode, and
             // effectiveTlsMode() then supplies one. The row prints the effective mode, so there
             // is a name to show even when --tls was never given.
             o->tlsMode = mode;
             return true;
         },
         Takes::AtStart, [](const ServerOptions &o) { return tlsModeName(o.effectiveTlsMode()); },
         copyMember(&ServerOptions::tlsMode)},
        {"tls-cert", "PATH",
         "the server's TLS certificate (PEM), made with etikon-server cert (default: none)",
         [](const QString &, const QString &v, ServerOptions *o, QString *) {
             o->tlsCertificate = v;
             return true;
         },
         Takes::AtStart, [](const ServerOptions &o) { return o.tlsCertificate; },
         copyMember(&ServerOptions::tlsCertificate)},
        {"tls-key", "PATH",
         "the private key of --tls-cert (PEM, readable by the server only; default: none)",
         [](const QString &, const QString &v, ServerOptions *o, QString *) {
             o->tlsKey = v;
             return true;
         },
         Takes::AtStart, [](const ServerOptions &o) { return o.tlsKey; },
         copyMember(&ServerOptions::tlsKey)},
        intSetting("query-timeout-ms", "statement time limit (default 5000)",
                   &ServerOptions::queryTimeoutMs, 1, 3600 * 1000, Takes::Live),
        intSetting("max-connections", "open connections (default 1000)",
                   &ServerOptions::maxConnections, 1, 100000, Takes::Live),
        intSetting("login-timeout-ms", "time to log in after connecting (default 10000)",
                   &ServerOptions::loginTimeoutMs, 1, 3600 * 1000, Takes::Live),
        // Each thread has a catalogue connection of its own, kept open.
        intSetting("query-threads", "threads running the lookup (default 4)",
                   &ServerOptions::queryThreads, 1, 256, Takes::AtStart),
        intSetting("statement-threads", "threads running other reads, read-only mode (default 2)",
                   &ServerOptions::statementThreads, 1, 256, Takes::AtStart),
        intSetting("login-threads", "threads checking passwords (default 2)",
                   &ServerOptions::loginThreads, 1, 256, Takes::Live),
        // The catalogue's connections are opened with the result limit that
        // follows from it.
        {"max-frame-bytes", "N", "the largest reply, and so result (default 16777216)",
         [](const QString &n, const QString &v, ServerOptions *o, QString *e) {
             qint64 bytes = 0;
             if (!parseWholeNumber(n, v, 1024, 1024 * 1024 * 1024, &bytes, e))
                 return false;
             // At most 1 GiB gets here, which fits quint32. The output limit is derived as twice
             // the frame size, computed in 64 bits: 16777216 gives 33554432.
             o->maxFrameBytes = quint32(bytes);
             o->maxOutputBytes = 2 * bytes;
             return true;
         },
         Takes::AtStart, [](const ServerOptions &o) { return QString::number(o.maxFrameBytes); },
         [](ServerOptions *to, const ServerOptions &from) {
             // Both members move together, or the output limit would no longer be twice the frame
             // size.
             to->maxFrameBytes = from.maxFrameBytes;
             to->maxOutputBytes = from.maxOutputBytes;
         }},
        intSetting("max-request-bytes", "the largest message a client sends (default 65536)",
                   &ServerOptions::maxRequestBytes, 1024, 16 * 1024 * 1024, Takes::Live),
        intSetting("max-unsent-bytes",
                   "unsent replies of all connections together (default 4 x max-frame-bytes)",
                   &ServerOptions::maxUnsentBytes, 1024 * 1024, qint64(1) << 40, Takes::Live),
        intSetting("max-unauthenticated-per-address",
                   "connections not yet logged in per client address (default 32)",
                   &ServerOptions::maxUnauthenticatedPerAddress, 1, kMaxInt, Takes::Live),
        intSetting("login-checks-per-address",
                   "password checks in flight per client address (default 2)",
                   &ServerOptions::loginChecksPerAddress, 1, kMaxInt, Takes::Live),
        {"log-format", "FORMAT",
         "auto (default): the journal's priorities and no time under systemd, else the time; "
         "plain; journal",
         [](const QString &n, const QString &v, ServerOptions *o, QString *e) {
             // Kept trimmed and in lower case, since runServe compares the stored text exactly: "
             // Journal" is stored as "journal".
             const QString format = v.trimmed().toLower();
             if (format != QLatin1String("auto") && format != QLatin1String("plain") &&
                 format != QLatin1String("journal")) {
                 *e = QStringLiteral("%1: \"%2\" is not auto, plain or journal").arg(n, v);
                 return false;
             }
             o->logFormat = format;
             return true;
         },
         Takes::AtStart, [](const ServerOptions &o) { return o.logFormat; },
         copyMember(&ServerOptions::logFormat)},
        {"stats", "PATH", "write every lookup to this statistics file (default: none)",
         monitoringSetting(), Takes::AtStart,
         [](const ServerOptions &o) { return o.monitoring.statsPath; },
         copyMonitoring(&MonitoringOptions::statsPath)},
        {"stats-days", "N", "delete statistics older than N days (default 90)", monitoringSetting(),
         Takes::Live,
         [](const ServerOptions &o) { return QString::number(o.monitoring.statsDays); },
         copyMonitoring(&MonitoringOptions::statsDays)},
        {"stats-max-mb", "N", "the statistics file grows no larger (default 1024)",
         monitoringSetting(), Takes::Live,
         [](const ServerOptions &o) { return QString::number(o.monitoring.statsMaxMb); },
         copyMonitoring(&MonitoringOptions::statsMaxMb)},
        {"status", "[ADDRESS:]PORT",
         "serve the status page and /metrics, on 127.0.0.1 for a PORT alone (default: off)",
         monitoringSetting(), Takes::AtStart,
         [](const ServerOptions &o) {
             // While the page is off, address and port are not shown, so a difference in them
             // alone is not reported as a change.
             return o.monitoring.status ? QStringLiteral("%1:%2")
                                              .arg(o.monitoring.statusAddress.toString())
                                              .arg(o.monitoring.statusPort)
                                        : QStringLiteral("off");
         },
         [](ServerOptions *to, const ServerOptions &from) {
             // The on/off state goes with address and port, the same three members the printed
             // value is made from.
             to->monitoring.status = from.monitoring.status;
             to->monitoring.statusAddress = from.monitoring.statusAddress;
             to->monitoring.statusPort = from.monitoring.statusPort;
         }},
        {"status-refresh", "SECONDS",
         "read the catalogue's figures for the status page and /metrics this often (default 30)",
         monitoringSetting(), Takes::Live,
         [](const ServerOptions &o) { return QString::number(o.monitoring.statusRefreshSeconds); },
         copyMonitoring(&MonitoringOptions::statusRefreshSeconds)},
        {"status-allow-remote", nullptr,
         "allow --status on an address that is not loopback (default: off)", monitoringSetting(),
         Takes::AtStart,
         [](const ServerOptions &o) {
             // Printed with the same two words an INI file uses for a flag.
             return o.monitoring.statusAllowRemote ? QStringLiteral("true")
                                                   : QStringLiteral("false");
         },
         copyMonitoring(&MonitoringOptions::statusAllowRemote)},
    };
    return list;
}

// Expects the bare name and compares it exactly, case included. Null means no such setting;
// "config" is one of those, as it is not in the table. The pointer leads into the static list and
// stays valid for the life of the program.
const Setting *findSetting(const QString &name)
{
    for (const Setting &s : settings())
        if (name == QLatin1String(s.name))
            return &s;
    return nullptr;
}

// The [server] section of an INI file, in the one dialect both programs read
// (src/config/IniFile.h): (key, value) pairs in file order. The reader keeps
// an unquoted value holding commas whole, which a PostgreSQL CONNINFO needs
// (host=a,b); the settings' own checks name the line through where().
bool readServerSection(const QString &path,
                       QList<etikon::config::IniEntry> *entries,
                       std::optional<etikon::config::IniFile> *file,
                       QString *error)
{
    // Tested ahead of the read so that a missing or protected file gets a plain message with its
    // path, instead of whatever the reader would say.
    if (!QFileInfo(path).isReadable()) {
        *error = QStringLiteral("--config: cannot read %1").arg(path);
        return false;
    }
    // The reader's own message is kept apart so that the option's name can be put in front of it.
    QString readError;
    *file = etikon::config::IniFile::read(path, &readError);
    if (!*file) {
        *error = QStringLiteral("--config: ") + readError;
        return false;
    }
    *entries = (*file)->section(u"server");
    return true;
}

}  // namespace

// Gives one line per row, with the value's name left out for a flag: "    --users PATH  the users
// file ..." but "    --status-allow-remote  allow ...". The catalogue row has no help text of its
// own, so the registry's forms are asked for at each call.
QString serveOptionsHelp()
{
    QString out;
    for (const Setting &s : settings()) {
        const QString help =
            s.help ? QString::fromLatin1(s.help) : catalogueForms() + QStringLiteral(" (required)");
        out += s.valueName ? QStringLiteral("    --%1 %2  %3\n")
                                 .arg(QLatin1String(s.name), QLatin1String(s.valueName), help)
                           : QStringLiteral("    --%1  %2\n").arg(QLatin1String(s.name), help);
    }
    // Added by hand because --config has no row in the table.
    out += QStringLiteral(
        "    --config FILE.ini  the same settings in a [server] section; repeatable (default: "
        "none)\n");
    return out;
}

// Values not given keep what *options held on entry, so the caller passes a fresh ServerOptions to
// get the defaults. On false, *options may already hold some of the new values and should not be
// used.
bool parseServeArguments(const QStringList &args, ServerOptions *options, QString *error)
{
    QCommandLineParser parser;
    // Makes "-listen" mean the same as "--listen"; by default Qt would read it as a run of
    // one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Whether a row has a value name decides whether the parser expects a value after the option.
    for (const Setting &s : settings())
        parser.addOption(s.valueName
                             ? QCommandLineOption(QLatin1String(s.name), QLatin1String(s.help),
                                                  QLatin1String(s.valueName))
                             : QCommandLineOption(QLatin1String(s.name), QLatin1String(s.help)));
    parser.addOption(QCommandLineOption(QStringLiteral("config"),
                                        QStringLiteral("an INI file with these settings"),
                                        QStringLiteral("FILE")));
    // QCommandLineParser takes the next argument as an option's value
    // whatever it looks like, so a value can only be missing at the end.
    if (!args.isEmpty() && args.last().startsWith(QLatin1String("--")) &&
        !args.last().contains(u'=')) {
        // An argument with '=' carries its own value and was let through above. A final "--listen"
        // is refused here, while a final "--status-allow-remote" is fine because a flag takes no
        // value. "config" is named separately, since findSetting does not know it.
        const QString name = args.last().mid(2);
        const Setting *s = findSetting(name);
        if (name == QLatin1String("config") || (s && s->valueName)) {
            *error = QStringLiteral("%1 needs a value").arg(args.last());
            return false;
        }
    }
    // QCommandLineParser skips the first element as the program's name, so "serve" fills that
    // place. Unlike process(), parse() returns on an error instead of ending the program, which
    // leaves the message and exit code to the caller.
    if (!parser.parse(QStringList{QStringLiteral("serve")} + args)) {
        const QStringList unknown = parser.unknownOptionNames();
        *error = unknown.isEmpty() ? parser.errorText()
                                   : QStringLiteral("unknown option --%1").arg(unknown.first());
        return false;
    }
    // Serve takes options only, so a stray word, such as a value whose option was forgotten, stops
    // the start instead of being ignored.
    if (!parser.positionalArguments().isEmpty()) {
        *error = QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments()[0]);
        return false;
    }

    // The INI file first, so that the command line wins.
    options->configFiles = parser.values(QStringLiteral("config"));
    // Files are applied in the order given, all to the same options, so a later file overrides an
    // earlier one key by key.
    for (const QString &path : std::as_const(options->configFiles)) {
        QList<etikon::config::IniEntry> entries;
        // Kept beside the entries because where() needs it to name the place of a bad entry.
        std::optional<etikon::config::IniFile> file;
        if (!readServerSection(path, &entries, &file, error))
            return false;
        for (const etikon::config::IniEntry &entry : std::as_const(entries)) {
            // "max_connections" becomes "max-connections"; a key already written with dashes
            // matches too. As "config" is not in the table, a file cannot pull in another one:
            // such a key is refused as unknown.
            const Setting *s = findSetting(QString(entry.key).replace(u'_', u'-'));
            if (!s) {
                *error = QStringLiteral("%1: unknown key").arg(file->where(entry));
                return false;
            }
            // A separate text, so that the entry's place in the file can go in front of the
            // setting's own message.
            QString settingError;
            if (!s->apply(QStringLiteral("--") + QLatin1String(s->name), entry.value, options,
                          &settingError)) {
                *error = QStringLiteral("%1: %2").arg(file->where(entry), settingError);
                return false;
            }
        }
    }
    // Then the command line, in order (the last of a repeated option wins).
    const QStringList given = parser.optionNames();
    // Walks the table, not the arguments, so if --tls and --statements are both wrong, the error
    // is about --statements, whose row comes first.
    for (const Setting &s : settings()) {
        const QString name = QLatin1String(s.name);
        if (!given.contains(name))
            continue;
        // Only the last value of a repeated option is applied, so an earlier one is not even
        // checked. The list cannot be empty, as the option is known to be given. A flag's presence
        // counts as "true"; switching it off explicitly takes "false" in an INI file.
        const QString value =
            s.valueName ? parser.values(name).constLast() : QStringLiteral("true");
        if (!s.apply(QStringLiteral("--") + name, value, options, error))
            return false;
    }

    // The checks from here on wait until all sources are applied, because a value may come from
    // any of them: the certificate from a file and its key from the command line, say.
    if (options->catalogue.isEmpty()) {
        *error = QStringLiteral("--catalogue is missing (%1)").arg(catalogueForms());
        return false;
    }
    if (options->usersFile.isEmpty()) {
        *error = QStringLiteral("--users is missing (the users file made with adduser)");
        return false;
    }
    // Uses the effective mode, so "--tls optional" without a certificate is refused, while giving
    // no TLS option at all passes if the mode then works out as off. A missing key is left to the
    // next check.
    if (options->effectiveTlsMode() != TlsMode::Off && options->tlsCertificate.isEmpty()) {
        *error = QStringLiteral(
                     "--tls %1 needs --tls-cert and --tls-key (make them with "
                     "etikon-server cert)")
                     .arg(tlsModeName(options->effectiveTlsMode()));
        return false;
    }
    // True when exactly one of the two is given. This holds whatever the mode, so even with "--tls
    // off" half a pair is refused.
    if (options->tlsCertificate.isEmpty() != options->tlsKey.isEmpty()) {
        *error = options->tlsKey.isEmpty()
                     ? QStringLiteral("--tls-cert is given without --tls-key")
                     : QStringLiteral("--tls-key is given without --tls-cert");
        return false;
    }
    return checkMonitoringOptions(options->monitoring, error);
}

// Each entry carries the old and new text and whether the setting is live, so the caller can tell
// what takes effect from what waits for a restart. Going from 1000 to 2000 connections gives
// "max-connections", "1000", "2000", true. Members without a row, such as configFiles, are not
// compared. The list is empty when nothing differs.
QList<SettingChange> settingChanges(const ServerOptions &running, const ServerOptions &fresh)
{
    QList<SettingChange> changes;
    for (const Setting &s : settings()) {
        const QString before = s.show(running);
        const QString after = s.show(fresh);
        if (before != after)
            changes.append({QLatin1String(s.name), before, after, s.takes == Takes::Live});
    }
    return changes;
}

// Starts from the running options, so settings taken at start, and members without a row, keep
// their values. If the fresh options have a new port and max-connections 2000, the result has the
// old port and 2000. Compared with the same fresh options again, it still shows the port as
// changed, so a pending restart stays visible.
ServerOptions withLiveSettings(const ServerOptions &running, const ServerOptions &fresh)
{
    ServerOptions out = running;
    for (const Setting &s : settings())
        if (s.takes == Takes::Live)
            s.copy(&out, fresh);
    return out;
}

// Takes the bare name, without dashes. An unknown name gives false, the same answer as for a
// setting taken only at start.
bool isLiveSetting(const QString &name)
{
    const Setting *s = findSetting(name);
    return s && s->takes == Takes::Live;
}

}  // namespace etikon::server
