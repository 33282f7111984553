/*
 * Relays TCP connections on the loopback interface to an upstream port and holds every chunk back
 * for a fixed one-way delay. An acceptor thread pairs each client with a fresh upstream
 * connection, and each pair runs two independent pipes, one per direction. In a pipe one thread
 * reads and stamps chunks with a due time while another sleeps until that time and sends them, so
 * a delay postpones bytes without limiting how many are in flight. Shutdown goes from the listener
 * to the acceptor to the sockets, because the pipe threads are joined and end only once their
 * sockets do.
 */
#include "latency_proxy.h"

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read from one side, held until their time has come to be written to the other.
class DelayedPipe {
public:
    // Nothing is written before `earliest`.
    DelayedPipe(int from, int to, std::chrono::milliseconds delay, Clock::time_point earliest = {})
        : from(from), to(to), delay(delay), earliest(earliest) {
        reader = std::thread([this] { readLoop(); });
        writer = std::thread([this] { writeLoop(); });
    }
    ~DelayedPipe() {
        reader.join();
        writer.join();
    }

private:
    struct Piece {
        Clock::time_point due;
        std::string bytes; // empty: the end of the stream
    };

    void readLoop() {
        std::string buffer(1 << 16, '\0');
        for (;;) {
            ssize_t n = ::read(from, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            // The due time is taken at the read, so pieces read together also leave together. With
            // a 10 ms delay, a request read at once on a new upward pipe is due at 30 ms, one read
            // at 25 ms is due at 35 ms. A read error is queued as an end of stream, like a zero
            // read.
            push(Piece{std::max(Clock::now() + delay, earliest), n > 0 ? buffer.substr(0, size_t(n)) : std::string()});
            if (n <= 0)
                return;
        }
    }
    void push(Piece piece) {
        std::lock_guard lock(mu);
        pieces.push_back(std::move(piece));
        ready.notify_one();
    }
    void writeLoop() {
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(mu);
                ready.wait(lock, [&] { return !pieces.empty(); });
                piece = std::move(pieces.front());
                pieces.pop_front();
            }
            // Sleeps with the lock released, so the reader can go on queueing.
            std::this_thread::sleep_until(piece.due);
            // Only the sending half is closed: the opposite direction may still carry a reply.
            if (piece.bytes.empty()) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            for (size_t at = 0; at < piece.bytes.size();) {
                // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end
                // the whole process. A send may also take only part of the piece, hence the loop.
                ssize_t n = ::send(to, piece.bytes.data() + at, piece.bytes.size() - at, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    // The other side is gone: stop reading this one too.
                    ::shutdown(from, SHUT_RD);
                    drain();
                    return;
                }
                at += size_t(n);
            }
        }
    }
    // Waits for the reader's end so that it never blocks on a full queue.
    void drain() {
        for (;;) {
            std::unique_lock lock(mu);
            ready.wait(lock, [&] { return !pieces.empty(); });
            // The end marker is the last piece the reader ever pushes, so looking at the back is
            // enough.
            bool end = pieces.back().bytes.empty();
            pieces.clear();
            if (end)
                return;
        }
    }

    int from, to;
    std::chrono::milliseconds delay;
    Clock::time_point earliest;
    std::mutex mu;
    std::condition_variable ready;
    std::deque<Piece> pieces;
    std::thread reader, writer;
};

// Returns a connected descriptor that the caller must close, or -1.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

} // namespace

struct LatencyProxy::Link {
    int client, server;
    std::unique_ptr<DelayedPipe> up, down;
    // The kernel completed the client's handshake at once; a real one costs a round trip
    // before the first request can leave, so the request reaches the server 1.5 round
    // trips after the connection was opened.
    Link(int client, int server, std::chrono::milliseconds delay) : client(client), server(server) {
        up = std::make_unique<DelayedPipe>(client, server, delay, Clock::now() + 3 * delay);
        down = std::make_unique<DelayedPipe>(server, client, delay);
    }
    void stop() {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
    }
    ~Link() {
        // Joins both pipes' threads before closing, since a closed descriptor's number could be
        // reused while a thread still reads or writes it.
        up.reset();
        down.reset();
        ::close(client);
        ::close(server);
    }
};

LatencyProxy::LatencyProxy(int upstreamPort, std::chrono::milliseconds oneWay) : upstream(upstreamPort), delay(oneWay) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the kernel picks a free one and getsockname reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 128) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error(std::string("latency proxy: ") + std::strerror(errno));
    port = ntohs(addr.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
}

LatencyProxy::~LatencyProxy() {
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    // Joined before taking the mutex, which the acceptor needs to add its last link; afterwards no
    // link can appear.
    acceptor.join();
    ::close(listener);
    std::lock_guard lock(mu);
    // Every link is stopped first, so that all of them wind down together while clear() joins them
    // one by one.
    for (auto& link : links)
        link->stop();
    links.clear();
}

std::string LatencyProxy::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

void LatencyProxy::acceptLoop() {
    while (!stopping) {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int server = connectTo(upstream);
        if (server < 0) {
            ::close(client);
            continue;
        }
        std::lock_guard lock(mu);
        links.push_back(std::make_unique<Link>(client, server, delay));
    }
}

// Parsing stops at the slash: ":8080/" gives 8080. Without a port the scheme's colon is found, and
// the result is 0.
int portOf(const std::string& baseURL) {
    size_t colon = baseURL.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(baseURL.c_str() + colon + 1);
}

} // namespace bench
