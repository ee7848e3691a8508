#pragma once

// What the price server tells systemd about itself through sd_notify(3), as a
// Type=notify service does (packaging/systemd/etikon-server.service).
// systemd passes the socket in NOTIFY_SOCKET; without it (a server started by
// hand, a test) every call does nothing.
//
//   READY=1        serve listens: systemctl start returns, units ordered
//                  after it start
//   RELOADING=1    a reload (SIGHUP) begins; READY=1 ends it, with its
//                  verdict in STATUS= (`systemctl status` shows it)
//   STOPPING=1     serve begins to stop
//   WATCHDOG=1     SystemdWatchdog's ping; WatchdogSec= in the unit asks for
//                  it, and systemd restarts a server whose pings stop
//
// STATUS= is one line: line breaks in it become blanks.

#include <QObject>
#include <QString>

class QTimer;

namespace etikon::server {

void notifyReady(const QString &status);
void notifyReloading();
void notifyReloaded(const QString &status);
void notifyStopping(const QString &status);

// The interval in microseconds within which systemd wants a WATCHDOG=1
// (WATCHDOG_USEC, for this process: WATCHDOG_PID), 0 when it wants none.
qint64 watchdogIntervalUs();

// Sends WATCHDOG=1 from the event loop of the thread that creates it, every
// half watchdogIntervalUs(), for as long as it lives: a loop that hangs stops
// the pings, and systemd kills the server and starts it again
// (Restart=on-failure). Does nothing when systemd wants no pings.
class SystemdWatchdog : public QObject
{
    Q_OBJECT
public:
    explicit SystemdWatchdog(QObject *parent = nullptr);

    bool isActive() const { return m_timer != nullptr; }

private:
    QTimer *m_timer = nullptr;
};

}  // namespace etikon::server
