#include "common/SignalWatcher.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>

namespace etikon::server {

namespace {

// What the handler may touch: lock-free atomics and write(2).
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_stopSignal{0};
std::atomic<int> g_reloadPending{0};
int g_pipe[2] = {-1, -1};

void onSignal(int number)
{
    const int savedErrno = errno;
    if (number == SIGHUP)
        g_reloadPending.store(1);
    else
        g_stopSignal.store(number);
    const char byte = 1;
    // A full pipe needs no further byte: the loop is woken already and reads
    // the flags, not the bytes.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = savedErrno;
}

void handle(int number)
{
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(number, &action, nullptr);
}

}  // namespace

SignalWatcher::SignalWatcher(QObject *parent) : QObject(parent)
{
    // A client that vanishes mid-write must not kill the server.
    std::signal(SIGPIPE, SIG_IGN);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0)
        return;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWatcher::onReadable);
    handle(SIGHUP);
}

SignalWatcher::~SignalWatcher()
{
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    // A reload asked for while the process ends has nothing left to reload.
    std::signal(SIGHUP, SIG_IGN);
}

void SignalWatcher::watchStop()
{
    if (!m_notifier)
        return;
    handle(SIGTERM);
    handle(SIGINT);
}

void SignalWatcher::onReadable()
{
    char bytes[256];
    while (::read(g_pipe[0], bytes, sizeof bytes) > 0) {
    }
    const int stop = g_stopSignal.load();
    if (stop != 0) {
        // A stop wins over a reload asked for at the same time.
        if (!m_stopSent) {
            m_stopSent = true;
            emit stopRequested(stop);
        }
        return;
    }
    // Cleared before the reload runs, so that a SIGHUP arriving during it
    // asks for another one.
    if (g_reloadPending.exchange(0) != 0)
        emit reloadRequested();
}

}  // namespace etikon::server
