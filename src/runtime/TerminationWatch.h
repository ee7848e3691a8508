#pragma once

#include <QObject>

#include <memory>

namespace etikon::runtime {

// The system's requests to end the program (Platform.h names them: SIGTERM,
// SIGINT, SIGHUP on POSIX; console control events on Windows) turned into a
// signal on the UI thread, so the program ends in its own order: the event
// loop quits, then the window and everything it owns (the connection, the
// on-screen keyboard it started) are destroyed. The first request is
// delivered as requested(); a second one ends the program at once.
//
// One watch per process; make it before the window, so a request during
// start-up waits for the event loop instead of killing a half-made window.
class TerminationWatch : public QObject
{
    Q_OBJECT

public:
    // Throws std::runtime_error when the system refuses the watch.
    explicit TerminationWatch(QObject *parent = nullptr);
    ~TerminationWatch() override;

signals:
    void requested();

private:
    std::unique_ptr<QObject> m_notifier;
};

}  // namespace etikon::runtime
