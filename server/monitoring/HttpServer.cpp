/*
 * Serves HTTP over non-blocking sockets from a single poll() loop, with a small state machine for
 * each connection. start() opens the sockets on the caller's thread, so that a bind error can be
 * returned, and then hands the loop to its own thread. There run() waits for events and deadlines,
 * and pump() moves a connection on: readSome() fills the buffer, takeRequest() cuts out one head,
 * answer() or refuse() picks the response, queue() formats it and flush() sends it. After that the
 * connection reads again or lingers before closing. Once the thread runs, only wake() is called
 * from outside it, so connections need no lock.
 */
#include "monitoring/HttpServer.h"

#include <QDateTime>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace etikon::server {

namespace {

// Deadlines use the steady clock, so setting the system time neither expires a connection early
// nor keeps it open longer.
qint64 monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A status newly passed to queue() needs a case here, or its status line reads "Error".
const char *reason(int status)
{
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        case 501:
            return "Not Implemented";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Error";
    }
}

// RFC 9110's IMF-fixdate, in English whatever the locale.
QByteArray httpDate()
{
    // dayOfWeek() runs from 1 (Monday) to 7 (Sunday) and month() from 1 to 12, hence the order of
    // these tables and the - 1 at each lookup.
    static const char *const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDate d = now.date();
    const QTime t = now.time();
    char out[40];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[d.dayOfWeek() - 1],
                  d.day(), months[d.month() - 1], d.year(), t.hour(), t.minute(), t.second());
    return QByteArray(out);
}

bool isTokenChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The test for empty is needed because all_of() is true for an empty range, which would let an
// empty method through.
bool isToken(QByteArrayView s)
{
    return !s.isEmpty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// One client's socket and its progress. A connection starts in Reading, alternates with Writing
// for each request, and leaves through Lingering or directly to Closed, where it stays until run()
// removes it.
struct Connection
{
    enum class State { Reading, Writing, Lingering, Closed };

    int fd = -1;
    State state = State::Reading;
    // The head being read, and whatever the client sent after it.
    QByteArray in;
    // How far `in` has been looked at for the end of the head, and the
    // complete lines seen so far.
    qsizetype scanned = 0;
    int lines = 0;
    QByteArray out;
    qsizetype sent = 0;
    // The monotonic time at which expire() steps in. It is set on entering a state and not moved
    // by partial progress, so a trickle of bytes does not extend it.
    qint64 deadline = 0;
    qint64 lingered = 0;
    // The client has finished sending, but it may still be reading: a complete head already in the
    // buffer is answered all the same.
    bool peerClosed = false;
    // Has to be settled before queue() runs, which writes the Connection header from it; pump()
    // reads it again once the response is sent.
    bool closeAfterWrite = false;
    // Responses sent in full; the one being prepared is not yet counted.
    int served = 0;
};

}  // namespace

// Owns the descriptors and the connections. listen() must succeed before run() is called, and the
// object must outlive the thread in run().
class HttpServer::Loop
{
public:
    Loop(QList<HttpRoute> routes,
         QList<std::pair<QByteArray, QByteArray>> headers,
         const HttpLimits &limits)
        : m_routes(std::move(routes)), m_headers(std::move(headers)), m_limits(limits)
    {
    }

    // Also cleans up after a listen() that failed halfway: a descriptor never opened is still -1
    // and is skipped.
    ~Loop()
    {
        for (auto &c : m_connections)
            close(*c);
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        if (m_wakeFd >= 0)
            ::close(m_wakeFd);
    }

    bool listen(const QHostAddress &address, quint16 port, quint16 *bound, QString *error);
    void run();
    // Called from another thread. run() returns on this event without reading the counter, so the
    // descriptor stays readable and a wake sent between two poll() calls is not lost.
    void wake()
    {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
    }

private:
    void acceptAll(qint64 now);
    void pump(Connection &c, qint64 now);
    void readSome(Connection &c);
    bool flush(Connection &c);
    void takeRequest(Connection &c, qint64 now);
    void answer(Connection &c, const QByteArray &head, qint64 now);
    void refuse(Connection &c, int status, const char *sentence, qint64 now);
    void queue(Connection &c,
               int status,
               const QByteArray &contentType,
               const QByteArray &body,
               bool sendBody,
               const QByteArray &extraHeaders,
               qint64 now);
    void startLinger(Connection &c, qint64 now);
    void expire(Connection &c, qint64 now);
    void close(Connection &c);

