// The controls a player reaches for besides the list: pause and resume, the speed
// limit, and "Verify game files".

#include "controller/launcher_controller.h"

#include "controller/row_builder.h"
#include "core/game/game_process.h"
#include "core/launcher/launcher_engine.h"
#include "core/support/logger.h"
#include "core/net/pacing.h"
#include "core/register/patch_register.h"
#include "core/support/text.h"
#include "core/files/verify.h"

#include <chrono>
#include <cmath>

namespace brantock {

void LauncherController::showProgressButton() {
    if (!view.setProgressButton)
        return;
    std::string text;
    {
        std::lock_guard lock(mu);
        if (verifyCancel)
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
        isVerifying = verifyCancel != nullptr;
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
    std::lock_guard lock(mu);
    return verifyCancel != nullptr;
}

void LauncherController::cancelVerify() {
    std::lock_guard lock(mu);
    if (verifyCancel)
        verifyCancel->store(true);
}

void LauncherController::verifyGameFiles() {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(mu);
        if (verifyCancel || shuttingDown)
            return;
        verifyCancel = cancel;
    }
    view.setProgress(0);
    view.setProgressVisible(true);
    view.setStatus("Verifying game files...");
    showProgressButton();
    tasks.spawn([this, cancel] { runVerify(cancel); });
}

void LauncherController::runVerify(std::shared_ptr<std::atomic<bool>> cancel) {
    const PatchRegisterClient& pr = engine.patchRegister();
    std::vector<std::string> entries;
    for (const auto& [name, version] : pr.allFiles())
        entries.push_back(name);
    const auto began = std::chrono::steady_clock::now();
    auto progress = [&](const VerifyProgress& p) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        double speed = seconds > 0 ? double(p.bytesDone) / 1048576 / seconds : 0;
        view.setProgress(p.filesTotal ? double(p.filesDone) / double(p.filesTotal) : 1);
        view.setStatus(strf("Verifying %zu/%zu files \u2014 %.0f MB/s", p.filesDone, p.filesTotal, speed));
    };
    VerifyReport report = verifyInstalledFiles(
        pr, entries, progress, [&] { return cancel->load() || shuttingDown.load(); }, isWowRunning());
    {
        std::lock_guard lock(mu);
        verifyCancel.reset();
    }
    if (shuttingDown)
        return;
    if (!report.skipped.empty())
        logInfo("Not verified, the game holds them open: " + listText(report.skipped));
    if (report.cancelled) {
        logInfo("Verification cancelled");
        view.setStatus("Verification cancelled");
    } else {
        std::string line = strf("Verified %zu files (%.2f GB) in %.1f s: %zu to repair", report.files,
                                double(report.bytes) / (1024.0 * 1024 * 1024), report.seconds, report.toRepair.size());
        logInfo(line);
        view.setStatus(line);
    }
    bool running;
    {
        std::lock_guard lock(mu);
        running = queue.running() || pausedFlag;
        for (const auto& name : report.toRepair) {
            if (queue.contains(name))
                continue;
            setState(name, PatchState::Missing);
            queue.forgiveFailures(name);
        }
    }
    for (const auto& name : report.toRepair) {
        logInfo("To repair: " + name);
        rowStore->updateRow(name, [](PatchRow& row) { row.state = PatchState::Missing; });
    }
    if (!report.toRepair.empty())
        view.refreshList();
    updateLaunchButton();
    if (!running)
        view.setProgressVisible(false);
    showProgressButton();
    queueDownloads(report.toRepair);
}

} // namespace brantock
