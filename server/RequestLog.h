#pragma once

// The server's log on standard error: one line per event, each starting with
// the local time ("2024-05-01T09:30:12.345"). Lines are flushed at once so
// that an operator (or a test) sees them as they happen. docs/operations.md
// describes every line.

#include <QString>
#include <QStringList>

#include <optional>

namespace etikon::server {

// A string in double quotes with \ " and control characters escaped, so that
// blanks at either end stay visible.
QString logQuote(const QString &text);

// The value of the first "key=value" entry of a connect message's parameter
// list whose key, blanks around it removed, is key in any case
// ("Password=x", " password =x"); nullopt when there is none.
std::optional<QString> connectParameter(const QStringList &params, QLatin1String key);

// The parameter list of a connect message as logged: every value whose key
// is "Password" by the rule of connectParameter replaced by ***.
QString maskedParams(const QStringList &params);

// Writes "<time> <text>\n" to standard error. Thread-safe.
void logLine(const QString &text);

}  // namespace etikon::server
