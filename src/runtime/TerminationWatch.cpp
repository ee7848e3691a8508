/*
 * Connects the platform layer's termination handle to Qt's event loop. The constructor installs
 * the watch and wraps the handle in a notifier, which waits on an event object on Windows and on a
 * readable descriptor elsewhere. Nothing is delivered until the event loop runs.
 */
#include "TerminationWatch.h"

#include "Platform.h"

#include <QString>

#ifdef Q_OS_WIN
#include <QWinEventNotifier>
#else
#include <QSocketNotifier>
#endif

#include <stdexcept>

namespace etikon::runtime {

TerminationWatch::TerminationWatch(QObject *parent) : QObject(parent)
{
    std::intptr_t handle = 0;
    const platform::Status status = platform::installTerminationWatch(&handle);
    if (!status.ok())
        throw std::runtime_error("cannot watch for termination requests: " + status.reason);
    // Acknowledged before the signal, so this is already done when a slot of requested() starts
    // the shutdown.
    auto deliver = [this] {
        platform::acknowledgeTermination();
        emit requested();
    };
#ifdef Q_OS_WIN
    auto notifier = std::make_unique<QWinEventNotifier>(reinterpret_cast<void *>(handle));
    connect(notifier.get(), &QWinEventNotifier::activated, this, deliver);
#else
    auto notifier = std::make_unique<QSocketNotifier>(qintptr(handle), QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, deliver);
#endif
    m_notifier = std::move(notifier);
}

TerminationWatch::~TerminationWatch() = default;

}  // namespace etikon::runtime
