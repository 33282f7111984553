#pragma once

// The download queue at work: automatic queuing in batches, the workers that run
// several transfers at once (at most one large file among them), the listener that
// turns progress and results into rows and status texts, one at a time, pause and
// resume, and the throttled version-record write.
//
// Its state shares the controller's state lock (`stateMu`): a patch's row state and
// its place in the queue always change together. Methods that end in `Held` expect the
// caller to hold that lock; every other method takes it itself and never holds it
// across a call into the window, a disk sync or a network wait.

#include "controller/download_queue.h"
#include "controller/name_list.h"
#include "controller/overall_progress.h"
#include "controller/row_store.h"
#include "controller/timing.h"
#include "controller/window_view.h"
#include "core/support/settings.h"
#include "core/support/tasks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brantock {

class LauncherEngine;

class DownloadCoordinator {
public:
    // What the coordinator asks of the controller around it.
    struct Hooks {
        std::function<void()> rebuildList;
        std::function<void()> updateLaunchButton;
        std::function<bool()> verifying;
        // The failed files or the free space changed: the alert is shown again.
        std::function<void()> showAlert;
        // The status line once the queue has finished: empty for the usual one.
        std::function<std::string()> finishedStatus;
        // The queue has finished and its status line is shown. May be left empty.
        std::function<void()> finished;
    };

    // What the window's alert says of failed downloads; empty text when none failed.
    struct Alert {
        std::string text;
        std::string action;
    };

    DownloadCoordinator(LauncherEngine& engine, const WindowView& view, const Timing& timing, RowStore& rows,
                        std::mutex& stateMu, TaskGroup& tasks, const std::atomic<bool>& shuttingDown, Hooks hooks);

    // The listener's body: hands the transfers' progress and results to the handlers,
    // one at a time, until stop(). The workers are started as the queue needs them.
    void runListener();
    // Shutdown: ends the running transfer (its bytes kept), wakes both threads and
    // makes later sends fail.
    void stop();

    // Keeps the newest list of files to fetch (or adds to it) and queues it once,
    // after the delay.
    void scheduleAuto(std::vector<std::string> files, bool add = false);
    // Appends the names that are not queued yet; one log line each, no rebuild.
    void queueFiles(const std::vector<std::string>& files);
    // Starts waiting downloads, in queue order, while fewer than the limit run, unless
    // the queue is paused or the launcher is closing.
    void processQueue();
    // The player's number of downloads at once, brought into its range; a server that
    // asks for fewer gets fewer for a while.
    void setParallelDownloads(int count);
    int parallelDownloads() const;

    // Queues every failed file again, its failures forgiven (the player asked). Whether
    // any had failed.
    bool retryFailed();
    // Clears the failures of `names`, makes them missing again and queues them.
    void retry(const std::vector<std::string>& names);
    Alert alert() const;

    bool running() const;
    // The running downloads' names.
    std::vector<std::string> runningNames() const;
    void cancel();
    // Pause ends the running transfer (its bytes are kept for the next attempt) and holds
    // the queue; resume lets it go on. A paused download is no failure.
    void pause();
    void resume();
    bool paused() const;
    // The progress frame's button: "Cancel" while verifying, else "Resume" or "Pause".
    void showProgressButton();

    // A newer register changed files while a download ran: the list is rebuilt once it
    // has finished. Whether a download runs (nothing is owed otherwise).
    bool owedRebuildIfRunningHeld();
    // The queue, for the controller's decisions that need it and a row state at once.
    DownloadQueue& queueHeld() { return queue; }
    const DownloadQueue& queueHeld() const { return queue; }
    bool pausedHeld() const { return pausedFlag; }
    // The files whose last download failed, with why.
    const std::map<std::string, std::string, std::less<>>& failedHeld() const { return failed; }
    // Forgets the failures of files the register no longer lists. Whether any was.
    bool forgetUnlistedFailuresHeld(const std::map<std::string, std::string>& listed);

    // Tests only.
    void markDownloadingForTesting(const std::string& filename, std::chrono::steady_clock::time_point at);
    void receive(const DownloadProgress& progress) { handleProgress(progress); }
    void receive(const DownloadResult& result) { handleResult(result); }

private:
    struct Job {
        std::string filename;
        std::shared_ptr<CancelSignal> cancel;
    };
    // What the status line needs of a running download.
    struct InFlight {
        int64_t bytes = 0; // by the register
        bool large = false;
        DownloadProgress progress;
        std::chrono::steady_clock::time_point since{}; // when this request's bytes began
        int64_t size() const { return progress.total > 0 ? progress.total : bytes; }
    };

