// A check of the platform interface that needs nothing but the standard
// library, so the same source runs against either implementation:
//   platform_check FOLDER KEYBOARD-PROGRAM [ARGUMENTS...]
// It creates, reads and replaces files in FOLDER (an empty scratch folder),
// checks the error codes of a missing file and of a folder, and starts and
// ends KEYBOARD-PROGRAM, a program that stays running until it is told to
// end. Prints one line per step; exit code 0 when every step passed.
//
// ./test.sh runs it against the POSIX file and builds it with mingw-w64
// against the Win32 file (the .exe is not run here; docs/windows.md says how
// to run it on a Windows PC).

#include "Platform.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace etikon::platform;

namespace {

int g_failures = 0;

void check(bool ok, const std::string &step, const Status &status = {})
{
    std::printf("%s: %s", ok ? "PASS" : "FAIL", step.c_str());
    if (!status.ok())
        std::printf(" (code %d: %s)", status.code, status.reason.c_str());
    std::printf("\n");
    if (!ok)
        ++g_failures;
}

std::string readBack(const std::string &path, Status *status)
{
    File file;
    std::string content;
    *status = File::openForReading(path, &file);
    if (status->ok())
        *status = file.readAll(&content);
    if (status->ok())
        *status = file.close();
    return content;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: platform_check FOLDER KEYBOARD-PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const std::string path = folder + "/verek.txt";

    // Create, write, close: the bytes are there, truncated on the next create.
    File file;
    Status s = File::create(path, &file);
    check(s.ok() && file.isOpen(), "create", s);
    s = file.writeAll("202401 and more");
    check(s.ok(), "write", s);
    s = file.close();
    check(s.ok() && !file.isOpen(), "close", s);
    s = File::create(path, &file);
    check(s.ok(), "create again", s);
    s = file.writeAll("202401");
    s = s.ok() ? file.close() : s;
    check(readBack(path, &s) == "202401" && s.ok(), "the second create truncated", s);

    // Replace: a new file, then over an existing one; nothing else is left behind.
    const std::string address = folder + "/ip.snc";
    s = replaceFile(address, "10.0.0.5\r\n");
    check(s.ok() && readBack(address, &s) == "10.0.0.5\r\n", "replace a missing file", s);
    s = replaceFile(address, "192.168.1.20\r\n");
    check(s.ok() && readBack(address, &s) == "192.168.1.20\r\n", "replace an existing file", s);

    // Error codes.
    s = File::openForReading(folder + "/no-such-file", &file);
    check(s.code == errc::kNoSuchFile, "a missing file is kNoSuchFile", s);
    s = File::create(folder + "/no-such-folder/verek.txt", &file);
    check(s.code == errc::kNoSuchFile, "a missing folder is kNoSuchFile", s);
    s = File::create(folder, &file);
    check(s.code == errc::kIsDirectory, "creating over a folder is kIsDirectory", s);
    s = replaceFile(folder + "/no-such-folder/ip.snc", "x");
    check(s.code == errc::kNoSuchFile, "replacing in a missing folder is kNoSuchFile", s);
    s = file.close();
    check(s.code == errc::kBadHandle, "closing a closed file is kBadHandle", s);

    // The keyboard program: started, running, ended.
    std::vector<std::string> arguments(argv + 3, argv + argc);
    ChildProcess keyboard;
    s = ChildProcess::start(argv[2], arguments, &keyboard);
    check(s.ok() && keyboard.running(), "the keyboard program starts", s);
    keyboard.end();
    check(!keyboard.running(), "the keyboard program ends");
    s = ChildProcess::start(folder + "/no-such-program", {}, &keyboard);
    check(s.code == errc::kNoSuchFile, "a missing program is kNoSuchFile", s);

    std::intptr_t handle = 0;
    s = installTerminationWatch(&handle);
    std::intptr_t again = 0;
    const Status s2 = installTerminationWatch(&again);
    check(s.ok() && s2.ok() && handle == again, "the termination watch installs once", s);

    std::printf("%d failed\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
