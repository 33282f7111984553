#pragma once

// The download queue: names waiting their turn, the one download that runs, failure
// counts, the running download's cancel signal, and the two channels from the
// download task with the listener that drains them.

#include "core/support/channel.h"
#include "core/download/downloader.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace brantock {

struct PatchRegister;

// What identifies the content the register gives for `name` (an entry or a bundle):
// its version, size and checksums, and those of its members. Empty for no entry.
std::string entryContent(const PatchRegister& document, const std::string& name);

// The queue's bookkeeping: names waiting their turn, the downloads that run (several
// at once), failure counts. It has no lock of its own: the controller holds its state
// lock around every call.
class DownloadQueue {
public:
    // Whether `name` waits or runs.
    bool contains(std::string_view name) const;
    bool isQueued(std::string_view name) const;
    // Appends `name`; false when it waits or runs already.
    bool push(const std::string& name);
    // Takes the first waiting name that `canStart` accepts (looking at most `lookAhead`
    // names deep) and marks it running with a fresh cancel signal; nullopt when none.
    std::optional<std::string> startNext(std::chrono::steady_clock::time_point now,
                                         const std::function<bool(const std::string&)>& canStart = {},
                                         size_t lookAhead = 1);
    // The register version the download of `name` was started for, and what identifies
    // the content the register gave for it then (see entryContent).
    void setStartedFor(const std::string& name, std::string version, std::string content = "");
    std::string startedFor(const std::string& name) const;
    // The download of `name` ended: it no longer runs, and its failures are counted (a
    // success forgets them).
    void finish(const std::string& name, bool success);
    // The download of `name` was stopped by the player: not a failure. It waits at the
    // head of the queue for its turn again.
    void requeueAtFront(const std::string& name);

    bool running() const { return !inFlight.empty(); }
    bool isRunning(std::string_view name) const { return inFlight.find(name) != inFlight.end(); }
    size_t runningCount() const { return inFlight.size(); }
    bool idle() const { return inFlight.empty() && names.empty(); }
    // The names of the running downloads, in name order; empty when none runs.
    std::vector<std::string> runningNames() const;
    std::chrono::steady_clock::time_point startedAt(std::string_view name) const;
    const std::deque<std::string>& waiting() const { return names; }

    int64_t failures(std::string_view name) const;
    const std::map<std::string, int64_t, std::less<>>& allFailures() const { return failureCounts; }
    // A player's request restores the automatic attempts.
    void forgiveFailures(std::string_view name);
    // Failures count against the content they happened with: a file whose register
    // content changed since (a fixed version, other checksums) gets its automatic
    // attempts back. `contentNow` answers the current content of a name. Whether any was.
    bool forgiveChangedContent(const std::function<std::string(const std::string&)>& contentNow);

    // The cancel signal of the running download `name` (a closed one when none runs).
    std::shared_ptr<CancelSignal> cancelSignal(std::string_view name) const;
    // Every running download's cancel signal.
    std::vector<std::shared_ptr<CancelSignal>> cancelSignals() const;
    // Whether the last download to end or a running one was told to stop.
    bool cancelRequested() const;

    // Tests only: marks `name` running from `at` without a transfer.
    void markRunningForTesting(const std::string& name, std::chrono::steady_clock::time_point at);

private:
    struct Running {
        std::string version;
        std::string content;
        std::chrono::steady_clock::time_point started{};
        std::shared_ptr<CancelSignal> cancel = std::make_shared<CancelSignal>();
    };
    std::deque<std::string> names;
    std::unordered_set<std::string> queuedNames; // the same names, for a look-up that does not grow with them
    std::map<std::string, Running, std::less<>> inFlight;
    std::map<std::string, int64_t, std::less<>> failureCounts;
    std::map<std::string, std::string, std::less<>> failedContent; // of the last failure; empty: unknown
    std::shared_ptr<CancelSignal> lastEnded = std::make_shared<CancelSignal>();
};

// The progress (64) and result (4) queues between a download task and the controller.
// Safe from any thread.
class DownloadChannels {
public:
    ProgressQueue& progress() { return progressQueue; }
    ResultQueue& results() { return resultQueue; }

    // Hands progress and results to the callbacks, one at a time, until both queues are
    // closed. Progress comes first, and of the progress waiting only the newest.
    void listen(const std::function<void(const DownloadProgress&)>& onProgress,
                const std::function<void(const DownloadResult&)>& onResult);
    // Wakes the listener and any download blocked on a full queue; later sends fail.
    void close();

private:
    std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
    ProgressQueue progressQueue{64, wakeup};
    ResultQueue resultQueue{4, wakeup};
};

} // namespace brantock
