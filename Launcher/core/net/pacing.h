#pragma once

// The download speed limit. It applies to all running transfers together, at once: a
// transfer waits in its data callback, and TCP's flow control then slows the server down.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace brantock {

// The limit of one launcher, shared by every transfer it runs: the limit is of the total.
// A change of the limit, or a pause in the traffic, starts a new measuring window, so
// the limit holds from that moment and no silence is saved up for a burst.
class SpeedLimit {
public:
    // Bytes per second for every transfer; 0 removes the limit.
    void set(int64_t bytesPerSecond);
    int64_t get() const { return limit.load(); }

    // Called by a transfer after `bytes` arrived; waits as long as the limit asks, in
    // short naps, returning early once `cancelled` answers true or the limit changes.
    void received(size_t bytes, const std::function<bool()>& cancelled);

private:
    using Clock = std::chrono::steady_clock;
    // The window all transfers count their bytes in.
    struct Window {
        uint64_t generation = 0;
        Clock::time_point start{};
        Clock::time_point last{};
        int64_t counted = 0;
    };

    std::atomic<int64_t> limit{0};
    std::atomic<uint64_t> generation{1};
    std::mutex windowMu;
    Window window;
};

} // namespace brantock
