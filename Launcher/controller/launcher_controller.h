#pragma once

// The window's controller: it decides every patch's state, runs the download queue
// and the background monitors, and changes the window only through a WindowView, so
// it needs no Qt and is tested without a display. The Qt window fills the view with
// functions that hand each change to the GUI thread.
//
// Its pieces: reconciliation (the folder and the version record against the
// register), row_builder (rows, states and files to fetch), row_store (the rows and
// the one home of every patch's state), download_queue (the queue and the channels
// from the download task), register_watch (what a newer register changed),
// staged_installer (installing staged files and saying so), verify_run ("Verify game
// files"), and the monitors (monitors.cpp).
//
// Threads, and what runs on each:
//
//   GUI thread       start, shutdown (once the window has closed), selectRow, activateRow, launchGame
//                    and the answer to its question, downloadRunning, cancelDownload,
//                    pauseDownload, resumeDownloads, paused, progressButtonPressed,
//                    verifyGameFiles, cancelVerify, verifying, setSpeedLimit, speedLimit,
//                    setStartGameWhenDone, startGameWhenDone, setParallelDownloads,
//                    parallelDownloads, setLanguage, language
//   any thread       shutdown when the system asks the launcher to close; rows()
//   download listener  DownloadCoordinator's handleProgress, handleResult, and from it
//                    rebuildList, scheduleAuto, autoDownload, processQueue, saveVersionsSoon,
//                    finishedStatus, queueFinished
//   download workers DownloadCoordinator::runWorker, started as the queue needs them (at
//                    most 16, living until shutdown): each runs one transfer at a time
//                    (performDownload); several run at once
//   timer thread     only waits: each timer that falls due runs on a task thread of its own
//   timer tasks      refreshServerStatus and showNews, installPendingAtStart, checkGameClosed (every
//                    wowCheckPeriod), checkRegister (every patchCheckPeriod), autoDownload,
//                    the delayed version-record write
//   spawned tasks    queueDownload (from selectRow), startGame, runVerify, startWhenDone
//   verify pool      runVerify's progress and cancel callbacks, from the hashing threads
//
// Every method takes `mu` itself for the state it reads or writes; none holds it across
// a call into the window, a disk sync or a network wait.

#include "controller/download_coordinator.h"
#include "controller/register_watch.h"
#include "controller/row_store.h"
#include "controller/staged_installer.h"
#include "controller/verify_run.h"
#include "controller/window_view.h"
#include "core/files/checksum.h"
#include "core/register/patch_state.h"
#include "core/support/settings.h"
#include "core/files/staging.h"
#include "core/support/tasks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brantock {

class LauncherEngine;

class LauncherController {
public:
    LauncherController(LauncherEngine& engine, WindowView view, Timing timing = {});
    ~LauncherController();
    LauncherController(const LauncherController&) = delete;
    LauncherController& operator=(const LauncherController&) = delete;

    // Starts the download listener, the server refresh, the start-up install, the
    // game watch and the register watch.
    void start();
    // Stops timers, monitors and the running download (its bytes kept) and joins them,
    // and saves the version record. Called once the window has closed, or from any
    // thread when the system asks the launcher to close; later calls wait for the
    // first to end and do nothing.
    void shutdown();

    // The rows the patch list shows.
    const std::shared_ptr<RowStore>& rows() const { return rowStore; }

    // The window's controls.
    // Shows the row's description and, for a missing file, queues it (restoring its
    // automatic attempts). The queuing runs on a background task.
    void selectRow(int64_t index);
    // Enter (or a double click) on a row: what a selection does, and for a file that is
    // installed and current, the description says so.
    void activateRow(int64_t index);
    // Writes the realm list and starts the game, with status texts and an error dialog.
    // Runs in the background, so the window shows "Launching game..." meanwhile. While
    // the list shows the recorded versions because no register could be fetched, the
    // player is asked first. One game per folder: nothing starts while it runs.
    void launchGame();
    // The alert's button: fetches the register again when it is the register's alert,
    // else queues every failed download again. The work runs on a background task.
    void alertActionPressed();
    // The close guard: whether a download runs, and cancelling it on confirmation.
    bool downloadRunning() const;
    void cancelDownload();
    // Pause ends the running transfer (its bytes are kept for the next attempt) and holds
    // the queue; resume lets it go on. A paused download is no failure.
    void pauseDownload();
    void resumeDownloads();
    bool paused() const;
    // The progress frame's button: pauses, resumes or cancels the verification.
    void progressButtonPressed();
    // "Verify game files": hashes every installed file of the list in the background,
    // then marks what differs or is missing and queues it. Cancellable.
    void verifyGameFiles();
    void cancelVerify();
    bool verifying() const;
    // The download speed limit in MB/s (0: none): applied to the running transfer at
    // once and saved with the settings.
    void setSpeedLimit(double megabytesPerSecond);
    double speedLimit() const;
    // "Start the game when updates finish", saved with the settings: when the queue has
    // finished with every file installed ("Ready to play"), the game starts as the launch
    // button would start it. Not after a failure, not while the game runs or starts, and
    // once per run of the launcher; ticking the box again allows one more start.
    void setStartGameWhenDone(bool start);
    bool startGameWhenDone() const;
    // How many files download at once (1 to 16), saved with the settings and used at once.
    void setParallelDownloads(int count);
    int parallelDownloads() const;
    // The window's language as a code ("de"), empty for the system's; saved with the
    // settings and used from the next start of the launcher.
    void setLanguage(const std::string& code);
    std::string language() const;

