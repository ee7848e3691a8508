#pragma once

#include <QString>

namespace etikon::remote {

// The [server] section of etikon.ini in the current directory. A missing file
// or key means the default. The password has no default: it must be set for a
// server that checks log-ins (every real one does).
struct ClientConfig
{
    QString user = QStringLiteral("sysdba");
    QString password;
    int port = 211;
    QString host = QStringLiteral("127.0.0.1");
    int connectTimeoutMs = 5000;
    int replyTimeoutMs = 15000;

    // Reads the file; throws RemoteError for a value that is not usable
    // (a port outside 1..65535, a time limit that is not a positive number).
    static ClientConfig load(const QString &path = QStringLiteral("etikon.ini"));
};

}  // namespace etikon::remote
