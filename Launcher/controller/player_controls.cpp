// The controls a player reaches for besides the list: pause and resume, the speed
// limit, "Verify game files", and starting the game when the updates finish.

#include "controller/launcher_controller.h"

#include "controller/row_builder.h"
#include "core/game/game_process.h"
#include "core/download/download_context.h"
#include "core/launcher/launcher_engine.h"
#include "core/support/logger.h"
#include "core/support/text.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace brantock {

void LauncherController::pauseDownload() {
    coordinator.pause();
}

void LauncherController::resumeDownloads() {
    coordinator.resume();
}

bool LauncherController::paused() const {
    return coordinator.paused();
}

void LauncherController::progressButtonPressed() {
    if (verifyRun.running())
        cancelVerify();
    else if (coordinator.paused())
        resumeDownloads();
    else
        pauseDownload();
}

bool LauncherController::changeSettings(const std::function<bool(LauncherSettings&)>& change) {
    LauncherSettings copy;
    {
        std::lock_guard lock(mu);
        if (!change(settings))
            return false;
        copy = settings;
    }
    if (Status saved = saveSettings(engine.folder().path(), copy); !saved)
        logWarning("Failed to save settings: " + saved.error());
    return true;
}

void LauncherController::setSpeedLimit(double megabytesPerSecond) {
    megabytesPerSecond = clampSpeedLimit(megabytesPerSecond);
    engine.downloads().speedLimit.set(static_cast<int64_t>(megabytesPerSecond * 1048576));
    logInfo(megabytesPerSecond > 0 ? strf("Download speed limit: %.1f MB/s", megabytesPerSecond)
                                   : std::string("Download speed limit: none"));
    changeSettings([&](LauncherSettings& s) {
        s.speedLimitMBps = megabytesPerSecond;
        return true;
    });
}

double LauncherController::speedLimit() const {
    std::lock_guard lock(mu);
    return settings.speedLimitMBps;
}

void LauncherController::setStartGameWhenDone(bool start) {
    logInfo(start ? "Start the game when updates finish: on" : "Start the game when updates finish: off");
    changeSettings([&](LauncherSettings& s) {
        if (start && !s.startGameWhenDone)
            startedWhenDone = false; // ticked anew: one more start
        s.startGameWhenDone = start;
        return true;
    });
}

bool LauncherController::startGameWhenDone() const {
    std::lock_guard lock(mu);
    return settings.startGameWhenDone;
}

void LauncherController::setParallelDownloads(int count) {
    count = std::clamp(count, minParallelDownloads, maxParallelDownloads);
    if (!changeSettings([&](LauncherSettings& s) { return std::exchange(s.parallelDownloads, count) != count; }))
        return;
    coordinator.setParallelDownloads(count);
    logInfo(strf("Downloads at once: %d", count));
}

int LauncherController::parallelDownloads() const {
    return coordinator.parallelDownloads();
}

void LauncherController::setLanguage(const std::string& code) {
    if (!code.empty() && !isLanguageCode(code))
        return;
    if (changeSettings([&](LauncherSettings& s) { return std::exchange(s.language, code) != code; }))
        logInfo("Language: " + (code.empty() ? std::string("the system's") : code) + ", from the next start");
}

std::string LauncherController::language() const {
    std::lock_guard lock(mu);
    return settings.language;
}

void LauncherController::queueFinished() {
    {
        std::lock_guard lock(mu);
        // "Ready to play" already means no failure is left and no register is missing;
        // the failures are asked again for a retry that failed after the line was made.
        const bool start = settings.startGameWhenDone && endedReady && !startedWhenDone &&
                           coordinator.failedHeld().empty() && !gameRunning && !launching && !offline;
        if (!start)
            return;
        startedWhenDone = true;
    }
    // The process list is read off the listener: the game watch looks only every few
    // seconds and may not have seen a game the player started meanwhile.
    tasks.spawn([this] { startWhenDone(); });
}

void LauncherController::startWhenDone() {
    if (isWowRunning()) {
        logInfo("Updates finished; the game already runs, so it is not started again");
        std::lock_guard lock(mu);
        startedWhenDone = false; // not used up: the game was not started
        return;
    }
    logInfo("Updates finished: starting the game, as the player asked");
    launchGame();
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
    {
        std::lock_guard lock(mu);
        repair.reset();
        // Asking for a check is a new request: with the box ticked, the game starts
        // once the repairs are in, even if the box started it earlier in this run.
        startedWhenDone = false;
    }
    view.setProgress(0);
    // The line of an earlier queue says nothing about this run.
    view.setOverallProgress("");
    if (view.setProgressText)
        view.setProgressText("");
    view.setProgressVisible(true);
    view.setStatus(view.language.translate("Verify", "Verifying game files..."));
    coordinator.showProgressButton();
    tasks.spawn([this] { runVerify(); });
}

void LauncherController::runVerify() {
    std::optional<VerifyReport> report = verifyRun.run();
    if (!report)
        return;
    const std::vector<std::string>* toRepair = &report->toRepair;
    bool running;
    {
        std::lock_guard lock(mu);
        // Said once the repairs have come in; the verification's own line stays until then.
        if (!toRepair->empty())
            repair = Repair{report->files, report->bytes, {toRepair->begin(), toRepair->end()}};
        DownloadQueue& queue = coordinator.queueHeld();
        running = queue.running() || coordinator.pausedHeld();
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
    coordinator.showProgressButton();
    coordinator.queueFiles(*toRepair);
}

} // namespace brantock
