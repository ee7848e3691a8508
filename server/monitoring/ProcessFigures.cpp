#include "monitoring/ProcessFigures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace etikon::server {

namespace {

// Reads a small /proc file whole into buf (NUL-terminated); its length or -1.
ssize_t readSmallFile(const char *path, char *buf, size_t size)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t used = 0;
    while (used + 1 < size) {
        const ssize_t n = ::read(fd, buf + used, size - 1 - used);
        if (n <= 0)
            break;
        used += size_t(n);
    }
    ::close(fd);
    buf[used] = '\0';
    return ssize_t(used);
}

// The boot time in seconds since 1970 (the "btime" line of /proc/stat), or -1.
double bootTimeSeconds()
{
    FILE *f = std::fopen("/proc/stat", "re");
    if (!f)
        return -1;
    char line[512];
    double btime = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "btime ", 6) == 0) {
            btime = std::strtod(line + 6, nullptr);
            break;
        }
    }
    std::fclose(f);
    return btime;
}

}  // namespace

ProcessFigures readProcessFigures()
{
    ProcessFigures out;
    char stat[1024];
    if (readSmallFile("/proc/self/stat", stat, sizeof stat) > 0) {
        // "pid (comm) state ppid ...": comm may hold blanks and parentheses,
        // so the fields are counted from the last ')'.
        if (const char *close = std::strrchr(stat, ')')) {
            // Field 3 (state) is the first after it; utime is 14, stime 15,
            // starttime 22, vsize 23, rss 24.
            unsigned long long fields[25] = {};
            const char *p = close + 2;
            int field = 3;
            while (*p && field <= 24) {
                while (*p == ' ')
                    ++p;
                char *end = nullptr;
                fields[field] = std::strtoull(p, &end, 10);
                if (end == p)  // a letter (the state): skip the word
                    while (*end && *end != ' ')
                        ++end;
                p = end;
                ++field;
            }
            if (field > 24) {
                const double ticks = double(::sysconf(_SC_CLK_TCK));
                const double boot = bootTimeSeconds();
                out.cpuSeconds = double(fields[14] + fields[15]) / ticks;
                out.virtualBytes = qint64(fields[23]);
                out.residentBytes = qint64(fields[24]) * qint64(::sysconf(_SC_PAGESIZE));
                out.startTimeSeconds = boot < 0 ? 0 : boot + double(fields[22]) / ticks;
                out.valid = boot >= 0;
            }
        }
    }
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        qint64 count = 0;
        while (const dirent *e = ::readdir(dir))
            if (e->d_name[0] != '.')
                ++count;
        ::closedir(dir);
        out.openFds = count - 1;  // not the one that read the folder
    }
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        out.maxFds = limit.rlim_cur == RLIM_INFINITY ? -1 : qint64(limit.rlim_cur);
    return out;
}

}  // namespace etikon::server
