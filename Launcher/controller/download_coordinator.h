#pragma once

// The download queue at work: automatic queuing in batches, the worker that runs the
// transfers, the listener that turns progress and results into rows and status texts,
// pause and resume, and the throttled version-record write.
//
// Its state shares the controller's state lock (`stateMu`): a patch's row state and
// its place in the queue always change together. Methods that end in `Held` expect the
// caller to hold that lock; every other method takes it itself and never holds it
// across a call into the window, a disk sync or a network wait.

#include "controller/download_queue.h"
#include "controller/overall_progress.h"
#include "controller/row_store.h"
#include "controller/timing.h"
#include "controller/window_view.h"
#include "core/support/tasks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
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
    };

    DownloadCoordinator(LauncherEngine& engine, const WindowView& view, const Timing& timing, RowStore& rows,
                        std::mutex& stateMu, TaskGroup& tasks, const std::atomic<bool>& shuttingDown, Hooks hooks);

    // The two threads' bodies: the worker runs one transfer at a time, the listener
    // hands its progress and results to the handlers. Both return after stop().
    void runWorker();
    void runListener();
    // Shutdown: ends the running transfer (its bytes kept), wakes both threads and
    // makes later sends fail.
    void stop();

    // Keeps the newest list of files to fetch (or adds to it) and queues it once,
    // after the delay.
    void scheduleAuto(std::vector<std::string> files, bool add = false);
    // Appends the names that are not queued yet; one log line each, no rebuild.
    void queueFiles(const std::vector<std::string>& files);
    // Starts the next waiting download unless one runs, the queue is paused or the
    // launcher is closing.
    void processQueue();

    bool running() const;
    // The running download's name; empty when none runs.
    std::string current() const;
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

    // Tests only.
    void markDownloadingForTesting(const std::string& filename, std::chrono::steady_clock::time_point at);
    void receive(const DownloadProgress& progress) { handleProgress(progress); }
    void receive(const DownloadResult& result) { handleResult(result); }

private:
    struct Job {
        std::string filename;
        std::shared_ptr<CancelSignal> cancel;
    };

    void autoDownload();
    void showOverallProgress();
    void handleProgress(const DownloadProgress& progress);
    void handleResult(const DownloadResult& result);
    // The version a finished download counts as (nullopt for a failure), written to the
    // version record for an installed file and beside a staged one.
    std::optional<std::string> recordDownloaded(const DownloadResult& result, const std::optional<std::string>& now);
    // A download the pause stopped goes back to the head of the queue, and the status says
    // so. Whether `result` was that.
    bool holdPaused(const DownloadResult& result);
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
    std::optional<Job> nextJob; // handed to the download worker
    std::condition_variable jobReady;
    std::vector<std::string> autoFetch; // the newest files to fetch, queued after the delay
    size_t autoNext = 0;                // how far autoFetch has been queued
    bool autoScheduled = false;
    // None yet: the first result is written at once, however long ago the clock began.
    std::optional<std::chrono::steady_clock::time_point> lastVersionSave;
    bool versionSaveScheduled = false;
    bool registerChangedWhileBusy = false; // a rebuild is owed once the download has finished
    bool pausedFlag = false;
    DownloadProgress lastProgress; // of the running download
    bool downloadedSinceIdle = false; // a file came in since the queue was last idle
    OverallProgress overall;

    DownloadChannels channels;
};

} // namespace brantock
