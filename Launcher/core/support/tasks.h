#pragma once

// Background work of the controller: tasks, one-shot timers and periodic tickers that
// can all be stopped and joined when the program ends. Waiting timers cost no thread
// each: one timer thread per group waits for all of them and starts each callback on a
// task thread of its own when it falls due.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace brantock {

class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup();

    // Runs `fn` on a thread of its own, now.
    void spawn(std::function<void()> fn);
    // Runs `fn` on a thread of its own after `delay`, unless the group stops first.
    void after(std::chrono::milliseconds delay, std::function<void()> fn);
    // Runs `fn` every `period`, first after one period. Ticks never overlap: a tick
    // that falls due while the previous one runs waits, and further missed ticks are dropped.
    void every(std::chrono::milliseconds period, std::function<void()> fn);

    // Wakes the timer thread, drops the waiting timers, refuses new work and joins every
    // thread. Work that is running is not interrupted; it must end by itself.
    void stop();
    bool stopping() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Worker {
        std::thread thread;
        bool done = false;
    };
    struct Timer {
        std::function<void()> fn;
        std::chrono::milliseconds period{0}; // zero: fires once
    };

    // With mu held: runs `body` on a new task thread unless the group has stopped.
    void startLocked(std::function<void()> body);
    // Waits for `timer` to fall due at `due`, starting the timer thread on first use.
    void arm(Clock::time_point due, std::shared_ptr<Timer> timer);
    // With mu held: starts the task thread that runs a timer that fell due at `due`.
    void fireLocked(Clock::time_point due, std::shared_ptr<Timer> timer);
    // The timer thread: waits for the earliest timer until the group stops.
    void runTimers();

    mutable std::mutex mu;
    std::condition_variable timersChanged;
    bool stopped = false;
    std::list<Worker> workers;
    std::multimap<Clock::time_point, std::shared_ptr<Timer>> timers;
    std::thread timerThread;
};

} // namespace brantock
