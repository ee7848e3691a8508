#pragma once

// The server process's own figures for /metrics, read from /proc as the
// Prometheus client libraries' process collectors read them, so that the
// usual dashboards and alerts work on the price server unchanged:
//
//   process_cpu_seconds_total       user + system CPU time
//   process_resident_memory_bytes   resident set size
//   process_virtual_memory_bytes    virtual memory size
//   process_start_time_seconds      start, seconds since 1970
//   process_open_fds                open file descriptors
//   process_max_fds                 the soft limit on them

#include <QtGlobal>

namespace etikon::server {

struct ProcessFigures
{
    bool valid = false;  // false when /proc could not be read
    double cpuSeconds = 0;
    qint64 residentBytes = 0;
    qint64 virtualBytes = 0;
    double startTimeSeconds = 0;
    qint64 openFds = -1;  // -1: unknown
    qint64 maxFds = -1;
};

// Reads them now (a few small reads of /proc; no allocation per file).
ProcessFigures readProcessFigures();

}  // namespace etikon::server
