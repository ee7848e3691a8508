// The platform interface on POSIX systems: file descriptors, fsync and
// rename for files, posix_spawn and signals for the keyboard program, and a
// self-pipe for termination signals.

#include "Platform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

extern char **environ;

namespace etikon::platform {

// On Linux the shared codes are errno itself; elsewhere the codes still come
// from errno and may be numbered differently.
#ifdef __linux__
static_assert(errc::kNoSuchFile == ENOENT && errc::kIoError == EIO && errc::kBadHandle == EBADF &&
              errc::kOutOfMemory == ENOMEM && errc::kAccessDenied == EACCES &&
              errc::kBusy == EBUSY && errc::kExists == EEXIST && errc::kIsDirectory == EISDIR &&
              errc::kInvalid == EINVAL && errc::kTooManyOpenFiles == EMFILE &&
              errc::kFileTooBig == EFBIG && errc::kNoSpace == ENOSPC &&
              errc::kReadOnlyFileSystem == EROFS && errc::kNameTooLong == ENAMETOOLONG);
#endif

namespace {

Status failure(int code)
{
    return {code, std::strerror(code)};
}

Status lastFailure()
{
    return failure(errno);
}

// write(2) until everything is written or it fails.
Status writeFully(int fd, const std::string &bytes)
{
    const char *p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return lastFailure();
        }
        p += n;
        left -= size_t(n);
    }
    return {};
}

// The folder part of a path ("." for a bare name).
std::string folderOf(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a rename in folder durable. Some file systems cannot sync a folder;
// the file's own bytes are on the disk already, so that is not a failure.
void syncFolder(const std::string &folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

void sleepMs(int ms)
{
    timespec t{ms / 1000, long(ms % 1000) * 1000000L};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}  // namespace

// --- files -----------------------------------------------------------------------

File::~File()
{
    if (isOpen())
        ::close(int(m_handle));
}

File::File(File &&other) noexcept : m_handle(other.m_handle), m_writing(other.m_writing)
{
    other.m_handle = kNoHandle;
}

File &File::operator=(File &&other) noexcept
{
    if (this != &other) {
        if (isOpen())
            ::close(int(m_handle));
        m_handle = other.m_handle;
        m_writing = other.m_writing;
        other.m_handle = kNoHandle;
    }
    return *this;
}

Status File::create(const std::string &path, File *out)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return lastFailure();
    *out = File();
    out->m_handle = fd;
    out->m_writing = true;
    return {};
}

Status File::openForReading(const std::string &path, File *out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return lastFailure();
    *out = File();
    out->m_handle = fd;
    out->m_writing = false;
    return {};
}

Status File::readAll(std::string *content)
{
    if (!isOpen())
        return failure(EBADF);
    content->clear();
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(int(m_handle), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return lastFailure();
        }
        if (n == 0)
            return {};
        content->append(chunk, size_t(n));
    }
}

Status File::writeAll(const std::string &bytes)
{
    if (!isOpen())
        return failure(EBADF);
    return writeFully(int(m_handle), bytes);
}

Status File::close()
{
    if (!isOpen())
        return failure(EBADF);
    const int fd = int(m_handle);
    m_handle = kNoHandle;
    Status status;
    if (m_writing && ::fsync(fd) != 0)
        status = lastFailure();
    if (::close(fd) != 0 && status.ok())
        status = lastFailure();
    return status;
}

Status replaceFile(const std::string &path, const std::string &content)
{
    const std::string folder = folderOf(path);
    const std::string name = path.substr(path.find_last_of('/') + 1);
    std::string temporary = (folder == "/" ? "" : folder) + "/." + name + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return lastFailure();
    // mkostemp makes the file private; give it the mode a plain create would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    Status status;
    if (::fchmod(fd, 0666 & ~mask) != 0)
        status = lastFailure();
    if (status.ok())
        status = writeFully(fd, content);
    if (status.ok() && ::fsync(fd) != 0)
        status = lastFailure();
    if (::close(fd) != 0 && status.ok())
        status = lastFailure();
    if (status.ok() && ::rename(temporary.c_str(), path.c_str()) != 0)
        status = lastFailure();
    if (!status.ok()) {
        ::unlink(temporary.c_str());
        return status;
    }
    syncFolder(folder);
    return {};
}

