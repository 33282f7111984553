#include "controller/download_queue.h"

#include <algorithm>

namespace brantock {

bool DownloadQueue::contains(std::string_view name) const {
    return name == runningName || isQueued(name);
}

bool DownloadQueue::isQueued(std::string_view name) const {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool DownloadQueue::push(const std::string& name) {
    if (contains(name))
        return false;
    names.push_back(name);
    return true;
}

std::optional<std::string> DownloadQueue::startNext(std::chrono::steady_clock::time_point now) {
    if (isRunning || names.empty())
        return std::nullopt;
    runningName = names.front();
    names.pop_front();
    isRunning = true;
    started = now;
    cancel = std::make_shared<CancelSignal>();
    return runningName;
}

void DownloadQueue::finish(const std::string& name, bool success) {
    if (success)
        failureCounts.erase(name);
    else
        ++failureCounts[name];
    isRunning = false;
    runningName.clear();
}

int64_t DownloadQueue::failures(std::string_view name) const {
    auto it = failureCounts.find(name);
    return it == failureCounts.end() ? 0 : it->second;
}

void DownloadQueue::forgiveFailures(std::string_view name) {
    if (auto it = failureCounts.find(name); it != failureCounts.end())
        failureCounts.erase(it);
}

void DownloadQueue::markRunningForTesting(const std::string& name, std::chrono::steady_clock::time_point at) {
    isRunning = true;
    runningName = name;
    started = at;
}

void DownloadChannels::listen(const std::function<void(const DownloadProgress&)>& onProgress,
                              const std::function<void(const DownloadResult&)>& onResult) {
    for (;;) {
        uint64_t seen = wakeup->generation();
        // Progress first: a download sends all its progress before its result, so
        // this way no progress is ever handled after the result it belongs to.
        if (auto prog = progressQueue.tryReceive()) {
            // Of the progress messages already waiting only the newest is shown: the
            // others would be replaced before the window could paint them.
            while (auto newer = progressQueue.tryReceive())
                prog = std::move(newer);
            onProgress(*prog);
            continue;
        }
        if (auto result = resultQueue.tryReceive()) {
            onResult(*result);
            continue;
        }
        if (progressQueue.isClosed() && resultQueue.isClosed())
            return;
        wakeup->waitPast(seen);
        // Woken by the first message, let a few more arrive before handling them: at
        // full speed that is one wake-up per millisecond instead of one per 64 KiB,
        // which leaves the processor to the transfer. The 64-slot queue holds far more
        // than a millisecond's worth, so the download never waits for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void DownloadChannels::close() {
    progressQueue.close();
    resultQueue.close();
}

} // namespace brantock
