/*
 * Moves each download name through its life and hands the transfers' messages to the caller. A
 * name enters through push, becomes an in-flight entry in startNext, and leaves through finish,
 * which counts the outcome, or through requeueAtFront, which puts it back at the head uncounted.
 * setStartedFor stamps the in-flight entry with the register content; finish keeps that text on a
 * failure, and forgiveChangedContent later compares it with the current one. Separately, listen
 * drains the progress and result queues in one loop until close has closed both.
 */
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
    return isRunning(name) || isQueued(name);
}

bool DownloadQueue::isQueued(std::string_view name) const {
    return queuedNames.count(std::string(name)) > 0;
}

bool DownloadQueue::push(const std::string& name) {
    if (contains(name))
        return false;
    // The deque keeps the order and the set answers look-ups, so both must change together here,
    // in startNext and in requeueAtFront.
    names.push_back(name);
    queuedNames.insert(name);
    return true;
}

std::optional<std::string> DownloadQueue::startNext(std::chrono::steady_clock::time_point now,
                                                    const std::function<bool(const std::string&)>& canStart,
                                                    size_t lookAhead) {
    // A look-ahead of 0 still examines the head. With 5 names waiting and a look-ahead of 3, the
    // first 3 are tried; with none waiting, the loop is skipped and nullopt returned.
    size_t depth = std::min(names.size(), std::max<size_t>(lookAhead, 1));
    for (size_t i = 0; i < depth; ++i) {
        // A refused name keeps its place, so a later one may overtake it. An empty canStart
        // accepts the head.
        if (canStart && !canStart(names[i]))
            continue;
        std::string name = std::move(names[i]);
        names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
        queuedNames.erase(name);
        Running& r = inFlight[name];
        // A new Running brings its own cancel signal, so a stop asked of an earlier attempt does
        // not carry over to this one.
        r = Running{};
        r.started = now;
        return name;
    }
    return std::nullopt;
}

void DownloadQueue::setStartedFor(const std::string& name, std::string version, std::string content) {
    if (auto it = inFlight.find(name); it != inFlight.end()) {
        it->second.version = std::move(version);
        it->second.content = std::move(content);
    }
}

std::string DownloadQueue::startedFor(const std::string& name) const {
    auto it = inFlight.find(name);
    return it == inFlight.end() ? std::string() : it->second.version;
}

void DownloadQueue::finish(const std::string& name, bool success) {
    // Looked up before the counting, because a failure copies the content out of the entry that is
    // erased below. A failure of a name not in flight still counts, with empty content.
    auto it = inFlight.find(name);
    if (success) {
        failureCounts.erase(name);
        failedContent.erase(name);
    } else {
        ++failureCounts[name];
        failedContent[name] = it != inFlight.end() ? it->second.content : std::string();
    }
    if (it != inFlight.end()) {
        // Kept past the erase so that cancelRequested can still answer once nothing runs.
        lastEnded = it->second.cancel;
        inFlight.erase(it);
    }
}

void DownloadQueue::requeueAtFront(const std::string& name) {
    if (auto it = inFlight.find(name); it != inFlight.end()) {
        lastEnded = it->second.cancel;
        inFlight.erase(it);
    }
    // The insert doubles as the duplicate check: a name already waiting keeps its present place.
    if (queuedNames.insert(name).second)
        names.push_front(name);
}

std::vector<std::string> DownloadQueue::runningNames() const {
    std::vector<std::string> out;
    out.reserve(inFlight.size());
    for (const auto& [name, r] : inFlight)
        out.push_back(name);
    return out;
}

std::chrono::steady_clock::time_point DownloadQueue::startedAt(std::string_view name) const {
    auto it = inFlight.find(name);
    return it == inFlight.end() ? std::chrono::steady_clock::time_point{} : it->second.started;
}

std::shared_ptr<CancelSignal> DownloadQueue::cancelSignal(std::string_view name) const {
    auto it = inFlight.find(name);
    if (it != inFlight.end())
        return it->second.cancel;
    // A name that does not run gets a signal already closed, so callers need no null check and see
    // it as cancelled.
    auto closed = std::make_shared<CancelSignal>();
    closed->close();
    return closed;
}

std::vector<std::shared_ptr<CancelSignal>> DownloadQueue::cancelSignals() const {
    std::vector<std::shared_ptr<CancelSignal>> out;
    for (const auto& [name, r] : inFlight)
        out.push_back(r.cancel);
    return out;
}

bool DownloadQueue::cancelRequested() const {
    for (const auto& [name, r] : inFlight)
        if (r.cancel->cancelled())
            return true;
    // The last ended signal counts only when nothing runs: if A was cancelled while B goes on
    // undisturbed, the answer is false.
    return inFlight.empty() && lastEnded->cancelled();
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
        // Empty content means unknown and is never taken as changed. A failure kept under "v3 ..."
        // is forgiven once contentNow answers "v4 ...", which drops both its count and its text.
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
    Running& r = inFlight[name];
    r.started = at;
}

void DownloadChannels::listen(const std::function<void(const DownloadProgress&)>& onProgress,
                              const std::function<void(const DownloadResult&)>& onResult) {
    // At full speed a chunk arrives every few dozen microseconds; the window cannot show
    // more than one progress per millisecond, and handling fewer leaves the processor
    // to the transfer. A result is never held back: the next download waits for it.
    constexpr auto progressInterval = std::chrono::milliseconds(1);
    // Set one interval back so that the first progress is handled without delay.
    auto lastProgress = std::chrono::steady_clock::now() - progressInterval;
    for (;;) {
        // Read before the queues are examined, and passed to the waits below, so a message
        // arriving in between ends the wait instead of being slept through.
        uint64_t seen = wakeup->generation();
        // Must be read before the progress queue's size. The other way round, a progress and its
        // result could both arrive between the two reads, and the result would be handled first.
        bool resultWaiting = resultQueue.size() > 0;
        auto now = std::chrono::steady_clock::now();
        // Progress first when a result waits: a download sends all its progress before
        // its result, so no progress is ever handled after the result it belongs to.
        if (progressQueue.size() > 0 && (resultWaiting || now - lastProgress >= progressInterval)) {
            // Of the progress messages waiting only the newest of each download is shown:
            // the others would be replaced before the window could paint them. Each
            // download keeps its own, or a silent one would keep a stale figure.
            std::vector<DownloadProgress> newest;
            while (auto prog = progressQueue.tryReceive()) {
                auto same = std::find_if(newest.begin(), newest.end(),
                                         [&](const DownloadProgress& p) { return p.filename == prog->filename; });
                if (same != newest.end())
                    *same = std::move(*prog);
                else
                    newest.push_back(std::move(*prog));
            }
            lastProgress = now;
            for (const auto& prog : newest)
                onProgress(prog);
            continue;
        }
        if (resultWaiting) {
            if (auto result = resultQueue.tryReceive())
                onResult(*result);
            continue;
        }
        // Reached only when this pass saw no result waiting, so a result already seen is handed
        // over before the loop ends.
        if (progressQueue.isClosed() && resultQueue.isClosed())
            return;
        // Progress held back by the interval needs a timed wait, as no further message may come to
        // wake the loop: if the last was handled 0.4 ms ago, it waits at most another 0.6 ms.
        if (progressQueue.size() > 0)
            wakeup->waitPastFor(seen, lastProgress + progressInterval - now);
        else
            wakeup->waitPast(seen);
    }
}

void DownloadChannels::close() {
    // Both must be closed, since listen returns only when neither is open.
    progressQueue.close();
    resultQueue.close();
}

} // namespace brantock
