#pragma once

// A small HTTP/1.1 server for the status port: GET and HEAD of a few fixed
// paths, nothing else. It is ours and not a library's because what a client
// may do to it has to be bounded in every direction, and the bounds are the
// point of it:
//
//   - a request head (request line and header lines) is read into a buffer
//     of at most maxHeadBytes, and has at most maxHeadLines lines; a longer
//     request line is refused with 414, a larger head with 431. Nothing
//     else about a request is kept: a connection holds one head buffer, the
//     socket's buffers and the one response being sent.
//   - bodies are not read: a request announcing one over maxHeadBytes gets
//     413; any other request with a body is answered and the connection
//     closed, since it cannot stay in step.
//   - a whole request head must arrive within timeoutMs of the connection
//     starting to wait for it (a client sending a byte now and then gains
//     nothing; one that started a head gets 408), a response must be taken
//     within timeoutMs, and an idle kept-alive connection is closed after
//     timeoutMs.
//   - pipelined requests are answered in order, one at a time: the next
//     head is read only once the previous response is sent. A connection
//     serves at most maxRequestsPerConnection requests; the last response
//     says "Connection: close", which tells the client to send the rest on
//     a new connection.
//   - at most maxConnections connections are open; further ones wait in the
//     kernel's listen queue (listenBacklog) until one closes.
//   - every refusal is an HTTP answer with a sentence, followed by a
//     lingering close (the write side shut, at most lingerBytes or lingerMs
//     of what the client still sends read and dropped), so that the client
//     reads the answer instead of a connection reset.
//
// One thread runs everything with poll(): a slow client holds up only that
// thread's other clients, never the price service, and the destructor ends
// the thread at once whatever the clients do. The route's body function runs
// on that thread.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace etikon::server {

struct HttpLimits
{
    int maxHeadBytes = 8192;
    int maxHeadLines = 100;
    int maxConnections = 32;
    int listenBacklog = 16;
    int timeoutMs = 5000;
    int maxRequestsPerConnection = 100;
    int lingerMs = 1000;
    int lingerBytes = 65536;
};

struct HttpRoute
{
    QByteArray path;  // exact, without the query: "/", "/metrics"
    QByteArray contentType;
    std::function<QByteArray()> body;
};

class HttpServer
{
public:
    // Binds ADDRESS:PORT (port 0: a free one) and starts the server's
    // thread. headers are sent with every response. Null with one sentence
    // in *error when it cannot listen.
    static std::unique_ptr<HttpServer> start(const QHostAddress &address,
                                             quint16 port,
                                             QList<HttpRoute> routes,
                                             QList<std::pair<QByteArray, QByteArray>> headers,
                                             const HttpLimits &limits,
                                             QString *error);
    // Stops the thread (it never waits for a client) and closes every
    // connection.
    ~HttpServer();

    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    quint16 port() const { return m_port; }

    class Loop;

private:
    HttpServer();

    std::unique_ptr<Loop> m_loop;
    std::thread m_thread;
    quint16 m_port = 0;
};

}  // namespace etikon::server
