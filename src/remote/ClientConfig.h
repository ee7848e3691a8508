#pragma once

#include <QString>

#include <limits>

namespace etikon::remote {

// The [server] section of etikon.ini in the current directory, read with the
// shared INI reader (IniFile.h has the dialect). A missing file or key means
// the default. The password has no default: it must be set for a server that
// checks log-ins (every real one does).
struct ClientConfig
{
    // A time limit's largest value.
    static constexpr int kMaxTimeoutMs = std::numeric_limits<int>::max();

    QString user = QStringLiteral("sysdba");
    QString password;
    int port = 211;
    QString host = QStringLiteral("127.0.0.1");
    int connectTimeoutMs = 5000;
    int replyTimeoutMs = 15000;
    // Whether load() found the file: a log-in refused without it is worth a
    // hint (etikon-lookup gives one).
    bool fileFound = false;

    // Reads the file; throws RemoteError (code "config") naming the file,
    // line and key for a file the INI reader refuses and for a value that is
    // not usable (a port outside 1..65535, a time limit that is not a
    // positive number of milliseconds).
    static ClientConfig load(const QString &path = QStringLiteral("etikon.ini"));
};

}  // namespace etikon::remote
