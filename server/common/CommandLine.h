#pragma once

// The command line of etikon-server's commands: exit codes, the one-sentence
// failure, and reading options and their values the way every command does.

#include <QHash>
#include <QHostAddress>
#include <QString>
#include <QStringList>

namespace etikon::server {

// Exit codes: a failure while working, and arguments that cannot be used.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Writes "etikon-server: SENTENCE" to standard error and returns code.
int commandFailed(int code, const QString &sentence);

// Reads the arguments of a tool command with QCommandLineParser: options
// with values into *values, flags into *flags, the rest into *positional.
// Unknown names are an error.
bool splitArguments(const QStringList &args,
                    const QStringList &valueOptions,
                    const QStringList &flagOptions,
                    QHash<QString, QString> *values,
                    QStringList *flags,
                    QStringList *positional,
                    QString *error);

// Reads a whole number from minimum to maximum (blanks around it allowed) for
// the option name. False with one sentence in *error, such as
// "--stats-days: \"x\" is not a whole number from 1 to 36500".
bool parseWholeNumber(const QString &name,
                      const QString &text,
                      qint64 minimum,
                      qint64 maximum,
                      qint64 *out,
                      QString *error);

// Parses "ADDRESS:PORT" ("0.0.0.0:211", "127.0.0.1:0", "[::1]:211").
bool parseListenAddress(const QString &text, QHostAddress *address, quint16 *port, QString *error);

}  // namespace etikon::server
