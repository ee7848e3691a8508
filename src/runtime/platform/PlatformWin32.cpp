// The platform interface on Windows: CreateFileW with write-through and
// FlushFileBuffers for files, ReplaceFileW or MoveFileExW to put a new file
// in an old one's place, CreateProcessW (ShellExecuteExW for programs that
// ask for more rights, as osk.exe does) for the keyboard program, and a
// console control handler for termination requests. Windows error codes are
// mapped onto the shared errc codes, so messages and tests read the same
// on every system.

#include "Platform.h"

// Windows 10 and later, as Qt 6 requires.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// shellapi.h needs the types windows.h declares first.
#include <shellapi.h>

#include <atomic>

namespace etikon::platform {

namespace {

// The shared code for a Windows error code.
int codeFor(DWORD error)
{
    // Several Windows codes share one errc value, so callers can't tell them apart by code: a
    // missing file and a missing folder both give kNoSuchFile (2). The difference survives only in
    // the reason text.
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return errc::kNoSuchFile;
        case ERROR_ACCESS_DENIED:
        case ERROR_NETWORK_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD:
            return errc::kAccessDenied;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_BUSY:
            return errc::kBusy;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return errc::kExists;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return errc::kNoSpace;
        case ERROR_FILE_TOO_LARGE:
            return errc::kFileTooBig;
        case ERROR_WRITE_PROTECT:
            return errc::kReadOnlyFileSystem;
        case ERROR_TOO_MANY_OPEN_FILES:
            return errc::kTooManyOpenFiles;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return errc::kOutOfMemory;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER:
        case ERROR_DIRECTORY:
            return errc::kInvalid;
        case ERROR_FILENAME_EXCED_RANGE:
            return errc::kNameTooLong;
        case ERROR_INVALID_HANDLE:
            return errc::kBadHandle;
        default:
            return errc::kIoError;
    }
}

// Converts in two passes: the first call only measures, the second fills a string of that size.
// The two UTF-8 bytes of "é" give n = 1. Empty text returns early because the Windows call treats
// a length of 0 as an error.
std::wstring wide(const std::string &utf8)
{
    if (utf8.empty())
        return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

std::string utf8(const wchar_t *text, int length)
{
    if (length <= 0)
        return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
    return out;
}

// The system's own words for a Windows error, without the trailing line end.
std::string systemMessage(DWORD error)
{
    wchar_t *buffer = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to memory of its own in buffer, hence the
    // cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 in the text, as
    // there are no arguments to fill them.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::string text = n > 0 ? utf8(buffer, int(n)) : "Windows error " + std::to_string(error);
    if (buffer)
        LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

Status failure(DWORD error)
{
    // An error that codeFor() doesn't know becomes kIoError, but the reason still comes from the
    // original Windows code, so the message stays specific.
    return {codeFor(error), systemMessage(error)};
}

Status lastFailure()
{
    // Must run directly after the failed call: another Windows call in between, even a clean-up,
    // may overwrite the thread's last error.
    return failure(GetLastError());
}

bool isDirectory(const std::wstring &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A failed open of a folder says "access denied"; say what it is.
Status openFailure(const std::wstring &path)
{
    // Read first, because isDirectory() makes a Windows call that can replace the last error.
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED && isDirectory(path))
        return {errc::kIsDirectory, "Is a directory"};
    return failure(error);
}

Status writeFully(HANDLE file, const std::string &bytes)
{
    const char *p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        // WriteFile takes a 32-bit count, so a large text goes out in pieces of at most 1 GiB: 2.5
        // GiB takes passes of 1, 1 and 0.5 GiB if each is written whole. The loop advances by what
        // was actually written. Empty content makes no call and succeeds.
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : DWORD(left);
        DWORD written = 0;
        if (!WriteFile(file, p, chunk, &written, nullptr))
            return lastFailure();
        p += written;
        left -= written;
    }
    return {};
}

HANDLE asHandle(std::intptr_t h)
{
    return reinterpret_cast<HANDLE>(h);
}

// The folder of a path, with its separator ("" for a bare name).
std::wstring folderOf(const std::wstring &path)
{
    // Both separators count, and the last one is kept: "C:\a.txt" gives "C:\", the root, where
    // "C:" alone would mean the current folder on that drive.
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

}  // namespace

// --- files -----------------------------------------------------------------------

File::~File()
{
    if (isOpen())
        CloseHandle(asHandle(m_handle));
}

File::File(File &&other) noexcept : m_handle(other.m_handle), m_writing(other.m_writing)
{
    // Marks the source as closed; otherwise both destructors would close the same handle.
    other.m_handle = kNoHandle;
}

File &File::operator=(File &&other) noexcept
{
    // Without this check, assigning a file to itself would close its handle and then keep the
    // closed one.
    if (this != &other) {
        if (isOpen())
            CloseHandle(asHandle(m_handle));
        m_handle = other.m_handle;
        m_writing = other.m_writing;
        other.m_handle = kNoHandle;
    }
    return *this;
}

Status File::create(const std::string &path, File *out)
{
    const std::wstring name = wide(path);
    // Other programs may read the file while it is being written, but a second open for writing
    // fails with a sharing violation, reported as kBusy.
    const HANDLE h =
        CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return openFailure(name);
    *out = File();
    // INVALID_HANDLE_VALUE is -1, the same value as kNoHandle, so isOpen() works on a stored
    // HANDLE as it does on a file descriptor.
    out->m_handle = reinterpret_cast<std::intptr_t>(h);
    out->m_writing = true;
    return {};
}

Status File::openForReading(const std::string &path, File *out)
{
    const std::wstring name = wide(path);
    // Sharing everything means that this reader doesn't stop another program from writing,
    // renaming or deleting the file meanwhile.
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return openFailure(name);
    *out = File();
    out->m_handle = reinterpret_cast<std::intptr_t>(h);
    out->m_writing = false;
    return {};
}

Status File::readAll(std::string *content)
{
    if (!isOpen())
        return failure(ERROR_INVALID_HANDLE);
    // Earlier content is dropped only once the file is known to be open. If a later read fails,
    // content holds the part read so far.
    content->clear();
    char chunk[4096];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(asHandle(m_handle), chunk, sizeof chunk, &n, nullptr))
            return lastFailure();
        // A successful read of zero bytes marks the end of the file.
        if (n == 0)
            return {};
        content->append(chunk, n);
    }
}

