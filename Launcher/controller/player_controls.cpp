// The controls a player reaches for besides the list: pause and resume, the speed
// limit, and "Verify game files".

#include "controller/launcher_controller.h"

#include "controller/row_builder.h"
#include "core/support/logger.h"
#include "core/net/pacing.h"
#include "core/support/text.h"

#include <cmath>

namespace brantock {

void LauncherController::showProgressButton() {
    if (!view.setProgressButton)
        return;
    std::string text;
    {
        std::lock_guard lock(mu);
        if (verifyRun.running())
            text = "Cancel";
        else if (pausedFlag)
            text = "Resume";
        else if (queue.running())
            text = "Pause";
    }
    view.setProgressButton(text);
}

void LauncherController::pauseDownload() {
    std::shared_ptr<CancelSignal> cancel;
    {
        std::lock_guard lock(mu);
        if (pausedFlag || !queue.running())
            return;
        pausedFlag = true;
        cancel = queue.cancelSignal();
    }
    cancel->close();
    showProgressButton();
}

void LauncherController::resumeDownloads() {
    {
        std::lock_guard lock(mu);
        if (!pausedFlag)
            return;
        pausedFlag = false;
    }
    logInfo("Resuming downloads");
    showProgressButton();
    processQueue();
    {
        std::lock_guard lock(mu);
        if (queue.running())
            return;
    }
    view.setProgressVisible(false);
}

bool LauncherController::paused() const {
    std::lock_guard lock(mu);
    return pausedFlag;
}

void LauncherController::progressButtonPressed() {
    bool isVerifying, isPaused;
    {
        std::lock_guard lock(mu);
        isVerifying = verifyRun.running();
        isPaused = pausedFlag;
    }
    if (isVerifying)
        cancelVerify();
    else if (isPaused)
        resumeDownloads();
    else
        pauseDownload();
}

void LauncherController::setSpeedLimit(double megabytesPerSecond) {
    megabytesPerSecond = clampSpeedLimit(megabytesPerSecond);
    setDownloadSpeedLimit(static_cast<int64_t>(megabytesPerSecond * 1048576));
    LauncherSettings copy;
    {
        std::lock_guard lock(mu);
        settings.speedLimitMBps = megabytesPerSecond;
        copy = settings;
    }
    logInfo(megabytesPerSecond > 0 ? strf("Download speed limit: %.1f MB/s", megabytesPerSecond)
                                   : std::string("Download speed limit: none"));
    if (Status saved = saveSettings(copy); !saved)
        logWarning("Failed to save settings: " + saved.error());
}

double LauncherController::speedLimit() const {
    std::lock_guard lock(mu);
    return settings.speedLimitMBps;
}

bool LauncherController::verifying() const {
    return verifyRun.running();
}

void LauncherController::cancelVerify() {
    verifyRun.cancel();
}

void LauncherController::verifyGameFiles() {
    if (shuttingDown || !verifyRun.begin())
        return;
    view.setProgress(0);
    view.setProgressVisible(true);
    view.setStatus("Verifying game files...");
    showProgressButton();
    tasks.spawn([this] { runVerify(); });
}

void LauncherController::runVerify() {
    std::optional<std::vector<std::string>> toRepair = verifyRun.run();
    if (!toRepair)
        return;
    bool running;
    {
        std::lock_guard lock(mu);
        running = queue.running() || pausedFlag;
        for (const auto& name : *toRepair) {
            if (queue.contains(name))
                continue;
            rowStore->setState(name, PatchState::Missing);
            queue.forgiveFailures(name);
        }
    }
    for (const auto& name : *toRepair)
        logInfo("To repair: " + name);
    if (!toRepair->empty())
        view.refreshList();
    updateLaunchButton();
    if (!running)
        view.setProgressVisible(false);
    showProgressButton();
    queueDownloads(*toRepair);
}

} // namespace brantock
