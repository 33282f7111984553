#pragma once

// The queues between a download task and the controller: bounded blocking queues that
// a listener can wait on together, and a cancel signal that is closed once and
// polled without blocking.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace brantock {

// Lets one consumer sleep until any of several queues has news.
class Wakeup {
public:
    uint64_t generation() const {
        std::lock_guard lock(mu);
        return gen;
    }
    void notify() {
        {
            std::lock_guard lock(mu);
            ++gen;
        }
        cv.notify_all();
    }
    // Returns once something was notified after `seen` was read.
    void waitPast(uint64_t seen) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return gen != seen; });
    }
    // The same, but returns after `timeout` at the latest.
    template <class Duration> void waitPastFor(uint64_t seen, Duration timeout) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, timeout, [&] { return gen != seen; });
    }

private:
    mutable std::mutex mu;
    std::condition_variable cv;
    uint64_t gen = 0;
};

template <class T> class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity, std::shared_ptr<Wakeup> wakeup = nullptr)
        : cap(capacity), wake(std::move(wakeup)) {}

    // Blocks while the queue is full; false when the queue was closed.
    bool send(T value) {
        {
            std::unique_lock lock(mu);
            notFull.wait(lock, [&] { return closed || items.size() < cap; });
            if (closed)
                return false;
            items.push_back(std::move(value));
        }
        notEmpty.notify_one();
        if (wake)
            wake->notify();
        return true;
    }

    std::optional<T> tryReceive() {
        std::optional<T> out;
        {
            std::lock_guard lock(mu);
            if (items.empty())
                return std::nullopt;
            out = std::move(items.front());
            items.pop_front();
        }
        notFull.notify_one();
        return out;
    }

    // Blocks until a value arrives; nullopt once the queue is closed and empty.
    std::optional<T> receive() {
        std::optional<T> out;
        {
            std::unique_lock lock(mu);
            notEmpty.wait(lock, [&] { return closed || !items.empty(); });
            if (items.empty())
                return std::nullopt;
            out = std::move(items.front());
            items.pop_front();
        }
        notFull.notify_one();
        return out;
    }

    // Wakes every waiter; later sends fail. Used when the program shuts down.
    void close() {
        {
            std::lock_guard lock(mu);
            closed = true;
        }
        notFull.notify_all();
        notEmpty.notify_all();
        if (wake)
            wake->notify();
    }

    bool isClosed() const {
        std::lock_guard lock(mu);
        return closed;
    }

    size_t size() const {
        std::lock_guard lock(mu);
        return items.size();
    }

private:
    const size_t cap;
    std::shared_ptr<Wakeup> wake;
    mutable std::mutex mu;
    std::condition_variable notFull, notEmpty;
    std::deque<T> items;
    bool closed = false;
};

class CancelSignal {
public:
    // Closing twice is harmless.
    void close() { closedFlag.store(true); }
    bool cancelled() const { return closedFlag.load(); }

private:
    std::atomic<bool> closedFlag{false};
};

} // namespace brantock
