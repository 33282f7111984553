#include "core/support/tasks.h"

namespace brantock {

TaskGroup::~TaskGroup() {
    stop();
}

bool TaskGroup::stopping() const {
    std::lock_guard lock(mu);
    return stopped;
}

void TaskGroup::start(std::function<void()> body) {
    std::lock_guard lock(mu);
    if (stopped)
        return;
    // Finished workers are joined here, so a long run does not collect threads.
    for (auto it = workers.begin(); it != workers.end();) {
        if (it->done) {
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

bool TaskGroup::sleepUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    cv.wait_until(lock, deadline, [&] { return stopped; });
    return !stopped;
}

void TaskGroup::spawn(std::function<void()> fn) {
    start(std::move(fn));
}

void TaskGroup::after(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto deadline = std::chrono::steady_clock::now() + delay;
    start([this, deadline, fn = std::move(fn)] {
        if (sleepUntil(deadline))
            fn();
    });
}

void TaskGroup::every(std::chrono::milliseconds period, std::function<void()> fn) {
    auto first = std::chrono::steady_clock::now() + period;
    start([this, period, first, fn = std::move(fn)] {
        auto due = first;
        while (sleepUntil(due)) {
            fn();
            // The tick that fell due during a long run happens at once; the ones after it are dropped.
            auto now = std::chrono::steady_clock::now();
            due += period;
            if (due <= now)
                while (due + period <= now)
                    due += period;
        }
    });
}

void TaskGroup::stop() {
    std::list<Worker> joining;
    {
        std::lock_guard lock(mu);
        stopped = true;
        joining.swap(workers);
    }
    cv.notify_all();
    for (auto& w : joining)
        if (w.thread.joinable() && w.thread.get_id() != std::this_thread::get_id())
            w.thread.join();
        else if (w.thread.joinable())
            w.thread.detach();
}

} // namespace brantock