// --- the keyboard program -----------------------------------------------------------

ChildProcess::~ChildProcess()
{
    end();
}

ChildProcess::ChildProcess(ChildProcess &&other) noexcept
    : m_id(other.m_id), m_handle(other.m_handle), m_running(other.m_running)
{
    other.m_running = false;
    other.m_id = 0;
}

ChildProcess &ChildProcess::operator=(ChildProcess &&other) noexcept
{
    if (this != &other) {
        end();
        m_id = other.m_id;
        m_handle = other.m_handle;
        m_running = other.m_running;
        other.m_running = false;
        other.m_id = 0;
    }
    return *this;
}

Status ChildProcess::start(const std::string &program,
                           const std::vector<std::string> &arguments,
                           ChildProcess *out)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    // The child starts with no blocked signals and the default action for
    // the ones this program watches, whatever this program did with them.
    posix_spawnattr_t attributes;
    if (int e = posix_spawnattr_init(&attributes))
        return failure(e);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int e = ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (e != 0)
        return failure(e);
    *out = ChildProcess();
    out->m_id = pid;
    out->m_running = true;
    return {};
}

bool ChildProcess::running()
{
    if (!m_running)
        return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_t(m_id), &status, WNOHANG);
    if (r == pid_t(m_id) || (r < 0 && errno == ECHILD))
        m_running = false;
    return m_running;
}

void ChildProcess::end(int waitMs)
{
    if (!running())
        return;
    auto waitUpTo = [this](int ms) {
        for (int waited = 0; running() && waited < ms; waited += 10)
            sleepMs(10);
        return !running();
    };
    ::kill(pid_t(m_id), SIGTERM);
    if (waitUpTo(waitMs))
        return;
    ::kill(pid_t(m_id), SIGKILL);
    waitUpTo(waitMs);
}

void ChildProcess::release()
{
    m_running = false;
    m_id = 0;
}

// --- termination requests ---------------------------------------------------------------

namespace {

int g_terminationPipe[2] = {-1, -1};
constexpr int kWatchedSignals[] = {SIGTERM, SIGINT, SIGHUP};
// The signals whose handler this program installed (not those it found ignored).
sigset_t g_handled;

extern "C" void onTerminationSignal(int signalNumber)
{
    const int savedErrno = errno;
    const char byte = char(signalNumber);
    [[maybe_unused]] const ssize_t n = ::write(g_terminationPipe[1], &byte, 1);
    // The next request finds the default action: it ends the program at once.
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int s : kWatchedSignals)
        if (sigismember(&g_handled, s) == 1)
            ::sigaction(s, &defaults, nullptr);
    errno = savedErrno;
}

}  // namespace

Status installTerminationWatch(std::intptr_t *handle)
{
    if (g_terminationPipe[0] < 0) {
        if (::pipe2(g_terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return lastFailure();
        sigemptyset(&g_handled);
        struct sigaction action = {};
        action.sa_handler = onTerminationSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (int s : kWatchedSignals)
            sigaddset(&action.sa_mask, s);
        for (int s : kWatchedSignals) {
            // A signal this program was started with ignored (nohup, a
            // background job of a script) stays ignored: that was asked for.
            struct sigaction before = {};
            if (::sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
                continue;
            sigaddset(&g_handled, s);
            if (::sigaction(s, &action, nullptr) != 0) {
                const Status status = lastFailure();
                sigdelset(&g_handled, s);
                return status;
            }
        }
    }
    *handle = g_terminationPipe[0];
    return {};
}

void acknowledgeTermination()
{
    if (g_terminationPipe[0] < 0)
        return;
    char bytes[16];
    while (::read(g_terminationPipe[0], bytes, sizeof bytes) > 0) {
    }
}

}  // namespace etikon::platform
