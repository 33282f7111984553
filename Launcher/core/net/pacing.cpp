#include "core/net/pacing.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace brantock {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> limit{0};
std::atomic<uint64_t> limitGeneration{1};

// The window all transfers count their bytes in.
struct Window {
    uint64_t generation = 0;
    Clock::time_point start{};
    Clock::time_point last{};
    int64_t counted = 0;
};
std::mutex windowMu;
Window window;
// Silence longer than this starts a new window.
constexpr auto quietGap = std::chrono::seconds(1);

} // namespace

void setDownloadSpeedLimit(int64_t bytesPerSecond) {
    limit.store(bytesPerSecond > 0 ? bytesPerSecond : 0);
    limitGeneration.fetch_add(1);
}

int64_t downloadSpeedLimit() {
    return limit.load();
}

void Pacer::received(size_t bytes, const std::function<bool()>& cancelled) {
    const uint64_t generation = limitGeneration.load();
    const int64_t rate = limit.load();
    if (rate <= 0)
        return;
    Clock::time_point due;
    {
        std::lock_guard lock(windowMu);
        const auto now = Clock::now();
        if (window.generation != generation || now - window.last > quietGap)
            window = Window{generation, now, now, 0};
        window.counted += static_cast<int64_t>(bytes);
        window.last = now;
        // When the bytes so far may arrive at the limit's pace.
        due = window.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                 static_cast<double>(window.counted) / static_cast<double>(rate)));
    }
    constexpr auto nap = std::chrono::milliseconds(50);
    while (Clock::now() < due) {
        if ((cancelled && cancelled()) || limitGeneration.load() != generation)
            return;
        std::this_thread::sleep_for(std::min<Clock::duration>(nap, due - Clock::now()));
    }
}

} // namespace brantock
