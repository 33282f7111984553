#include "core/support/tasks.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace brantock;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::waitFor;

TEST(Tasks, TimersFireOnceAfterTheirDelayAndStopWakesThem) {
    TaskGroup tasks;
    std::atomic<int> fired{0};
    auto start = Clock::now();
    std::atomic<Clock::duration> firedAfter{};
    tasks.after(50ms, [&] {
        firedAfter = Clock::now() - start;
        ++fired;
    });
    tasks.after(1h, [&] { fired += 100; });
    ASSERT_TRUE(waitFor([&] { return fired.load() >= 1; }));
    EXPECT_GE(firedAfter.load(), 50ms);
    // The hour-long timer does not hold the group up, and never fires.
    auto stopping = Clock::now();
    tasks.stop();
    EXPECT_LT(Clock::now() - stopping, 1s);
    EXPECT_EQ(fired.load(), 1);
    tasks.spawn([&] { fired += 1000; }); // refused once stopped
    EXPECT_EQ(fired.load(), 1);
}

TEST(Tasks, TicksNeverOverlapAndMissedTicksAreDropped) {
    TaskGroup tasks;
    std::mutex mu;
    std::vector<Clock::time_point> starts, ends;
    std::atomic<bool> inside{false}, overlapped{false};
    tasks.every(40ms, [&] {
        if (inside.exchange(true))
            overlapped = true;
        {
            std::lock_guard lock(mu);
            starts.push_back(Clock::now());
        }
        // The first tick runs over three and a half periods.
        if (starts.size() == 1)
            std::this_thread::sleep_for(140ms);
        {
            std::lock_guard lock(mu);
            ends.push_back(Clock::now());
        }
        inside = false;
    });
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mu);
        return starts.size() >= 4;
    }));
    tasks.stop();
    std::lock_guard lock(mu);
    EXPECT_FALSE(overlapped.load());
    // Three ticks fell due during the long one: one runs late, the others are dropped,
    // so the third tick after it keeps the schedule instead of following at once.
    EXPECT_GE(starts[3] - ends[0], 30ms);
}

namespace {

// The threads of this process, where the system lists them; nullopt elsewhere.
std::optional<size_t> processThreads() {
#ifdef __linux__
    std::error_code ec;
    size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    if (!ec)
        return n;
#endif
    return std::nullopt;
}

} // namespace

// Waiting timers share the group's one timer thread, and every one of them still fires.
TEST(Tasks, ManyTimersWaitOnOneThread) {
    TaskGroup tasks;
    std::atomic<int> fired{0};
    tasks.after(1ms, [&] { ++fired; }); // the timer thread is running from here on
    ASSERT_TRUE(waitFor([&] { return fired.load() == 1; }));
    auto before = processThreads();
    if (!before)
        GTEST_SKIP() << "no thread list on this system";
    for (int i = 0; i < 300; ++i) {
        tasks.after(1h, [&] { fired += 1000; });
        tasks.every(1h, [&] { fired += 1000; });
    }
    auto waiting = processThreads();
    ASSERT_TRUE(waiting);
    // The finished task of the first timer may not have been joined yet: at most one less.
    EXPECT_LE(*waiting, *before);
    constexpr int soon = 100;
    for (int i = 0; i < soon; ++i)
        tasks.after(std::chrono::milliseconds(i % 10), [&] { ++fired; });
    ASSERT_TRUE(waitFor([&] { return fired.load() == 1 + soon; }));
    tasks.stop();
    EXPECT_EQ(fired.load(), 1 + soon);
}

// Stop waits for the tick that runs, and no tick follows it.
TEST(Tasks, StopWhileATickRunsJoinsItAndEndsTheTicker) {
    TaskGroup tasks;
    std::mutex mu;
    std::condition_variable changed;
    int ticks = 0;
    bool inside = false, release = false;
    tasks.every(1ms, [&] {
        std::unique_lock lock(mu);
        ++ticks;
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        inside = false;
    });
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inside; }));
    }
    bool insideWhenStopped = true;
    std::thread stopper([&] {
        tasks.stop();
        std::lock_guard lock(mu);
        insideWhenStopped = inside;
    });
    // Released only once the group is stopping, so the ticker could not arm another tick.
    ASSERT_TRUE(waitFor([&] { return tasks.stopping(); }));
    {
        std::lock_guard lock(mu);
        release = true;
    }
    changed.notify_all();
    stopper.join();
    std::lock_guard lock(mu);
    EXPECT_FALSE(insideWhenStopped);
    EXPECT_EQ(ticks, 1);
    EXPECT_TRUE(tasks.stopping());
}