    // One worker: runs the transfers handed to it until shutdown.
    void runWorker();
    // Fewer downloads at once after the server answered 429 or 503.
    void heedBusyServerHeld();
    void autoDownload();
    void showOverallProgress();
    void handleProgress(const DownloadProgress& progress);
    // "Downloading ..." for the largest file in flight, with the speed of all of them.
    void showRunningStatus();
    // A finished download, in its steps: the version it counts as, its effects on the
    // queue and the rows (under the lock), the status line, its row, and what follows.
    void handleResult(const DownloadResult& result);
    struct ResultEffects {
        PatchState state = PatchState::Missing;
        bool failedNow = false;    // failed, and not because the player or the shutdown stopped it
        bool noSpace = false;      // failed for want of disk space
        bool alertChanged = false; // the failures the alert lists changed
        bool watchSpace = false;   // the free-space watch starts now
        bool idle = false;         // nothing runs or waits
        bool owed = false;         // the list is rebuilt now, for a register that moved on
        bool topUp = false;        // the automatic queue takes its next batch
        bool done = false;         // the queue has finished a run that downloaded something
        bool others = false;       // other downloads still run
    };
    std::optional<std::string> takeRecorded(const DownloadResult& result, const std::optional<std::string>& now);
    ResultEffects settleResult(const DownloadResult& result, const std::optional<std::string>& recorded,
                               const std::optional<std::string>& now);
    void showResultStatus(const DownloadResult& result, const ResultEffects& effects);
    void refreshResultRow(const DownloadResult& result, const ResultEffects& effects,
                          const std::optional<std::string>& recorded);
    void followUpResult(const ResultEffects& effects);
    // The version a finished download counts as (nullopt for a failure), written to the
    // version record for an installed file and beside a staged one.
    std::optional<std::string> recordDownloaded(const DownloadResult& result, const std::optional<std::string>& now);
    // A download the pause stopped goes back to the head of the queue, and the status says
    // so. Whether `result` was that.
    bool holdPaused(const DownloadResult& result);
    // While files wait for disk space: asks the free space and queues them again once
    // there is room for what is left to fetch; else asks again after the period.
    void watchFreeSpace();
    // Writes the version record now when the queue is idle or the last write is long
    // enough ago, else once, when the interval has passed.
    void saveVersionsSoon(bool queueIdle);

    LauncherEngine& engine;
    const WindowView& view;
    const Timing& timing;
    RowStore& rows;
    std::mutex& mu;
    TaskGroup& tasks;
    const std::atomic<bool>& shuttingDown;
    const Hooks hooks;

    // Guarded by `mu`.
    DownloadQueue queue;
    std::deque<Job> jobs; // handed to the workers
    std::condition_variable jobReady;
    size_t workers = 0;     // started so far; they live until shutdown
    size_t idleWorkers = 0; // waiting for a job
    int parallelLimit = LauncherSettings{}.parallelDownloads;
    int parallelWanted = LauncherSettings{}.parallelDownloads; // the player's setting
    int64_t busyAnswersSeen = 0;
    std::chrono::steady_clock::time_point lastBusyChange; // the limit last fell or rose
    bool toldBusy = false; // the fall-back to fewer downloads was logged
    bool toldMultiplexing = false; // the more downloads over HTTP/2 were logged
    std::map<std::string, InFlight, std::less<>> inFlight;
    // What each worker recorded for its finished download, until the listener takes the result in.
    std::map<std::string, std::optional<std::string>, std::less<>> recordedFor;
    NameList autoFetch;                 // the newest files to fetch, queued after the delay
    size_t autoNext = 0;                // how far autoFetch has been queued
    bool autoScheduled = false;
    bool autoQueuedBefore = false; // the first list's files were scheduled
    // None yet: the first result is written at once, however long ago the clock began.
    std::optional<std::chrono::steady_clock::time_point> lastVersionSave;
    bool versionSaveScheduled = false;
    bool registerChangedWhileBusy = false; // a rebuild is owed once the download has finished
    bool pausedFlag = false;
    bool downloadedSinceIdle = false; // a file came in since the queue was last idle
    OverallProgress overall;
    std::map<std::string, std::string, std::less<>> failed; // why each file's last download failed
    bool watchingSpace = false;                             // the free-space poll is scheduled
    std::optional<uint64_t> lastFree;                       // what it found last

    DownloadChannels channels;
};

} // namespace brantock
