#pragma once

#include <QString>

#include <stdexcept>

namespace etikon::remote {

// Every failure of the client stack: transport, log-in, server error replies.
// what() is the UTF-8 message, fit to show to a person; it never holds a password.
class RemoteError : public std::runtime_error
{
public:
    // code: the server's error code ("login-refused", "sql-error", ...) or, for
    // failures found on this side, "transport", "timeout", "protocol", "config".
    RemoteError(QString code, const QString &message)
        : std::runtime_error(message.toStdString()), m_code(std::move(code))
    {
    }
    const QString &code() const { return m_code; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    QString m_code;
};

}  // namespace etikon::remote
