#pragma once

// The status page and /metrics (`serve --status ADDR:PORT`), served by our
// own small HTTP server (HttpServer.h) on a thread of its own. Both are made
// from ServerMetrics, whose readers never wait for the I/O thread.
//
//   GET /         one HTML page: no script, inline CSS and an inline SVG chart,
//                 readable on a phone; refreshes itself every 30 s
//   GET /metrics  the Prometheus text exposition format 0.0.4
//
// Bounds (kStatusLimits): a request head of at most 8 KiB and 100 lines, no
// body, the whole head within 5 s and the whole response taken within 5 s,
// at most 100 requests a connection and 32 connections at once (further ones
// wait in a listen queue of 16). So a misbehaving client can hold up the page,
// never the price service, and never the server's shutdown.

#include "monitoring/HttpServer.h"

#include <QHostAddress>
#include <QString>

#include <memory>

namespace etikon::server {

inline const HttpLimits kStatusLimits{};

class StatusServer
{
public:
    // Binds ADDRESS:PORT (port 0: a free one), starts answering and logs
    // "status page on http://ADDRESS:PORT/". Null with one sentence in
    // *error when it cannot listen.
    static std::unique_ptr<StatusServer> start(const QHostAddress &address,
                                               quint16 port,
                                               QString *error);
    // Stops answering and closes every connection at once.
    ~StatusServer();

    StatusServer(const StatusServer &) = delete;
    StatusServer &operator=(const StatusServer &) = delete;

    quint16 port() const { return m_http->port(); }

private:
    StatusServer();

    std::unique_ptr<HttpServer> m_http;
};

// The page and the metrics text, as served (also for tests).
QByteArray renderStatusPage();

}  // namespace etikon::server
