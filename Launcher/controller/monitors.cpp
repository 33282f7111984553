// The background monitors (server refresh, staged installs, register watch) and the launch.

#include "controller/launcher_controller.h"

#include "controller/reconciliation.h"
#include "core/download/downloader.h"
#include "core/game/game_process.h"
#include "core/launcher/launcher_engine.h"
#include "core/support/logger.h"
#include "core/register/patch_register.h"
#include "core/launcher/selfupdate.h"
#include "core/support/text.h"
#include "core/files/version_manager.h"

namespace brantock {

void LauncherController::refreshServerStatus() {
    if (!engine.fetchRegister()) {
        view.setConnection(view.language.translate("Monitors", "Offline"), false);
        // A register fetched earlier stays in use; without one, the game installed
        // before can still be played.
        if (!engine.patchRegister().fetched())
            showRecordedGame();
        else
            reportRegisterProblem();
        return;
    }
    refreshedOnce = true;
    view.setConnection(view.language.translate("Monitors", "Online"), true);
    clearRegisterProblem();
    showNews();
    const PatchRegisterClient& pr = engine.patchRegister();
    if (int64_t build = pr.buildNumber(); build > 0)
        view.setBuildText(fillText(view.language.translate("Monitors", "Build #%1"), {std::to_string(build)}));
    std::call_once(selfUpdateOnce, [&] {
        // The whole register: the new build comes from the base URL or its mirrors.
        selfUpdate(
            engine.folder(), *pr.document(), engine.downloads(),
            [this](const std::string& text) { view.setStatus(text); }, pr.signaturesChecked(), view.language);
    });
    view.setPatchCount(fillText(view.language.translate("Monitors", "%1 patches"), {std::to_string(pr.allFiles().size())}));
    if (!downloadRunning())
        rebuildList();
}

void LauncherController::installPendingAtStart() {
    std::vector<std::string> exclude;
    {
        std::lock_guard lock(mu);
        exclude = coordinator.queueHeld().runningNames();
    }
    PatchRegisterClient& pr = engine.patchRegister();
    bool fetchedHere = !pr.fetched() && pr.fetch();
    if (pr.fetched() && exclude.empty())
        discardStaleStaged(pr);
    // The transfer running now, if any, is left alone.
    if (pr.fetched())
        discardStalePartials(pr, engine.downloads());
    std::vector<std::string> pending = getPendingPatches(engine.patchRegister(), exclude);
    bool refreshed = false;
    if (!pending.empty() && !isWowRunning()) {
        logInfo(strf("Startup: installing %zu pending patches...", pending.size()));
        // A pass that installed nothing says nothing of its own: its line must not stay.
        if (!installer.installAndReport(pending))
            view.setStatus(view.language.translate("Monitors", "Ready"));
        refreshAfterInstall();
        refreshed = true;
    } else if (!pending.empty() && isWowRunning()) {
        view.setStatus(fillText(view.language.translate("Monitors", "%1 patches waiting for WoW to close"),
                                {std::to_string(pending.size())}));
    }
    // The refresh at start failed where this fetch succeeded: the list follows the
    // register now rather than at the register watch's next tick.
    bool showingRecorded;
    {
        std::lock_guard lock(mu);
        showingRecorded = offline;
    }
    if (fetchedHere && !refreshed && showingRecorded && !downloadRunning())
        refreshServerStatus();
}

void LauncherController::checkGameClosed() {
    std::vector<std::string> exclude;
    {
        std::lock_guard lock(mu);
        exclude = coordinator.queueHeld().runningNames();
    }
    std::vector<std::string> pending = getPendingPatches(engine.patchRegister(), exclude);
    bool running = isWowRunning();
    bool changed;
    {
        std::lock_guard lock(mu);
        // A start under way decides for itself once the game is up.
        changed = !launching && gameRunning != running;
        if (!launching)
            gameRunning = running;
    }
    if (changed)
        updateLaunchButton();
    if (pending.empty() || running)
        return;
    logInfo(strf("WoW closed - installing %zu pending patches...", pending.size()));
    if (installer.installAndReport(pending))
        refreshAfterInstall();
}

void LauncherController::refreshAfterInstall() {
    bool running;
    {
        std::lock_guard lock(mu);
        running = coordinator.owedRebuildIfRunningHeld();
    }
    if (!running)
        refreshServerStatus();
}

void LauncherController::checkRegister() {
    int64_t count = watch.countCheck();
    if (!engine.patchRegister().fetch()) {
        // A refusal replaces the line of an unreachable server, and the other way round.
        reportRegisterProblem();
        return;
    }
    clearRegisterProblem();
    showNews();
    // The server may have been unreachable at start: catch up on the refresh (and
    // the self-update) that never succeeded, instead of staying offline all run.
    if (!refreshedOnce)
        refreshServerStatus();
    std::map<std::string, std::string> current = engine.patchRegister().allFiles();
    std::shared_ptr<const PatchRegister> document = engine.patchRegister().document();
    RegisterChanges changes;
    bool running, forgiven;
    {
        std::lock_guard lock(mu);
        // A file given up after its failures comes back when the register changed what
        // it asks for, even without a new version number.
        forgiven = coordinator.queueHeld().forgiveChangedContent([&](const std::string& name) { return entryContent(*document, name); });
        // Measured against the register the list was built from.
        changes = watch.compare(current, count);
        running = (forgiven || changes.any()) ? coordinator.owedRebuildIfRunningHeld()
                                              : coordinator.queueHeld().running();
    }
    if (changes.any())
        notifyPatchChanges(changes);
    if ((forgiven || changes.any()) && !running)
        rebuildList();
}

void LauncherController::showNews() {
    if (!view.setNews)
        return;
    std::shared_ptr<const PatchRegister> document = engine.patchRegister().document();
    std::lock_guard lock(newsMu);
    if (shownNews && *shownNews == document->news)
        return;
    shownNews = document->news;
    view.setNews(document->news);
}

void LauncherController::notifyPatchChanges(const RegisterChanges& changes) {
    std::string joined = changesText(changes, engine.patchRegister());
    if (joined.empty())
        return;
    logInfo("PATCH UPDATE: " + joined);
    view.setStatus(changesText(changes, engine.patchRegister(), view.language));
}

void LauncherController::startGame() {
    view.setStatus(view.language.translate("Monitors", "Launching game..."));
    Status launched = engine.launchGame();
    {
        std::lock_guard lock(mu);
        launching = false;
        gameRunning = launched.ok();
    }
    updateLaunchButton();
    if (!launched) {
        view.setStatus(view.language.translate("Monitors", "Failed to launch game"));
        view.showError(fillText(view.language.translate("Monitors", "could not launch the game: %1"), {launched.error()}));
        return;
    }
    view.setStatus(view.language.translate("Monitors", "Game launched successfully"));
}

} // namespace brantock
