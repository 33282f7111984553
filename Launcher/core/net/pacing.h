#pragma once

// The download speed limit. It applies to the running transfer at once: the transfer
// waits in its data callback, and TCP's flow control then slows the server down.

#include <chrono>
#include <cstdint>
#include <functional>

namespace brantock {

// Bytes per second for every transfer; 0 removes the limit.
void setDownloadSpeedLimit(int64_t bytesPerSecond);
int64_t downloadSpeedLimit();

// Paces one transfer. Each transfer has its own; a change of the limit starts a new
// measuring window so that the new limit holds from that moment.
class Pacer {
public:
    // Called after `bytes` arrived; waits as long as the limit asks, in short naps,
    // returning early once `cancelled` answers true.
    void received(size_t bytes, const std::function<bool()>& cancelled);

private:
    using Clock = std::chrono::steady_clock;
    uint64_t generation = 0;
    Clock::time_point start{};
    int64_t counted = 0;
};

} // namespace brantock
