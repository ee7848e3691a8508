#pragma once

// The checker's calls into the operating system, behind one small interface
// that needs nothing but the standard library, so that each implementation
// compiles on its own: PlatformPosix.cpp (Linux and other POSIX systems) and
// PlatformWin32.cpp (Windows, where the checker runs in a shop). Everything
// above it (the text-file handle, the on-screen keyboard, the exit on a
// termination request) is written once, in Qt.
//
// Covered: files created or replaced with write-through and the error codes
// their failures carry; starting and ending a helper program (the on-screen
// keyboard); the system's requests to end the program.
//
// Paths and texts are UTF-8. No call throws; each reports a Status.

#include <cstdint>
#include <string>
#include <vector>

namespace etikon::platform {

// The error codes of I/O errors, the same on every system: POSIX errno
// numbers as Linux numbers them. On POSIX a failure carries errno itself
// (PlatformPosix.cpp checks that these names match it); the Win32 file maps
// GetLastError() onto the names below, and anything else to kIoError.
namespace errc {
constexpr int kNoSuchFile = 2;  // also a folder on the path that does not exist
constexpr int kIoError = 5;
constexpr int kBadHandle = 9;
constexpr int kOutOfMemory = 12;
constexpr int kAccessDenied = 13;
constexpr int kBusy = 16;  // locked or opened by another program without sharing
constexpr int kExists = 17;
constexpr int kIsDirectory = 21;
constexpr int kInvalid = 22;  // a name the file system does not accept
constexpr int kTooManyOpenFiles = 24;
constexpr int kFileTooBig = 27;
constexpr int kNoSpace = 28;
constexpr int kReadOnlyFileSystem = 30;
constexpr int kNameTooLong = 36;
// The run time's own code: an operation that needs an open file found none.
constexpr int kFileNotOpen = 103;
}  // namespace errc

// The outcome of a call: code 0 on success, else an error code (errc) and
// the system's own words for it.
struct Status
{
    int code = 0;
    std::string reason;

    bool ok() const { return code == 0; }
};

// A file opened by this interface. Move-only; a file still open when the
// object goes is closed without a report.
class File
{
public:
    File() = default;
    ~File();
    File(File &&other) noexcept;
    File &operator=(File &&other) noexcept;
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // Creates path, or empties it when it exists, for writing. What is
    // written is on the disk when close() returns (write-through).
    static Status create(const std::string &path, File *out);
    // Opens an existing file for reading.
    static Status openForReading(const std::string &path, File *out);

    bool isOpen() const { return m_handle != kNoHandle; }
    // The whole rest of the file.
    Status readAll(std::string *content);
    Status writeAll(const std::string &bytes);
    // For a file created for writing: flushes to the disk, then closes.
    // Reports the first failure; the file is closed in any case.
    Status close();

private:
    static constexpr std::intptr_t kNoHandle = -1;
    std::intptr_t m_handle = kNoHandle;  // a file descriptor, or a HANDLE
    bool m_writing = false;
};

// Replaces path with content in one step: the bytes go to a new file in the
// same folder, reach the disk, and that file takes path's place. When any
// step fails, path is left as it was and the new file is removed.
Status replaceFile(const std::string &path, const std::string &content);

// A program this program started (the on-screen keyboard). Move-only. A
// program still running when the object goes is ended as by end().
class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(ChildProcess &&other) noexcept;
    ChildProcess &operator=(ChildProcess &&other) noexcept;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts program (a full path) with arguments, passed as they are, no
    // shell involved. It shares this program's standard streams.
    static Status start(const std::string &program,
                        const std::vector<std::string> &arguments,
                        ChildProcess *out);

    bool running();
    // Asks the program to end (SIGTERM on POSIX; WM_CLOSE to its windows on
    // Windows) and waits up to waitMs; a program still running then is
    // ended by force and waited for up to waitMs again.
    void end(int waitMs = kEndWaitMs);

    static constexpr int kEndWaitMs = 2000;

private:
    void release();

    std::intptr_t m_id = 0;      // the process id
    std::intptr_t m_handle = 0;  // Windows: the process handle
    bool m_running = false;
};

// The system's requests to end the program: SIGTERM, SIGINT and SIGHUP on
// POSIX (a log-out, a service stop, Ctrl+C in a terminal); Ctrl+C, Ctrl+Break
// and the console's close, log-off and shut-down events on Windows (a program
// without a console gets WM_CLOSE instead, which closes its window). The
// first request is only noted: the native handle that the caller watches
// becomes ready (a readable file descriptor on POSIX, a signalled event on
// Windows), so the program can end in its own good order. A second request
// ends the program at once, as if there were no watch.
//
// installTerminationWatch() is called once, early; later calls return the
// same handle. acknowledgeTermination() makes the handle not ready again.
Status installTerminationWatch(std::intptr_t *handle);
void acknowledgeTermination();

}  // namespace etikon::platform
