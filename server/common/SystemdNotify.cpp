#include "common/SystemdNotify.h"

#include <QTimer>

#include <systemd/sd-daemon.h>
#include <time.h>

namespace etikon::server {

namespace {

QByteArray statusLine(const QString &status)
{
    QString line = status;
    line.replace(u'\n', u' ').replace(u'\r', u' ');
    return QByteArrayLiteral("STATUS=") + line.toUtf8();
}

void send(const QByteArray &message)
{
    // 0: NOTIFY_SOCKET stays, for the messages after this one. A failure
    // (no systemd, a socket gone) changes nothing in serving.
    (void)sd_notify(0, message.constData());
}

}  // namespace

void notifyReady(const QString &status)
{
    send(QByteArrayLiteral("READY=1\n") + statusLine(status));
}

void notifyReloading()
{
    // systemd 253 and later want the time the reload began with it.
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const qint64 us = qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    send(QByteArrayLiteral("RELOADING=1\nMONOTONIC_USEC=") + QByteArray::number(us) + '\n' +
         statusLine(QStringLiteral("reloading the configuration")));
}

void notifyReloaded(const QString &status)
{
    send(QByteArrayLiteral("READY=1\n") + statusLine(status));
}

void notifyStopping(const QString &status)
{
    send(QByteArrayLiteral("STOPPING=1\n") + statusLine(status));
}

qint64 watchdogIntervalUs()
{
    uint64_t us = 0;
    return sd_watchdog_enabled(0, &us) > 0 ? qint64(us) : 0;
}

SystemdWatchdog::SystemdWatchdog(QObject *parent) : QObject(parent)
{
    const qint64 us = watchdogIntervalUs();
    if (us <= 0)
        return;
    m_timer = new QTimer(this);
    m_timer->setTimerType(Qt::PreciseTimer);
    m_timer->setInterval(int(qBound<qint64>(1, us / 2000, qint64(24) * 3600 * 1000)));
    connect(m_timer, &QTimer::timeout, this, [] { send(QByteArrayLiteral("WATCHDOG=1")); });
    m_timer->start();
    // The first at once: systemd counts from the start.
    send(QByteArrayLiteral("WATCHDOG=1"));
}

}  // namespace etikon::server