    const QList<HttpRoute> m_routes;
    const QList<std::pair<QByteArray, QByteArray>> m_headers;
    const HttpLimits m_limits;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    // While this lies in the future, run() leaves the listen socket out of poll(); 0 means no
    // pause.
    qint64 m_acceptPausedUntil = 0;
    // Held by pointer, so a Connection keeps its address when the vector grows or is compacted.
    std::vector<std::unique_ptr<Connection>> m_connections;
};

// Opens the wake descriptor and the listening socket. On failure it returns at once with *error
// set and leaves what is already open to the destructor; *bound is written only on success.
bool HttpServer::Loop::listen(const QHostAddress &address,
                              quint16 port,
                              quint16 *bound,
                              QString *error)
{
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    sockaddr_storage storage = {};
    socklen_t length = 0;
    int family = AF_INET6;
    // Stays true for an explicit IPv6 address, so that listening on "::" does not take IPv4 as
    // well. It is cleared for the protocol-neutral address, where one IPv6 socket serves both.
    bool v6only = true;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        // toIPv4Address() gives the address in host byte order, while the 16 bytes of an IPv6
        // address below are already in network order and are copied as they are.
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof *in;
        family = AF_INET;
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            const Q_IPV6ADDR a = address.toIPv6Address();
            std::memcpy(&in6->sin6_addr, a.c, sizeof a.c);
            if (!address.scopeId().isEmpty())
                in6->sin6_scope_id = ::if_nametoindex(address.scopeId().toLocal8Bit().constData());
        } else {
            // Any address of either protocol.
            in6->sin6_addr = in6addr_any;
            v6only = false;
        }
        length = sizeof *in6;
    }
    m_listenFd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const int on = 1;
    const int v6 = v6only ? 1 : 0;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Set explicitly in both directions, since the default is a system setting, and before bind(),
    // after which it can no longer be changed.
    if (family == AF_INET6)
        ::setsockopt(m_listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &v6, sizeof v6);
    if (::bind(m_listenFd, reinterpret_cast<sockaddr *>(&storage), length) != 0 ||
        ::listen(m_listenFd, m_limits.listenBacklog) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // Asks the socket for its port rather than returning the argument: with port 0 the kernel
    // chose one during bind().
    sockaddr_storage actual = {};
    socklen_t actualLength = sizeof actual;
    if (::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&actual), &actualLength) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    *bound =
        ntohs(actual.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&actual)->sin_port
                                          : reinterpret_cast<sockaddr_in6 *>(&actual)->sin6_port);
    return true;
}

