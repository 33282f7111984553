#include "http_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

std::string reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

std::string head(int status, int64_t length, std::string_view contentType) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    h += "Content-Type: " + std::string(contentType) + "\r\n";
    if (length >= 0)
        h += "Content-Length: " + std::to_string(length) + "\r\n";
    h += "Connection: close\r\n\r\n";
    return h;
}

} // namespace

bool Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void Connection::respond(const Request& req, int status, std::string_view body, std::string_view contentType) {
    if (!send(head(status, static_cast<int64_t>(body.size()), contentType)))
        return;
    if (req.method != "HEAD")
        send(body);
}

bool Connection::clientGone() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLHUP | POLLERR))
        return true;
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0;
}

bool Connection::pause(int milliseconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < until) {
        if (stopping || clientGone())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stopping;
}

void Connection::hold() {
    while (pause(20)) {
    }
}

TestServer::TestServer() {
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd, 64) != 0)
        throw std::runtime_error("test server cannot listen on 127.0.0.1");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    listenPort = ntohs(addr.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
    stop();
}

std::string TestServer::url() const {
    return "http://127.0.0.1:" + std::to_string(listenPort) + "/";
}

void TestServer::route(const std::string& path, Handler handler) {
    std::lock_guard lock(mu);
    routes[path] = std::move(handler);
}

void TestServer::file(const std::string& path, std::string body) {
    route(path, [body = std::move(body)](const Request& req, Connection& c) { c.respond(req, 200, body); });
}

void TestServer::clear() {
    std::lock_guard lock(mu);
    routes.clear();
    seen.clear();
}

int TestServer::hits(const std::string& path) const {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& r : seen)
        n += r.path == path;
    return n;
}

std::vector<Request> TestServer::requests() const {
    std::lock_guard lock(mu);
    return seen;
}

void TestServer::stop() {
    if (stopping.exchange(true))
        return;
    ::shutdown(listenFd, SHUT_RDWR);
    ::close(listenFd);
    if (acceptor.joinable())
        acceptor.join();
    std::vector<std::thread> running;
    {
        std::lock_guard lock(mu);
        for (int fd : openFds)
            ::shutdown(fd, SHUT_RDWR);
        running.swap(workers);
    }
    for (auto& t : running)
        t.join();
}

void TestServer::acceptLoop() {
    while (!stopping) {
        pollfd p{listenFd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(mu);
        openFds.push_back(fd);
        workers.emplace_back([this, fd] { serve(fd); });
    }
}

void TestServer::serve(int fd) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        in.append(buf, static_cast<size_t>(n));
    }
    Request req;
    size_t sp1 = in.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : in.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) {
        req.method = in.substr(0, sp1);
        req.path = in.substr(sp1 + 1, sp2 - sp1 - 1);
        Handler h;
        {
            std::lock_guard lock(mu);
            seen.push_back(req);
            if (auto it = routes.find(req.path); it != routes.end())
                h = it->second;
        }
        Connection conn(fd, stopping);
        if (h)
            h(req, conn);
        else
            conn.respond(req, 404, "<html><body><h1>404 Not Found</h1></body></html>", "text/html");
    }
    {
        std::lock_guard lock(mu);
        std::erase(openFds, fd);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

Handler withStatus(int status, std::string body, std::string contentType) {
    return [=](const Request& req, Connection& c) { c.respond(req, status, body, contentType); };
}

Handler redirectTo(std::string location) {
    return [=](const Request&, Connection& c) {
        c.send("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    };
}

Handler shortBody(std::string body, int64_t declared) {
    return [=](const Request&, Connection& c) {
        if (c.send(head(200, declared, "application/octet-stream")))
            c.send(body);
    };
}

Handler withoutLength(std::string body) {
    return [=](const Request&, Connection& c) {
        if (c.send(head(200, -1, "application/octet-stream")))
            c.send(body);
    };
}

Handler stall(std::string prefix, int64_t declared) {
    return [=](const Request&, Connection& c) {
        if (c.send(head(200, declared, "application/octet-stream")) && c.send(prefix))
            c.hold();
    };
}

Handler trickle(std::string body, size_t piece, int everyMs) {
    return [=](const Request& req, Connection& c) {
        if (!c.send(head(200, static_cast<int64_t>(body.size()), "application/octet-stream")) || req.method == "HEAD")
            return;
        for (size_t off = 0; off < body.size(); off += piece) {
            if (!c.send(std::string_view(body).substr(off, piece)) || !c.pause(everyMs))
                return;
        }
    };
}

} // namespace testsupport
