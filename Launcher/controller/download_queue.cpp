#include "controller/download_queue.h"

#include "core/register/patch_register.h"
#include "core/support/text.h"

#include <algorithm>

namespace brantock {

std::string entryContent(const PatchRegister& document, const std::string& name) {
    auto it = document.patches.find(name);
    if (it == document.patches.end())
        return "";
    const PatchEntry& e = it->second;
    std::string content = strf("v%lld %.6f %s %s", static_cast<long long>(e.version), e.sizeMB,
                               toLower(e.checksum).c_str(), toLower(e.sha256).c_str());
    for (const auto& m : e.files)
        content +=
            strf("|%s %.6f %s %s", m.name.c_str(), m.sizeMB, toLower(m.checksum).c_str(), toLower(m.sha256).c_str());
    return content;
}

bool DownloadQueue::contains(std::string_view name) const {
    return name == runningName || isQueued(name);
}

bool DownloadQueue::isQueued(std::string_view name) const {
    return queuedNames.count(std::string(name)) > 0;
}

bool DownloadQueue::push(const std::string& name) {
    if (contains(name))
        return false;
    names.push_back(name);
    queuedNames.insert(name);
    return true;
}

std::optional<std::string> DownloadQueue::startNext(std::chrono::steady_clock::time_point now) {
    if (isRunning || names.empty())
        return std::nullopt;
    runningName = names.front();
    names.pop_front();
    queuedNames.erase(runningName);
    isRunning = true;
    started = now;
    cancel = std::make_shared<CancelSignal>();
    return runningName;
}

void DownloadQueue::finish(const std::string& name, bool success) {
    if (success) {
        failureCounts.erase(name);
        failedContent.erase(name);
    } else {
        ++failureCounts[name];
        failedContent[name] = runningName == name ? startedContent : std::string();
    }
    isRunning = false;
    runningName.clear();
    startedVersion.clear();
    startedContent.clear();
}

void DownloadQueue::requeueAtFront(const std::string& name) {
    if (isRunning && runningName == name) {
        isRunning = false;
        runningName.clear();
        startedVersion.clear();
        startedContent.clear();
    }
    if (queuedNames.insert(name).second)
        names.push_front(name);
}

int64_t DownloadQueue::failures(std::string_view name) const {
    auto it = failureCounts.find(name);
    return it == failureCounts.end() ? 0 : it->second;
}

void DownloadQueue::forgiveFailures(std::string_view name) {
    if (auto it = failureCounts.find(name); it != failureCounts.end())
        failureCounts.erase(it);
    if (auto it = failedContent.find(name); it != failedContent.end())
        failedContent.erase(it);
}

bool DownloadQueue::forgiveChangedContent(const std::function<std::string(const std::string&)>& contentNow) {
    bool any = false;
    for (auto it = failedContent.begin(); it != failedContent.end();) {
        if (!it->second.empty() && contentNow(it->first) != it->second) {
            failureCounts.erase(it->first);
            it = failedContent.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

void DownloadQueue::markRunningForTesting(const std::string& name, std::chrono::steady_clock::time_point at) {
    isRunning = true;
    runningName = name;
    started = at;
}

void DownloadChannels::listen(const std::function<void(const DownloadProgress&)>& onProgress,
                              const std::function<void(const DownloadResult&)>& onResult) {
    // At full speed a chunk arrives every few dozen microseconds; the window cannot show
    // more than one progress per millisecond, and handling fewer leaves the processor
    // to the transfer. A result is never held back: the next download waits for it.
    constexpr auto progressInterval = std::chrono::milliseconds(1);
    auto lastProgress = std::chrono::steady_clock::now() - progressInterval;
    for (;;) {
        uint64_t seen = wakeup->generation();
        bool resultWaiting = resultQueue.size() > 0;
        auto now = std::chrono::steady_clock::now();
        // Progress first when a result waits: a download sends all its progress before
        // its result, so no progress is ever handled after the result it belongs to.
        if (progressQueue.size() > 0 && (resultWaiting || now - lastProgress >= progressInterval)) {
            // Of the progress messages waiting only the newest is shown: the others would
            // be replaced before the window could paint them.
            auto prog = progressQueue.tryReceive();
            while (auto newer = progressQueue.tryReceive())
                prog = std::move(newer);
            lastProgress = now;
            onProgress(*prog);
            continue;
        }
        if (resultWaiting) {
            if (auto result = resultQueue.tryReceive())
                onResult(*result);
            continue;
        }
        if (progressQueue.isClosed() && resultQueue.isClosed())
            return;
        if (progressQueue.size() > 0)
            wakeup->waitPastFor(seen, lastProgress + progressInterval - now);
        else
            wakeup->waitPast(seen);
    }
}

void DownloadChannels::close() {
    progressQueue.close();
    resultQueue.close();
}

} // namespace brantock