// Each round builds the poll set afresh, waits for an event or the nearest deadline, advances the
// connections, accepts new ones and removes the closed. It returns only when woken by wake().
void HttpServer::Loop::run()
{
    std::vector<pollfd> fds;
    while (true) {
        qint64 now = monotonicMs();
        fds.clear();
        fds.push_back({m_wakeFd, POLLIN, 0});
        // With all places taken or accepting paused, a waiting client would keep the listen socket
        // readable and poll() would return at once, round after round.
        const bool accepting =
            int(m_connections.size()) < m_limits.maxConnections && now >= m_acceptPausedUntil;
        // poll() skips an entry with a negative descriptor.
        fds.push_back({accepting ? m_listenFd : -1, POLLIN, 0});
        // The wait is one second at most and shorter when something falls due earlier: with a
        // deadline 300 ms away, poll() gets 300; with one already past, the clamp below makes it
        // 0.
        qint64 next = now + 1000;
        if (!accepting && m_acceptPausedUntil > now)
            next = std::min(next, m_acceptPausedUntil);
        for (const auto &c : m_connections) {
            short events = 0;
            switch (c->state) {
                case Connection::State::Reading:
                    if (!c->peerClosed && c->in.size() < m_limits.maxHeadBytes)
                        events = POLLIN;
                    break;
                case Connection::State::Writing:
                    events = POLLOUT;
                    break;
                case Connection::State::Lingering:
                    events = POLLIN;
                    break;
                case Connection::State::Closed:
                    break;
            }
            // Entries are added in the order of m_connections after the two fixed ones, so
            // connection i is at fds[i + 2]. The loop after poll() depends on this.
            fds.push_back({c->fd, events, 0});
            next = std::min(next, c->deadline);
        }
        const int timeout = int(std::clamp<qint64>(next - now, 0, 1000));
        const int ready = ::poll(fds.data(), nfds_t(fds.size()), timeout);
        if (ready < 0 && errno != EINTR) {
            // Out of memory or the like: try again shortly rather than stop
            // answering for good.
            ::poll(fds.data(), 1, 100);
            if (fds[0].revents != 0)
                return;
            continue;
        }
        if (fds[0].revents != 0)
            return;  // asked to stop
        // Read again because poll() may have slept; deadlines set from the earlier value would be
        // too short by that time.
        now = monotonicMs();
        // Nothing may be added to or erased from m_connections until this loop ends, or the
        // indexes no longer match fds. That is why accepting and erasing come afterwards.
        const size_t known = m_connections.size();
        for (size_t i = 0; i < known; ++i) {
            Connection &c = *m_connections[i];
            if (ready > 0 && fds[i + 2].revents != 0)
                pump(c, now);
            // Checked after pump(), so that input which arrived just in time is used first and the
            // deadline it renews is the one compared.
            if (c.state != Connection::State::Closed && now >= c.deadline)
                expire(c, now);
        }
        if (ready > 0 && (fds[1].revents & POLLIN))
            acceptAll(now);
        std::erase_if(m_connections, [](const std::unique_ptr<Connection> &c) {
            return c->state == Connection::State::Closed;
        });
    }
}

// Takes waiting clients until none is left or the limit is reached. Connections closed in this
// round still count, as run() erases them only after this call.
void HttpServer::Loop::acceptAll(qint64 now)
{
    while (int(m_connections.size()) < m_limits.maxConnections) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: the listen socket stays readable, so wait
            // a little instead of spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                m_acceptPausedUntil = now + 100;
            return;
        }
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->deadline = now + m_limits.timeoutMs;
        m_connections.push_back(std::move(c));
        // The request has often arrived with the connection, so it is tried now instead of after
        // another poll().
        pump(*m_connections.back(), now);
    }
}

// Runs the connection through as many states as it can without blocking, and returns when the
// socket has to be waited for or the connection is closed. The states change inside the calls, so
// each step looks at c.state anew.
void HttpServer::Loop::pump(Connection &c, qint64 now)
{
    while (true) {
        switch (c.state) {
            case Connection::State::Closed:
                return;
            // What arrives is dropped until the client closes, the byte limit is reached or run()
            // finds the deadline past. An interrupted call counts as "nothing yet", since poll()
            // will report the socket again.
            case Connection::State::Lingering: {
                char scratch[4096];
                while (c.lingered < m_limits.lingerBytes) {
                    const ssize_t n = ::recv(c.fd, scratch, sizeof scratch, 0);
                    if (n > 0) {
                        c.lingered += n;
                        continue;
                    }
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                        return;
                    break;  // the client closed, or an error
                }
                close(c);
                return;
            }
            case Connection::State::Writing:
                // False means either that the socket is full or that flush() closed the
                // connection; there is nothing more to do here in both cases.
                if (!flush(c))
                    return;
                ++c.served;
                c.out.clear();
                c.sent = 0;
                if (c.closeAfterWrite) {
                    startLinger(c, now);
                } else {
                    // The loop goes straight on to Reading because a pipelined request may already
                    // be in c.in, and poll() would not report bytes that have left the socket.
                    c.state = Connection::State::Reading;
                    c.deadline = now + m_limits.timeoutMs;
                }
                continue;
            case Connection::State::Reading:
                readSome(c);
                // readSome() closes the connection on a socket error, and takeRequest() must not
                // run on it then.
                if (c.state != Connection::State::Reading)
                    continue;
                takeRequest(c, now);
                if (c.state == Connection::State::Reading)
                    return;  // waits for more of the head
                continue;
        }
    }
}

