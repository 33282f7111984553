#pragma once

// The window's controller. It decides every patch's state, runs the download queue
// and the background monitors, and changes the window only through a WindowView, so
// it needs no Qt and is tested without a display; the Qt window fills the view with
// functions that hand each change to the GUI thread.

#include "core/channel.h"
#include "core/downloader.h"
#include "core/staging.h"
#include "core/tasks.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brantock {

class LauncherEngine;
class RowStore;

// How the controller changes the window. Every function may be called from any
// thread, at any rate: the Qt side applies only the newest value of each per turn
// of its event loop.
struct WindowView {
    std::function<void(const std::string&)> setStatus;
    std::function<void(const std::string& text, bool online)> setConnection;
    std::function<void(const std::string&)> setBuildText;
    std::function<void(const std::string&)> setPatchCount;
    std::function<void(const std::string&)> setDescription;
    std::function<void(double)> setProgress;
    std::function<void(bool)> setProgressVisible;
    std::function<void(bool)> setLaunchEnabled;
    std::function<void()> refreshList;
    std::function<void(const std::string&)> showError;
};

// Delays of the background work.
struct Timing {
    std::chrono::milliseconds refreshDelay{200};
    std::chrono::milliseconds installDelay{500};
    std::chrono::milliseconds wowCheckPeriod{10000};
    std::chrono::milliseconds patchCheckPeriod{20000};
    std::chrono::milliseconds autoDownloadDelay{500};
    std::chrono::milliseconds nextDownloadDelay{300};
};

// What the launcher last decided about every register file, the download queue and
// the channels to the download engine. Every field but the two queues is guarded by mu.
struct AppState {
    std::mutex mu;
    std::map<std::string, std::string> patchStates; // file name to state word
    std::deque<std::string> downloadQueue;
    std::string currentDL;
    bool isUpdating = false;
    std::chrono::steady_clock::time_point dlStartTime{};
    std::map<std::string, std::string> lastKnownPatch;
    int64_t patchCheckCnt = 0;
    std::map<std::string, int64_t> dlFailures;
    std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
    ProgressQueue progressCh{64, wakeup};
    ResultQueue resultCh{4, wakeup};
    std::shared_ptr<CancelSignal> cancelCh = std::make_shared<CancelSignal>();
    std::thread downloadTask; // the running or last download, joined before the next
};

// A change of the register found by the periodic check.
struct PatchChange {
    std::string filename;
    std::string oldVersion;
    std::string newVersion;
};

class MainUI {
public:
    MainUI(LauncherEngine& engine, WindowView view, Timing timing = {});
    ~MainUI();
    MainUI(const MainUI&) = delete;
    MainUI& operator=(const MainUI&) = delete;

    // Patch states and the list.
    void populateTable();
    std::string determineState(const std::string& filename, bool needsUpdate);
    bool isQueuedOrDownloading(const std::string& filename);
    void onTableSelect(int rowIdx);
    void updateLaunchButton();

    // The download queue.
    void autoDownload(const std::vector<std::string>& files);
    void queueDownload(const std::string& filename);
    void processQueue();
    void downloadListener();
    void handleProgress(const DownloadProgress& prog);
    void handleResult(const DownloadResult& result);

    // Background monitors and the launch.
    void startApp();
    void refreshServerStatus();
    void checkAndInstallPending();
    void periodicWowCheck();
    void periodicPatchCheck();
    void notifyPatchChanges(const std::vector<std::string>& newPatches, const std::vector<PatchChange>& updatedPatches);
    void updateVersionsForInstalled(const std::vector<std::string>& pending, const std::vector<std::string>& failed);
    void onLaunchGame();

    // The close guard: whether a download runs, and cancelling it on confirmation.
    bool downloadRunning();
    void cancelDownload();

    // Stops timers, monitors and the running download and joins them. Called once
    // when the window has closed.
    void shutdown();

    LauncherEngine& engine;
    std::shared_ptr<RowStore> tableData;
    AppState state;
    const WindowView view;

private:
    void startDownload(const std::string& filename, const std::shared_ptr<CancelSignal>& cancel);
    std::string decideState(const std::string& filename, bool needsUpdate, const std::vector<std::string>& pending);
    // An installation pass that leaves the file in transfer alone.
    InstallResult installPending();

    Timing timing;
    TaskGroup tasks;
    std::once_flag selfUpdateOnce;
    std::atomic<bool> refreshedOnce{false};
    std::atomic<bool> shuttingDown{false};
};

} // namespace brantock