    // The steps of the background work; its timers call them, and tests may.
    // Reconciles the folder, rebuilds every row and schedules the missing files.
    void rebuildList();
    void queueDownload(const std::string& filename);
    // Fetches the register, shows the server, runs the self-update once, rebuilds.
    void refreshServerStatus();
    // Installs what an earlier run left staged, when the game is not running.
    void installPendingAtStart();
    // Follows whether the game runs, and installs staged files once it has closed.
    void checkGameClosed();
    // Fetches the register and reports new and changed patches.
    void checkRegister();

    // Tests only: the controller's state, read under its lock.
    struct Snapshot {
        std::map<std::string, PatchState> states;
        std::vector<std::string> waiting;
        std::string running;               // the first of inFlight; empty when none runs
        std::vector<std::string> inFlight; // every download that runs, in name order
        std::map<std::string, int64_t, std::less<>> failures;
        int64_t registerChecks = 0;
        bool cancelRequested = false; // a running download's (or the last one's) cancel signal is closed
        int64_t rebuilds = 0;         // full rebuilds of the list so far
        bool paused = false;
        bool verifying = false;
        bool offline = false; // the list shows the recorded versions, no register
        bool gameRunning = false;
        std::map<std::string, std::string> failed; // why each failed download failed
    };
    Snapshot snapshotForTesting() const;
    // Tests only: marks `filename` as the running download, started at `at`, without a transfer.
    void markDownloadingForTesting(const std::string& filename, std::chrono::steady_clock::time_point at);
    // Tests only: handles a message as the download listener would.
    void receiveForTesting(const DownloadProgress& progress);
    void receiveForTesting(const DownloadResult& result);

private:
    void updateLaunchButton();
    // After an install pass put staged files in place: refreshes, or while downloads
    // run owes the rebuild to the end of the last one, as a register change does.
    void refreshAfterInstall();
    // The register's problem when there is one, else the downloads' failures; or none.
    void showAlert();
    // The status line once the queue has finished: the repairs' result, "Ready to play",
    // or the staged updates' wait; empty to keep the line as it is.
    std::string finishedStatus();
    // The queue has finished and its line is shown: starts the game when the player asked
    // for that and the line was "Ready to play".
    void queueFinished();
    // Applies `change` to the settings under the lock and saves them; nothing is saved
    // when `change` says nothing changed. Whether it changed them.
    bool changeSettings(const std::function<bool(LauncherSettings&)>& change);
    void startWhenDone();
    // No register could be fetched yet: lists the recorded versions and lets the
    // installed game start.
    void showRecordedGame();
    // The alert and the status line for the register fetch that just failed: why no
    // register came in (unreachable, or refused and why).
    void reportRegisterProblem();
    // A register came in: the register's alert and line go.
    void clearRegisterProblem();
    void answerOfflineLaunch(bool yes);
    void startGame();
    // The verification the button started, and the repair of what it found.
    void runVerify();
    void notifyPatchChanges(const RegisterChanges& changes);
    // Hands the register's news to the window when they differ from those it shows.
    void showNews();

    LauncherEngine& engine;
    const WindowView view;
    const Timing timing;
    // The one home of every patch's state.
    const std::shared_ptr<RowStore> rowStore = std::make_shared<RowStore>();

    // The outermost lock; guards the fields up to `tasks`, and the coordinator's state.
    mutable std::mutex mu;
    std::set<std::string> removedByCleanup; // files the retired extension's clean-up deleted
    int64_t rebuilds = 0;
    LauncherSettings settings;
    bool offline = false;            // the list shows the recorded versions: no register yet
    bool offlineGamePresent = false; // and the game's executable was found
    bool askingToLaunch = false;     // the question before an offline launch is open
    bool gameRunning = false;        // the game of this folder runs, as the game watch last saw
    bool launching = false;          // a start of the game is under way
    bool endedReady = false;         // the queue's last end was "Ready to play"
    bool startedWhenDone = false;    // the box has started the game in this run
    std::string registerAlert;       // why no register is in use; empty when one is
    std::string registerLine;        // the status line that says so; empty when none was shown
    bool emptyListExplained = false; // the description says why the list is empty
    // What the verification found, until its repairs have come in.
    struct Repair {
        size_t files = 0;
        int64_t bytes = 0;
        std::set<std::string> names;
    };
    std::optional<Repair> repair;

    HashCache hashes;
    TaskGroup tasks;
    std::once_flag selfUpdateOnce;
    std::atomic<bool> refreshedOnce{false};
    std::atomic<bool> shuttingDown{false};
    // The roles with state of their own; their locks are inner to `mu`.
    DownloadCoordinator coordinator;
    RegisterWatch watch;
    StagedInstaller installer;
    VerifyRun verifyRun;
    std::mutex shutdownMu; // held for the whole of shutdown()
    // Held while the news are compared and handed on, so that two fetches at once hand
    // them on in order; the window's setNews only posts, and never calls back.
    std::mutex newsMu;
    std::optional<std::vector<NewsItem>> shownNews; // what the window was given last
};

} // namespace brantock
