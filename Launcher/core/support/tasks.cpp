/*
 * Runs each task on a thread of its own and starts delayed and periodic ones from a single timer
 * thread, created when the first timer is armed. Timers wait in a map ordered by due time; a due
 * one is taken out and handed to a worker, which arms a periodic one again after its run. One
 * mutex guards the workers, the timers and the stopped flag, and once stop() has set the flag
 * nothing new starts.
 */
#include "core/support/tasks.h"

namespace brantock {

namespace {

// Joins `thread`, or lets it go when it is the calling thread.
void joinOrRelease(std::thread& thread) {
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

} // namespace

TaskGroup::~TaskGroup() {
    stop();
}

bool TaskGroup::stopping() const {
    std::lock_guard lock(mu);
    return stopped;
}

void TaskGroup::startLocked(std::function<void()> body) {
    if (stopped)
        return;
    // Finished workers are joined here, so a long run does not collect threads.
    for (auto it = workers.begin(); it != workers.end();) {
        if (it->done) {
            // done is set under mu, so a worker seen as done has already released it and this
            // join, made with mu held, does not wait for one that still needs the lock.
            it->thread.join();
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
    workers.emplace_back();
    Worker* self = &workers.back();
    self->thread = std::thread([this, self, body = std::move(body)] {
        body();
        std::lock_guard lock(mu);
        self->done = true;
    });
}

void TaskGroup::spawn(std::function<void()> fn) {
    std::lock_guard lock(mu);
    startLocked(std::move(fn));
}

void TaskGroup::arm(Clock::time_point due, std::shared_ptr<Timer> timer) {
    {
        std::lock_guard lock(mu);
        if (stopped)
            return;
        timers.emplace(due, std::move(timer));
        if (!timerThread.joinable())
            timerThread = std::thread([this] { runTimers(); });
    }
    timersChanged.notify_all();
}

void TaskGroup::after(std::chrono::milliseconds delay, std::function<void()> fn) {
    arm(Clock::now() + delay, std::make_shared<Timer>(Timer{std::move(fn), {}}));
}

void TaskGroup::every(std::chrono::milliseconds period, std::function<void()> fn) {
    arm(Clock::now() + period, std::make_shared<Timer>(Timer{std::move(fn), period}));
}

void TaskGroup::fireLocked(Clock::time_point due, std::shared_ptr<Timer> timer) {
    startLocked([this, due, timer = std::move(timer)] {
        timer->fn();
        // A zero period marks the one-shot timers made by after().
        if (timer->period.count() == 0)
            return;
        // The tick that fell due during a long run happens at once; the ones after it are
        // dropped. The next is armed only now, so ticks never overlap.
        auto now = Clock::now();
        // With due at 0 ms, a 10 ms period and a run ending at 35 ms, next moves from 10 to 30.
        // That tick is already past and fires at once, and the one after it falls at 40, still on
        // the original grid.
        auto next = due + timer->period;
        if (next <= now)
            while (next + timer->period <= now)
                next += timer->period;
        arm(next, timer);
    });
}

void TaskGroup::runTimers() {
    std::unique_lock lock(mu);
    while (!stopped) {
        if (timers.empty()) {
            timersChanged.wait(lock);
            continue;
        }
        auto due = timers.begin()->first;
        if (Clock::now() < due) {
            // Arming a timer wakes this wait too, and the loop then looks at the first entry
            // afresh, as the new one may be due earlier.
            timersChanged.wait_until(lock, due);
            continue;
        }
        auto node = timers.extract(timers.begin());
        fireLocked(node.key(), std::move(node.mapped()));
    }
}

void TaskGroup::stop() {
    std::list<Worker> joining;
    std::multimap<Clock::time_point, std::shared_ptr<Timer>> dropped;
    std::thread timing;
    {
        // Under the lock the threads are only swapped out. They are joined after it is released,
        // because a worker needs mu to set done and the timer thread needs it to return from its
        // wait.
        std::lock_guard lock(mu);
        stopped = true;
        joining.swap(workers);
        dropped.swap(timers);
        timing.swap(timerThread);
    }
    timersChanged.notify_all();
    joinOrRelease(timing);
    for (auto& w : joining)
        joinOrRelease(w.thread);
}

} // namespace brantock