Status File::writeAll(const std::string &bytes)
{
    if (!isOpen())
        return failure(ERROR_INVALID_HANDLE);
    return writeFully(asHandle(m_handle), bytes);
}

Status File::close()
{
    if (!isOpen())
        return failure(ERROR_INVALID_HANDLE);
    const HANDLE h = asHandle(m_handle);
    // Cleared before the steps that can fail, so the file counts as closed whatever happens and a
    // second close() reports kBadHandle.
    m_handle = kNoHandle;
    Status status;
    // Only for files opened for writing: FlushFileBuffers needs write access and would fail on a
    // read-only handle.
    if (m_writing && !FlushFileBuffers(h))
        status = lastFailure();
    if (!CloseHandle(h) && status.ok())
        status = lastFailure();
    return status;
}

Status replaceFile(const std::string &path, const std::string &content)
{
    const std::wstring target = wide(path);
    const std::wstring folder = folderOf(target);
    // GetTempFileNameW makes a new empty file with a unique name in the folder.
    wchar_t temporary[MAX_PATH + 1];
    const std::wstring where = folder.empty() ? std::wstring(L".") : folder;
    if (GetTempFileNameW(where.c_str(), L"etk", 0, temporary) == 0) {
        // A folder that does not exist is reported as an invalid folder name.
        const DWORD error = GetLastError();
        // ERROR_DIRECTORY alone would become kInvalid. If the folder has no attributes to read,
        // the error is turned into kNoSuchFile; if the path exists but is, say, a plain file,
        // kInvalid stands.
        if (error == ERROR_DIRECTORY &&
            GetFileAttributesW(where.c_str()) == INVALID_FILE_ATTRIBUTES)
            return failure(ERROR_PATH_NOT_FOUND);
        return failure(error);
    }
    const HANDLE h = CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Taken before DeleteFileW, which could overwrite the last error.
        const Status status = lastFailure();
        DeleteFileW(temporary);
        return status;
    }
    Status status = writeFully(h, content);
    if (status.ok() && !FlushFileBuffers(h))
        status = lastFailure();
    // The handle was opened without sharing, so it has to be closed before the file can take the
    // target's place.
    if (!CloseHandle(h) && status.ok())
        status = lastFailure();
    if (status.ok()) {
        // ReplaceFileW keeps what belongs to the file rather than to its
        // bytes (its permissions, its creation time); a file that does not
        // exist yet is simply moved into place.
        if (!ReplaceFileW(target.c_str(), temporary, nullptr,
                          REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                          nullptr)) {
            // Only "file not found" leads to the move. Any other error is reported as ReplaceFileW
            // gave it; if the move was tried and failed, its own error is the one reported.
            const DWORD error = GetLastError();
            if (error != ERROR_FILE_NOT_FOUND ||
                !MoveFileExW(temporary, target.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                status = error == ERROR_FILE_NOT_FOUND ? lastFailure() : failure(error);
        }
    }
    if (!status.ok())
        DeleteFileW(temporary);
    return status;
}

// --- the keyboard program -----------------------------------------------------------

namespace {

// One argument quoted the way the C run time splits a command line.
void appendQuoted(std::wstring *line, const std::wstring &argument)
{
    // An argument without blanks or quotes goes in unchanged, backslashes included. An empty one
    // must be quoted as "", or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        *line += argument;
        return;
    }
    *line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only in front of a quote. One backslash and a quote become three
        // backslashes and a quote: two for the backslash, one to escape the quote. Before any
        // other character they stay as counted.
        if (c == L'"')
            line->append(backslashes * 2 + 1, L'\\');
        else
            line->append(backslashes, L'\\');
        backslashes = 0;
        *line += c;
    }
    line->append(backslashes * 2, L'\\');
    *line += L'"';
}