// Reads until the socket is empty, the client has finished or the buffer is full. What does not
// fit stays in the socket, where poll() reports it again later.
void HttpServer::Loop::readSome(Connection &c)
{
    // The size test also keeps room above 0: recv() with a length of 0 returns 0, which would be
    // taken for the client closing.
    while (!c.peerClosed && c.in.size() < m_limits.maxHeadBytes) {
        const qsizetype old = c.in.size();
        const qsizetype room = m_limits.maxHeadBytes - old;
        // The buffer is stretched to the limit, filled and cut back to what came. With 100 bytes
        // held and a limit of 8192, room is 8092; if 50 arrive, the size becomes 150, and on an
        // error it returns to 100.
        c.in.resize(old + room);
        const ssize_t n = ::recv(c.fd, c.in.data() + old, size_t(room), 0);
        c.in.resize(old + std::max<ssize_t>(n, 0));
        if (n > 0)
            continue;
        if (n == 0)
            c.peerClosed = true;
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            close(c);
        return;
    }
}

// Sends what is left of the response; true once all of it is sent.
bool HttpServer::Loop::flush(Connection &c)
{
    while (c.sent < c.out.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would by default end the whole process.
        const ssize_t n = ::send(c.fd, c.out.constData() + c.sent, size_t(c.out.size() - c.sent),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.sent += n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return false;
        close(c);
        return false;
    }
    return true;
}

// Looks for a whole head in c.in; answers it, refuses it, or leaves the
// connection reading.
void HttpServer::Loop::takeRequest(Connection &c, qint64 now)
{
    // Empty lines before a request line are allowed and skipped.
    if (c.scanned == 0) {
        qsizetype skip = 0;
        while (skip < c.in.size() && (c.in[skip] == '\r' || c.in[skip] == '\n'))
            ++skip;
        c.in.remove(0, skip);
    }
    while (true) {
        // The search resumes at the first unfinished line, so complete lines are not scanned again
        // when more input arrives.
        const qsizetype nl = c.in.indexOf('\n', c.scanned);
        if (nl < 0 || nl >= m_limits.maxHeadBytes) {
            // The buffer is full without a line end. If no line was completed, the request line
            // itself is too long (414); otherwise the headers are (431).
            if (c.in.size() >= m_limits.maxHeadBytes) {
                if (c.lines == 0)
                    refuse(c, 414, "the request line is longer than the status server takes", now);
                else
                    refuse(c, 431, "the request head is larger than the status server takes", now);
            } else if (c.peerClosed) {
                if (c.in.isEmpty())
                    close(c);
                else
                    refuse(c, 400, "the request ended before its head was complete", now);
            }
            return;
        }
        // The length without its line end, "\r\n" or a bare "\n". For "GET / HTTP/1.1\r\n", nl is
        // 15 and the length 15 - 0 - 1 = 14. The nl > c.scanned test keeps an empty line from
        // looking back into the line before.
        const qsizetype lineLength = nl - c.scanned - (nl > c.scanned && c.in[nl - 1] == '\r');
        c.scanned = nl + 1;
        if (lineLength == 0) {
            // Only this head is cut out. Bytes behind it are the start of the next request and
            // stay in c.in, with the counters reset for them.
            const QByteArray head = c.in.left(c.scanned);
            c.in.remove(0, c.scanned);
            c.scanned = 0;
            c.lines = 0;
            answer(c, head, now);
            return;
        }
        // The request line counts and the closing empty line does not: a limit of 100 allows 99
        // header lines.
        if (++c.lines > m_limits.maxHeadLines) {
            refuse(c, 431, "the request head has more lines than the status server takes", now);
            return;
        }
    }
}

// Checks one complete head and queues exactly one response on every path. Errors in the HTTP
// itself go through refuse() and end the connection; an unknown path or method is answered with
// queue() and may keep it open.
void HttpServer::Loop::answer(Connection &c, const QByteArray &head, qint64 now)
{
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray &line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    // Splitting at single spaces makes a doubled space yield an empty extra part, so such a line
    // fails the count of 3.
    const QList<QByteArray> requestLine = lines.value(0).split(' ');
    if (requestLine.size() != 3 || !isToken(requestLine[0]) || requestLine[1].isEmpty())
        return refuse(c, 400, "this is not an HTTP request", now);
    const QByteArray &method = requestLine[0];
    const QByteArray &target = requestLine[1];
    const QByteArray &version = requestLine[2];
    if (!version.startsWith("HTTP/"))
        return refuse(c, 400, "this is not an HTTP request", now);
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return refuse(c, 505, "the status server speaks HTTP/1.1 and HTTP/1.0", now);
    const bool http11 = version == "HTTP/1.1";

    int hosts = 0;
    bool close = false;
    bool keepAlive = false;
    bool body = false;
    QByteArray contentLength;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        if (line.isEmpty())
            break;
        const qsizetype colon = line.indexOf(':');
        // A name with blanks before the colon, or a line folded onto the one
        // before, is refused: both have been used to smuggle requests.
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)))
            return refuse(c, 400, "a header line is malformed", now);
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "host") {
            ++hosts;
        } else if (name == "connection") {
            for (const QByteArray &option : value.toLower().split(',')) {
                close = close || option.trimmed() == "close";
                keepAlive = keepAlive || option.trimmed() == "keep-alive";
            }
        } else if (name == "content-length") {
            if (value.isEmpty() || !std::all_of(value.begin(), value.end(),
                                                [](char ch) { return ch >= '0' && ch <= '9'; }))
                return refuse(c, 400, "Content-Length is not a number", now);
            // Repeating the same text is accepted; "5" and "05" differ as text and are refused.
            if (!contentLength.isEmpty() && contentLength != value)
                return refuse(c, 400, "Content-Length is given twice", now);
            contentLength = value;
            // toLongLong() returns 0 on overflow, so a number of 20 digits would look like no
            // body. Up to 18 digits always fit in 64 bits, and anything longer counts as a body.
            body = body || value.toLongLong() != 0 || value.size() > 18;
        } else if (name == "transfer-encoding") {
            body = true;
        }
    }
    if (http11 && hosts != 1)
        return refuse(c, 400, "an HTTP/1.1 request needs one Host header", now);
    if (contentLength.size() > 18 || contentLength.toLongLong() > m_limits.maxHeadBytes)
        return refuse(c, 413, "the status server takes no request body", now);

    // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless asked to stay. An unread
    // body forces a close because its bytes would be parsed as the next head. With a limit of 100,
    // served is 99 at the hundredth request, and that response closes.
    c.closeAfterWrite =
        (http11 ? close : !keepAlive) || body || c.served + 1 >= m_limits.maxRequestsPerConnection;
    QByteArray path = target;
    if (const qsizetype q = path.indexOf('?'); q >= 0)
        path.truncate(q);
    if (!path.startsWith('/'))
        return refuse(c, 400, "the request target is not a path", now);
    const auto route = std::find_if(m_routes.begin(), m_routes.end(),
                                    [&](const HttpRoute &r) { return r.path == path; });
    const QByteArray text = "text/plain; charset=utf-8";
    // An answer to HEAD has the headers of GET's and no body, errors too.
    const bool isHead = method == "HEAD";
    // The path is tested before the method, so a POST to an unknown path gets 404 and not 405.
    if (route == m_routes.end()) {
        QByteArray paths;
        for (const HttpRoute &r : m_routes)
            paths += (paths.isEmpty() ? "" : " and ") + r.path;
        return queue(c, 404, text, "not found: the status server has " + paths + "\n", !isHead, {},
                     now);
    }
    if (method != "GET" && !isHead)
        return queue(c, 405, text, "the status server answers GET and HEAD only\n", true,
                     "Allow: GET, HEAD\r\n", now);
    // The body is built for HEAD too, since Content-Length has to be the size GET would send. The
    // loop stands still while body() runs.
    queue(c, 200, route->contentType, route->body(), !isHead, {}, now);
}

