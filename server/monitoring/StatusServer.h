#pragma once

// The status page and /metrics (`serve --status ADDR:PORT`), served by
// cpp-httplib on threads of its own. Both are made from ServerMetrics, whose
// readers never wait for the I/O thread.
//
//   GET /         one HTML page: no script, inline CSS and an inline SVG chart,
//                 readable on a phone; refreshes itself every 30 s
//   GET /metrics  the Prometheus text exposition format 0.0.4
//
// Bounds: kStatusThreads threads answer; while they are all busy at most
// kStatusQueuedConnections accepted connections wait and further ones stay in
// the kernel's listen queue. A request line or header over 8 KiB, a body,
// and a peer slower than kStatusTimeoutS per read or write are refused or cut
// off; a kept-alive connection serves at most 10 requests. So a misbehaving
// client can hold up the page, never the price service.

#include <QHostAddress>
#include <QString>

#include <memory>
#include <thread>

namespace httplib {
class Server;
}

namespace etikon::server {

inline constexpr int kStatusThreads = 2;
inline constexpr int kStatusQueuedConnections = 16;
inline constexpr int kStatusTimeoutS = 5;

class StatusServer
{
public:
    // Binds ADDRESS:PORT (port 0: a free one), starts answering and logs
    // "status page on http://ADDRESS:PORT/". Null with one sentence in
    // *error when it cannot listen.
    static std::unique_ptr<StatusServer> start(const QHostAddress &address,
                                               quint16 port,
                                               QString *error);
    // Stops accepting and waits for the requests being answered (each bounded
    // by the timeouts).
    ~StatusServer();

    StatusServer(const StatusServer &) = delete;
    StatusServer &operator=(const StatusServer &) = delete;

    quint16 port() const { return m_port; }

private:
    StatusServer();

    std::unique_ptr<httplib::Server> m_http;
    std::thread m_thread;
    quint16 m_port = 0;
};

// The page and the metrics text, as served (also for tests).
QByteArray renderStatusPage();

}  // namespace etikon::server