// ERROR_ELEVATION_REQUIRED, which not every SDK's headers name.
constexpr DWORD kErrorElevationRequired = 740;

// Called by EnumWindows for each top-level window, with the process id passed through as the
// LPARAM. Posting doesn't wait for the window, so one that hangs can't block the caller.
BOOL CALLBACK closeWindowsOf(HWND window, LPARAM processId)
{
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == DWORD(processId))
        PostMessageW(window, WM_CLOSE, 0, 0);
    // TRUE continues the enumeration, since a program may own several windows.
    return TRUE;
}

}  // namespace

ChildProcess::~ChildProcess()
{
    // end() leaves the process handle open, even when the program has already exited by itself;
    // release() closes it.
    end();
    release();
}

ChildProcess::ChildProcess(ChildProcess &&other) noexcept
    : m_id(other.m_id), m_handle(other.m_handle), m_running(other.m_running)
{
    other.m_id = 0;
    // release() closes any non-zero handle, so the source must give its own up.
    other.m_handle = 0;
    other.m_running = false;
}

ChildProcess &ChildProcess::operator=(ChildProcess &&other) noexcept
{
    if (this != &other) {
        end();
        release();
        m_id = other.m_id;
        m_handle = other.m_handle;
        m_running = other.m_running;
        other.m_id = 0;
        other.m_handle = 0;
        other.m_running = false;
    }
    return *this;
}