void HttpServer::Loop::refuse(Connection &c, int status, const char *sentence, qint64 now)
{
    // Must come before queue(), which announces the close in the response headers.
    c.closeAfterWrite = true;
    queue(c, status, "text/plain; charset=utf-8", QByteArray(sentence) + '\n', true, {}, now);
}

// Formats the whole response into c.out and switches to Writing, but sends nothing: the caller has
// to be inside pump() or call it afterwards.
void HttpServer::Loop::queue(Connection &c,
                             int status,
                             const QByteArray &contentType,
                             const QByteArray &body,
                             bool sendBody,
                             const QByteArray &extraHeaders,
                             qint64 now)
{
    QByteArray &out = c.out;
    out.clear();
    out.reserve(256 + body.size());
    out += "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    out += "Date: " + httpDate() + "\r\n";
    out += "Content-Type: " + contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    for (const auto &[name, value] : m_headers)
        out += name + ": " + value + "\r\n";
    out += extraHeaders;
    out += c.closeAfterWrite ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    if (sendBody)
        out += body;
    c.sent = 0;
    c.state = Connection::State::Writing;
    // The time for sending starts here and covers the whole response, however many calls of
    // flush() it takes.
    c.deadline = now + m_limits.timeoutMs;
}

// Half-closes the socket, so that the client sees the end of the response while its remaining
// input is drained. Requests still in the buffer are discarded unanswered.
void HttpServer::Loop::startLinger(Connection &c, qint64 now)
{
    ::shutdown(c.fd, SHUT_WR);
    c.state = Connection::State::Lingering;
    c.lingered = 0;
    c.deadline = now + m_limits.lingerMs;
    c.in.clear();
}

