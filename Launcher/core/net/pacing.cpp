#include "core/net/pacing.h"

#include <atomic>
#include <thread>

namespace brantock {

namespace {

std::atomic<int64_t> limit{0};
std::atomic<uint64_t> limitGeneration{1};

} // namespace

void setDownloadSpeedLimit(int64_t bytesPerSecond) {
    limit.store(bytesPerSecond > 0 ? bytesPerSecond : 0);
    limitGeneration.fetch_add(1);
}

int64_t downloadSpeedLimit() {
    return limit.load();
}

void Pacer::received(size_t bytes, const std::function<bool()>& cancelled) {
    const uint64_t now = limitGeneration.load();
    const int64_t rate = limit.load();
    if (now != generation) {
        generation = now;
        start = Clock::now();
        counted = 0;
    }
    if (rate <= 0)
        return;
    counted += static_cast<int64_t>(bytes);
    // When the bytes so far may arrive at the limit's pace.
    const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                 static_cast<double>(counted) / static_cast<double>(rate)));
    constexpr auto nap = std::chrono::milliseconds(50);
    while (Clock::now() < due) {
        if ((cancelled && cancelled()) || limitGeneration.load() != generation)
            return;
        std::this_thread::sleep_for(std::min<Clock::duration>(nap, due - Clock::now()));
    }
}

} // namespace brantock
