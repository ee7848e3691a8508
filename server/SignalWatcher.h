#pragma once

#include <QObject>

class QSocketNotifier;

namespace etikon::server {

// Turns SIGTERM and SIGINT into a Qt signal on the thread that created the
// watcher (the self-pipe pattern: the handler only writes one byte). Create
// at most one.
class SignalWatcher : public QObject
{
    Q_OBJECT
public:
    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;

signals:
    void stopRequested(int signalNumber);

private:
    void onReadable();

    QSocketNotifier *m_notifier = nullptr;
};

}  // namespace etikon::server
