#include "core/support/tasks.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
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
