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
    // TLS to the price server (ServerTrust.h): required unless tls=off,
    // which talks clear text exactly as a server without TLS expects.
    bool tls = true;
    // A pinned certificate ("SHA256:..."), or a shop CA's PEM file; neither:
    // trust on first use through pinFile (tls-pins.txt beside the INI file).
    QString fingerprint;
    QString caFile;
    QString pinFile = QStringLiteral("tls-pins.txt");
    // Whether load() found the file: a log-in refused without it is worth a
    // hint (etikon-lookup gives one).
    bool fileFound = false;

    // Reads the file; throws RemoteError (code "config") naming the file,
    // line and key for a file the INI reader refuses and for a value that is
    // not usable (a port outside 1..65535, a time limit that is not a
    // positive number of milliseconds, tls other than require or off, a
    // fingerprint that is not one, a CA file that cannot be read, both a
    // fingerprint and a CA file).
    static ClientConfig load(const QString &path = QStringLiteral("etikon.ini"));
};

}  // namespace etikon::remote
