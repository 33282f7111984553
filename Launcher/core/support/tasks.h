#pragma once

// Background work of the controller: tasks, one-shot timers and periodic tickers that
// can all be stopped and joined when the program ends.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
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

    // Wakes every waiting timer, refuses new work and joins every thread. Work that
    // is running is not interrupted; it must end by itself.
    void stop();
    bool stopping() const;

private:
    struct Worker {
        std::thread thread;
        bool done = false;
    };
    void start(std::function<void()> body);
    // Sleeps until `deadline` or until the group stops; false when it stopped.
    bool sleepUntil(std::chrono::steady_clock::time_point deadline);

    mutable std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    std::list<Worker> workers;
};

} // namespace brantock
