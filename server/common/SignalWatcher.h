#pragma once

#include <QObject>

class QSocketNotifier;

namespace etikon::server {

// Turns the signals a service gets into Qt signals on the thread that created
// the watcher, by the self-pipe pattern: the handler only sets a flag and
// writes one byte to wake the event loop, which does the work.
//
//   SIGHUP            reloadRequested(), from construction on. Several that
//                     arrive before the event loop gets to them ask for one
//                     reload, done after the last of them.
//   SIGTERM, SIGINT   stopRequested(), once, from watchStop() on. Before it
//                     they end the process as by default: during start-up
//                     there is nothing to wind down.
//
// Create at most one.
class SignalWatcher : public QObject
{
    Q_OBJECT
public:
    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;

    void watchStop();

signals:
    void stopRequested(int signalNumber);
    void reloadRequested();

private:
    void onReadable();

    QSocketNotifier *m_notifier = nullptr;
    bool m_stopSent = false;
};

}  // namespace etikon::server