Status ChildProcess::start(const std::string &program,
                           const std::vector<std::string> &arguments,
                           ChildProcess *out)
{
    const std::wstring file = wide(program);
    std::wstring parameters;
    for (const std::string &a : arguments) {
        if (!parameters.empty())
            parameters += L' ';
        appendQuoted(&parameters, wide(a));
    }
    // CreateProcessW gets the whole line, starting with the quoted program as its first argument.
    // The shell takes program and parameters separately, so parameters is kept without the program
    // name.
    std::wstring commandLine;
    appendQuoted(&commandLine, file);
    if (!parameters.empty())
        commandLine += L' ' + parameters;

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    HANDLE process = nullptr;
    DWORD id = 0;
    // The command line is passed through data() because CreateProcessW may write into that buffer.
    if (CreateProcessW(file.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       nullptr, &startup, &info)) {
        CloseHandle(info.hThread);
        process = info.hProcess;
        id = info.dwProcessId;
    } else if (GetLastError() == kErrorElevationRequired) {
        // The on-screen keyboard asks for UI access; only the shell starts it.
        SHELLEXECUTEINFOW shell = {};
        shell.cbSize = sizeof shell;
        // NOCLOSEPROCESS asks for a process handle, which running() and end() depend on. NO_UI
        // suppresses the shell's own error box, so a failure shows up only in the Status.
        shell.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
        shell.lpVerb = L"open";
        shell.lpFile = file.c_str();
        shell.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
        shell.nShow = SW_SHOWNORMAL;
        if (!ShellExecuteExW(&shell))
            return lastFailure();
        if (!shell.hProcess)
            return {errc::kIoError, "the shell started the program but gave no handle to it"};
        process = shell.hProcess;
        id = GetProcessId(process);
    } else {
        return lastFailure();
    }
    *out = ChildProcess();
    // The assignment above has ended any program out still held. It comes after the new start
    // succeeded, so a failed start leaves out untouched.
    out->m_handle = reinterpret_cast<std::intptr_t>(process);
    out->m_id = std::intptr_t(id);
    out->m_running = true;
    return {};
}

bool ChildProcess::running()
{
    if (!m_running)
        return false;
    // A wait of 0 ms is a poll: WAIT_TIMEOUT means the process still runs. Any other result, a
    // failed wait included, counts as ended.
    if (WaitForSingleObject(asHandle(m_handle), 0) != WAIT_TIMEOUT)
        m_running = false;
    return m_running;
}

void ChildProcess::end(int waitMs)
{
    if (!running())
        return;
    // The id still belongs to this program: Windows doesn't reuse a process id while a handle to
    // the process is open.
    EnumWindows(closeWindowsOf, LPARAM(m_id));
    if (WaitForSingleObject(asHandle(m_handle), DWORD(waitMs)) != WAIT_TIMEOUT) {
        m_running = false;
        return;
    }
    TerminateProcess(asHandle(m_handle), 1);
    // TerminateProcess only starts the termination, hence a second wait. With the default of 2000
    // ms, end() can take about 4 seconds in all.
    WaitForSingleObject(asHandle(m_handle), DWORD(waitMs));
    m_running = false;
}

void ChildProcess::release()
{
    if (m_handle)
        CloseHandle(asHandle(m_handle));
    m_handle = 0;
    m_id = 0;
    m_running = false;
}

// --- termination requests ---------------------------------------------------------------

namespace {

HANDLE g_terminationEvent = nullptr;
// Atomic because Windows runs the console handler on a thread of its own.
std::atomic<int> g_requests{0};

// How long the console's close, log-off and shut-down events are held back
// so the program can end in order: Windows ends it when this returns.
constexpr DWORD kGraceMs = 4000;

BOOL WINAPI onConsoleControl(DWORD event)
{
    // fetch_add returns the count before adding: the first request sees 0 and is noted, the next
    // sees 1 and is left to the default action.
    if (g_requests.fetch_add(1) > 0)
        return FALSE;  // a second request: the default action ends the program at once
    SetEvent(g_terminationEvent);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        Sleep(kGraceMs);
    return TRUE;
}

}  // namespace

Status installTerminationWatch(std::intptr_t *handle)
{
    if (!g_terminationEvent) {
        // The event is manual-reset and starts unsignalled, so once set it stays ready until
        // acknowledgeTermination(). It is created before the handler is registered, because the
        // handler signals it.
        g_terminationEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!g_terminationEvent)
            return lastFailure();
        if (!SetConsoleCtrlHandler(onConsoleControl, TRUE))
            return lastFailure();
    }
    *handle = reinterpret_cast<std::intptr_t>(g_terminationEvent);
    return {};
}

// Resets only the event, not g_requests, so a request that comes after the acknowledgement still
// counts as the second and ends the program. Does nothing before the watch is installed.
void acknowledgeTermination()
{
    if (g_terminationEvent)
        ResetEvent(g_terminationEvent);
}

}  // namespace etikon::platform
