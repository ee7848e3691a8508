#pragma once

// The parameter list of a connect message ("key=value" strings, in the
// client's order): the log-in values read from it, and the list as the log
// shows it.

#include <QString>
#include <QStringList>

#include <optional>

namespace etikon::server {

// The value of the first "key=value" entry of a connect message's parameter
// list whose key, blanks around it removed, is key in any case
// ("Password=x", " password =x"); nullopt when there is none.
std::optional<QString> connectParameter(const QStringList &params, QLatin1String key);

// The parameter list of a connect message as logged: every value whose key
// is "Password" by the rule of connectParameter replaced by ***.
QString maskedParams(const QStringList &params);

}  // namespace etikon::server