// Only a client that has begun a head gets a 408; an idle one, or one too slow in taking its
// response or in closing, is just disconnected. The pump() call sends the 408 at once, and what
// does not fit waits for poll() under a new deadline.
void HttpServer::Loop::expire(Connection &c, qint64 now)
{
    if (c.state == Connection::State::Reading && !c.in.isEmpty()) {
        refuse(c, 408, "the request head did not arrive in time", now);
        pump(c, now);
    } else {
        close(c);
    }
}

// Only marks the object as Closed; run() erases it later, so references held by the callers stay
// valid. A second call does nothing more, as fd is already -1.
void HttpServer::Loop::close(Connection &c)
{
    if (c.fd >= 0)
        ::close(c.fd);
    c.fd = -1;
    c.state = Connection::State::Closed;
    c.in.clear();
    c.out.clear();
}

// Defined here because unique_ptr<Loop> needs the complete Loop, which the header only declares.
HttpServer::HttpServer() = default;

HttpServer::~HttpServer()
{
    // The thread uses *m_loop, so it has to end before the members are destroyed. It is not
    // joinable when start() failed before creating it.
    if (m_thread.joinable()) {
        m_loop->wake();
        m_thread.join();
    }
}

std::unique_ptr<HttpServer> HttpServer::start(const QHostAddress &address,
                                              quint16 port,
                                              QList<HttpRoute> routes,
                                              QList<std::pair<QByteArray, QByteArray>> headers,
                                              const HttpLimits &limits,
                                              QString *error)
{
    // Not make_unique, which cannot reach the private constructor.
    std::unique_ptr<HttpServer> server(new HttpServer);
    server->m_loop = std::make_unique<Loop>(std::move(routes), std::move(headers), limits);
    if (!server->m_loop->listen(address, port, &server->m_port, error))
        return nullptr;
    // Started last, when the port is known and the sockets are ready. The plain pointer stays
    // valid because the destructor joins the thread before m_loop goes.
    server->m_thread = std::thread([loop = server->m_loop.get()] {
        // Linux allows 15 characters for a thread name and rejects longer ones; this has 13.
        pthread_setname_np(pthread_self(), "etikon-status");
        loop->run();
    });
    return server;
}

}  // namespace etikon::server
