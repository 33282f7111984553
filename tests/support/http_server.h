#pragma once

// A real HTTP/1.1 server on 127.0.0.1 for the tests, on a free port. Each route's
// handler writes its answer through a Connection, so a test can also misbehave on
// purpose: declare a length and send less, send no length, stall, trickle.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

struct Request {
    std::string method;
    std::string path; // the request target as sent, percent-encoding kept
};

class Connection {
public:
    explicit Connection(int fd, const std::atomic<bool>& stopping) : fd(fd), stopping(stopping) {}
    // Raw bytes; false once the client has gone.
    bool send(std::string_view bytes);
    // A complete answer with Content-Length (the body is left out for HEAD).
    void respond(const Request& req, int status, std::string_view body,
                 std::string_view contentType = "application/octet-stream");
    // Waits until the client goes away or the server stops.
    void hold();
    // Sleeps in small steps; false when the client went away or the server stops.
    bool pause(int milliseconds);
    bool clientGone();

private:
    int fd;
    const std::atomic<bool>& stopping;
};

using Handler = std::function<void(const Request&, Connection&)>;

class TestServer {
public:
    TestServer();
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    uint16_t port() const { return listenPort; }
    std::string url() const; // "http://127.0.0.1:<port>/"

    // `path` is matched exactly against the request target (leading "/" included).
    void route(const std::string& path, Handler handler);
    // Serves `body` with its length at `path`; HEAD gets the headers only.
    void file(const std::string& path, std::string body);
    void clear();
    // Requests seen for a path (any method).
    int hits(const std::string& path) const;
    std::vector<Request> requests() const;

    void stop();

private:
    void acceptLoop();
    void serve(int fd);

    int listenFd = -1;
    uint16_t listenPort = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    mutable std::mutex mu;
    std::map<std::string, Handler> routes;
    std::vector<Request> seen;
    std::vector<std::thread> workers;
    std::vector<int> openFds;
};

// Handlers for the usual misbehaviours.
Handler withStatus(int status, std::string body, std::string contentType = "text/html");
Handler redirectTo(std::string location);
// Declares `declared` bytes, sends `body` (shorter) and closes.
Handler shortBody(std::string body, int64_t declared);
// No Content-Length: the body ends when the connection closes.
Handler withoutLength(std::string body);
// Sends the headers (with the full length) and `prefix`, then nothing until the client leaves.
Handler stall(std::string prefix, int64_t declared);
// Sends `body` in pieces of `piece` bytes every `everyMs` milliseconds.
Handler trickle(std::string body, size_t piece, int everyMs);

} // namespace testsupport
