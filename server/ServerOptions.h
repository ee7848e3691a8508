#pragma once

// The settings of `etikon-server serve`: command line over an optional INI
// file ([server] section) over the defaults below.

#include "Monitoring.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

namespace etikon::server {

struct ServerOptions
{
    QString catalogue;  // "sqlite:PATH" or "postgresql:CONNINFO"
    QString usersFile;
    QHostAddress address = QHostAddress(QHostAddress::AnyIPv4);
    quint16 port = 211;
    int queryTimeoutMs = 5000;
    int maxConnections = 1000;
    int loginTimeoutMs = 10000;
    quint32 maxFrameBytes = 16 * 1024 * 1024;
    // A session whose unsent replies grow past this is dropped: its client
    // has stopped reading. Always twice maxFrameBytes, so that one full reply
    // can wait behind another.
    qint64 maxOutputBytes = 2 * qint64(16 * 1024 * 1024);
    // Threads running statements; each has its own catalogue connection.
    int queryThreads = 4;
    // Threads computing password hashes, so that a burst of log-ins cannot
    // hold up lookups.
    int loginThreads = 2;
    // --stats, --status and their companions.
    MonitoringOptions monitoring;
};

// Parses "ADDRESS:PORT" ("0.0.0.0:211", "127.0.0.1:0", "[::1]:211").
bool parseListenAddress(const QString &text, QHostAddress *address, quint16 *port, QString *error);

// Reads the arguments that follow "serve". On a bad one returns false with
// one sentence in *error, such as "--listen: \"abc\" is not ADDRESS:PORT".
bool parseServeArguments(const QStringList &args, ServerOptions *options, QString *error);

}  // namespace etikon::server
