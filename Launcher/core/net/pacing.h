#pragma once

// The download speed limit. It applies to all running transfers together, at once: a
// transfer waits in its data callback, and TCP's flow control then slows the server down.

#include <chrono>
#include <cstdint>
#include <functional>

namespace brantock {

// Bytes per second for every transfer; 0 removes the limit.
void setDownloadSpeedLimit(int64_t bytesPerSecond);
int64_t downloadSpeedLimit();

// Paces one transfer against the bytes of every transfer: the limit is of the total.
// A change of the limit, or a pause in the traffic, starts a new measuring window, so
// the limit holds from that moment and no silence is saved up for a burst.
class Pacer {
public:
    // Called after `bytes` arrived; waits as long as the limit asks, in short naps,
    // returning early once `cancelled` answers true.
    void received(size_t bytes, const std::function<bool()>& cancelled);
};

} // namespace brantock
