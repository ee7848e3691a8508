/*
 * Turns raw argument text into checked values, and a failure into one sentence on standard error
 * plus an exit code. The three parsing functions print nothing: they return false with the
 * sentence in *error and leave their other outputs untouched. commandFailed prints such a sentence
 * and hands back the code it was given, so a command can return its result directly.
 */
#include "common/CommandLine.h"

#include "common/Log.h"

#include <QCommandLineParser>

#include <cstdio>

namespace etikon::server {

int commandFailed(int code, const QString &sentence)
{
    // After the lines logged before it; in the journal it is an error
    // (journalctl -p err).
    flushLog();
    std::fprintf(stderr, "%setikon-server: %s\n", logPriorityPrefix(LogPriority::Error).constData(),
                 sentence.toLocal8Bit().constData());
    return code;
}

bool splitArguments(const QStringList &args,
                    const QStringList &valueOptions,
                    const QStringList &flagOptions,
                    QHash<QString, QString> *values,
                    QStringList *flags,
                    QStringList *positional,
                    QString *error)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Callers name options with their dashes and the parser wants them without: "--stats-days" is
    // registered as "stats-days", yet stays the key in *values.
    for (const QString &name : valueOptions)
        parser.addOption(QCommandLineOption(name.mid(2), QString(), QStringLiteral("VALUE")));
    for (const QString &name : flagOptions)
        parser.addOption(QCommandLineOption(name.mid(2)));
    // QCommandLineParser takes the next argument as a value whatever it looks
    // like, so a value can only be missing at the end.
    if (!args.isEmpty() && valueOptions.contains(args.last())) {
        *error = QStringLiteral("%1 needs a value").arg(args.last());
        return false;
    }
    // The parser skips the first element as the program's name; without one in front, the first
    // real argument would be lost.
    if (!parser.parse(QStringList{QStringLiteral("etikon-server")} + args)) {
        const QStringList unknown = parser.unknownOptionNames();
        *error = unknown.isEmpty() ? parser.errorText()
                                   : QStringLiteral("unknown option --%1").arg(unknown.first());
        return false;
    }
    // An option given twice yields its last value; one not given gets no entry, so absent and
    // empty stay distinct.
    for (const QString &name : valueOptions)
        if (parser.isSet(name.mid(2)))
            values->insert(name, parser.value(name.mid(2)));
    for (const QString &name : flagOptions)
        if (parser.isSet(name.mid(2)))
            flags->append(name);
    *positional = parser.positionalArguments();
    return true;
}

bool parseWholeNumber(const QString &name,
                      const QString &text,
                      qint64 minimum,
                      qint64 maximum,
                      qint64 *out,
                      QString *error)
{
    bool ok = false;
    // A number too large for 64 bits also clears ok, so it is refused, not wrapped.
    const qint64 v = text.trimmed().toLongLong(&ok);
    if (!ok || v < minimum || v > maximum) {
        *error = QStringLiteral("%1: \"%2\" is not a whole number from %3 to %4")
                     .arg(name, text)
                     .arg(minimum)
                     .arg(maximum);
        return false;
    }
    *out = v;
    return true;
}

bool parseListenAddress(const QString &text, QHostAddress *address, quint16 *port, QString *error)
{
    const auto bad = [&] {
        *error = QStringLiteral("--listen: \"%1\" is not ADDRESS:PORT").arg(text);
        return false;
    };
    // The last colon separates the port, as an IPv6 address has colons of its own: "[::1]:211"
    // splits into "[::1]" and 211, and the brackets are then dropped.
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon <= 0)
        return bad();
    QString host = text.left(colon);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    QHostAddress parsed;
    // Takes numeric addresses only; a host name such as "localhost" is refused, not looked up.
    if (!parsed.setAddress(host))
        return bad();
    bool ok = false;
    // An empty port fails here, while 0 passes.
    const uint p = text.mid(colon + 1).toUInt(&ok);
    if (!ok || p > 65535)
        return bad();
    *address = parsed;
    *port = quint16(p);
    return true;
}

}  // namespace etikon::server
