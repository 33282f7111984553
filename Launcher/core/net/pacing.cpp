/*
 * Holds transfers to one common byte rate by making each caller sleep until the bytes counted so
 * far are due. Callers add to one shared window under a lock and sleep outside it. A limit change
 * raises the generation, which ends running waits and starts a new window.
 */
#include "core/net/pacing.h"

#include <thread>

namespace brantock {

namespace {
// Silence longer than this starts a new window.
constexpr auto quietGap = std::chrono::seconds(1);
} // namespace

void SpeedLimit::set(int64_t bytesPerSecond) {
    limit.store(bytesPerSecond > 0 ? bytesPerSecond : 0);
    generation.fetch_add(1);
}

void SpeedLimit::received(size_t bytes, const std::function<bool()>& cancelled) {
    // Read before the limit, the reverse of the order in set, so a new generation is never paired
    // with an old rate.
    const uint64_t current = generation.load();
    const int64_t rate = limit.load();
    if (rate <= 0)
        return;
    Clock::time_point due;
    {
        std::lock_guard lock(windowMu);
        const auto now = Clock::now();
        if (window.generation != current || now - window.last > quietGap)
            window = Window{current, now, now, 0};
        // At 1000 bytes a second, 500 counted bytes are due half a second after the window's
        // start.
        window.counted += static_cast<int64_t>(bytes);
        window.last = now;
        // When the bytes so far may arrive at the limit's pace.
        due = window.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                 static_cast<double>(window.counted) / static_cast<double>(rate)));
    }
    constexpr auto nap = std::chrono::milliseconds(50);
    while (Clock::now() < due) {
        if ((cancelled && cancelled()) || generation.load() != current)
            return;
        std::this_thread::sleep_for(std::min<Clock::duration>(nap, due - Clock::now()));
    }
}

} // namespace brantock
