#pragma once

// A TCP proxy on 127.0.0.1 that delays every byte by a fixed time in each direction,
// so that a client on loopback meets a round trip as on a real line (the kernel's
// traffic control is not available here). It limits no bandwidth.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class LatencyProxy {
public:
    // Forwards to 127.0.0.1:`upstreamPort`; a round trip through it costs 2 x `oneWay`.
    LatencyProxy(int upstreamPort, std::chrono::milliseconds oneWay);
    ~LatencyProxy();
    LatencyProxy(const LatencyProxy&) = delete;
    LatencyProxy& operator=(const LatencyProxy&) = delete;

    // "http://127.0.0.1:<port>/"
    std::string baseURL() const;

private:
    struct Link;
    void acceptLoop();

    int upstream;
    std::chrono::milliseconds delay;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::mutex mu;
    std::vector<std::unique_ptr<Link>> links;
};

// The port of a base URL "http://127.0.0.1:<port>/".
int portOf(const std::string& baseURL);

} // namespace bench
