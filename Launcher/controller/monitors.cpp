// Background monitors (server refresh, staged installs, register watch) and the launch.

#include "controller/launcher_controller.h"

#include "controller/row_store.h"
#include "core/downloader.h"
#include "core/game_layout.h"
#include "core/game_process.h"
#include "core/http.h"
#include "core/launcher_engine.h"
#include "core/logger.h"
#include "core/patch_register.h"
#include "core/paths.h"
#include "core/selfupdate.h"
#include "core/text.h"
#include "core/version_manager.h"

#include <algorithm>
#include <set>

namespace brantock {

MainUI::MainUI(LauncherEngine& engine, WindowView view, Timing timing)
    : engine(engine), tableData(std::make_shared<RowStore>()), view(std::move(view)), timing(timing) {}

MainUI::~MainUI() {
    shutdown();
}

void MainUI::startApp() {
    tasks.spawn([this] { downloadListener(); });
    tasks.after(timing.refreshDelay, [this] { refreshServerStatus(); });
    tasks.after(timing.installDelay, [this] { checkAndInstallPending(); });
    tasks.every(timing.wowCheckPeriod, [this] { periodicWowCheck(); });
    tasks.every(timing.patchCheckPeriod, [this] { periodicPatchCheck(); });
    logInfo(strf(
        "Periodic patch checks every %llds",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(timing.patchCheckPeriod).count())));
}

void MainUI::shutdown() {
    if (shuttingDown.exchange(true))
        return;
    // Nothing may keep a task waiting: transfers end, the download stops, the
    // listener and a download blocked on a full queue wake up.
    http::abortAll();
    cancelDownload();
    state.progressCh.close();
    state.resultCh.close();
    tasks.stop();
    std::thread download;
    {
        std::lock_guard lock(state.mu);
        download = std::move(state.downloadTask);
    }
    if (download.joinable())
        download.join();
}

void MainUI::refreshServerStatus() {
    if (!engine.fetchRegister()) {
        view.setConnection("Offline", false);
        return;
    }
    refreshedOnce = true;
    view.setConnection("Online", true);
    const PatchRegisterClient& pr = engine.patchRegister();
    if (int64_t build = pr.buildNumber(); build > 0)
        view.setBuildText(strf("Build #%lld", static_cast<long long>(build)));
    std::call_once(selfUpdateOnce, [&] {
        selfUpdate(pr.document()->launcher, [this](const std::string& text) { view.setStatus(text); });
    });
    view.setPatchCount(strf("%zu patches", pr.allFiles().size()));
    if (!downloadRunning())
        populateTable();
}

InstallResult MainUI::installPending() {
    std::string inTransfer;
    {
        std::lock_guard lock(state.mu);
        inTransfer = state.currentDL;
    }
    return installPendingPatches(engine.patchRegister(), inTransfer);
}

void MainUI::checkAndInstallPending() {
    std::string exclude;
    {
        std::lock_guard lock(state.mu);
        exclude = state.currentDL;
    }
    PatchRegisterClient& pr = engine.patchRegister();
    if (!pr.fetched())
        pr.fetch();
    if (pr.fetched() && exclude.empty())
        discardStaleStaged(pr);
    std::vector<std::string> pending = getPendingPatches(exclude);
    if (!pending.empty() && !isWowRunning()) {
        logInfo(strf("Startup: installing %zu pending patches...", pending.size()));
        view.setStatus("Installing pending patches...");
        InstallResult result = installPending();
        for (const auto& name : result.validationFailed)
            engine.versions().clearVersion(name);
        if (result.installedCount > 0) {
            updateVersionsForInstalled(pending, result.failedPatches);
            std::string msg = strf("Installed %d pending patch(es)", result.installedCount);
            if (!result.failedPatches.empty())
                msg += strf(", %zu failed", result.failedPatches.size());
            view.setStatus(msg);
        }
        if (!downloadRunning())
            refreshServerStatus();
    } else if (!pending.empty() && isWowRunning()) {
        view.setStatus(strf("%zu patches waiting for WoW to close", pending.size()));
    }
}

void MainUI::periodicWowCheck() {
    std::string exclude;
    {
        std::lock_guard lock(state.mu);
        exclude = state.currentDL;
    }
    std::vector<std::string> pending = getPendingPatches(exclude);
    if (pending.empty() || isWowRunning())
        return;
    logInfo(strf("WoW closed - installing %zu pending patches...", pending.size()));
    view.setStatus("Installing pending patches...");
    InstallResult result = installPending();
    for (const auto& name : result.validationFailed)
        engine.versions().clearVersion(name);
    if (result.installedCount > 0 || !result.validationFailed.empty()) {
        updateVersionsForInstalled(pending, result.failedPatches);
        std::string msg = strf("Installed %d pending patch(es)", result.installedCount);
        if (!result.validationFailed.empty())
            msg += strf(", %zu incomplete removed", result.validationFailed.size());
        else if (!result.failedPatches.empty())
            msg += strf(", %zu failed", result.failedPatches.size());
        view.setStatus(msg);
        if (!downloadRunning())
            refreshServerStatus();
    }
}

void MainUI::updateVersionsForInstalled(const std::vector<std::string>& pending,
                                        const std::vector<std::string>& failed) {
    const PatchRegisterClient& pr = engine.patchRegister();
    VersionManager& versions = engine.versions();
    std::map<std::string, std::string> allFiles = pr.allFiles();
    std::set<std::string> failedSet(failed.begin(), failed.end());
    std::set<std::string> installed;
    for (const auto& name : pending) {
        if (failedSet.count(name))
            continue;
        installed.insert(name);
        if (auto it = allFiles.find(name); it != allFiles.end()) {
            versions.setVersion(name, it->second);
            logInfo("Updated version tracking for " + name);
        }
    }
    std::vector<std::string> stillStaged = getPendingPatches("");
    std::set<std::string> staged(stillStaged.begin(), stillStaged.end());
    for (const auto& [bundle, ver] : allFiles) {
        auto found = pr.bundleFiles(bundle);
        if (!found)
            continue;
        const std::vector<KzrFile>& members = *found;
        bool touched =
            std::any_of(members.begin(), members.end(), [&](const KzrFile& m) { return installed.count(m.name) > 0; });
        bool complete =
            std::none_of(members.begin(), members.end(), [&](const KzrFile& m) { return staged.count(m.name) > 0; }) &&
            std::all_of(members.begin(), members.end(),
                        [](const KzrFile& m) { return fileExists(kzrFilePath(m.name)); });
        if (touched && complete) {
            versions.setVersion(bundle, ver);
            logInfo("Updated version tracking for bundle " + bundle);
        }
    }
}

void MainUI::periodicPatchCheck() {
    int64_t count;
    {
        std::lock_guard lock(state.mu);
        count = ++state.patchCheckCnt;
    }
    if (!engine.patchRegister().fetch())
        return;
    // The server may have been unreachable at start: catch up on the refresh (and
    // the self-update) that never succeeded, instead of staying offline all run.
    if (!refreshedOnce)
        refreshServerStatus();
    std::map<std::string, std::string> current = engine.patchRegister().allFiles();
    std::vector<std::string> newPatches;
    std::vector<PatchChange> updatedPatches;
    bool updating;
    {
        std::lock_guard lock(state.mu);
        for (const auto& [filename, version] : current) {
            auto it = state.lastKnownPatch.find(filename);
            if (it != state.lastKnownPatch.end()) {
                if (it->second != version)
                    updatedPatches.push_back({filename, it->second, version});
            } else if (count > 1) {
                newPatches.push_back(filename);
            }
        }
        state.lastKnownPatch = current;
        updating = state.isUpdating;
    }
    if (!newPatches.empty() || !updatedPatches.empty()) {
        notifyPatchChanges(newPatches, updatedPatches);
        if (!updating)
            populateTable();
    }
}

void MainUI::notifyPatchChanges(const std::vector<std::string>& newPatches,
                                const std::vector<PatchChange>& updatedPatches) {
    const PatchRegisterClient& pr = engine.patchRegister();
    std::vector<std::string> messages;
    if (newPatches.size() == 1)
        messages.push_back("New patch: " + pr.displayName(newPatches.front()));
    else if (newPatches.size() > 1)
        messages.push_back(strf("%zu new patches available", newPatches.size()));
    for (const auto& c : updatedPatches)
        messages.push_back(strf("Updated: %s (v%s -> v%s)", pr.displayName(c.filename).c_str(), c.oldVersion.c_str(),
                                c.newVersion.c_str()));
    if (messages.empty())
        return;
    std::string joined;
    for (size_t i = 0; i < messages.size(); ++i)
        joined += (i ? " | " : "") + messages[i];
    logInfo("PATCH UPDATE: " + joined);
    view.setStatus(joined);
}

void MainUI::onLaunchGame() {
    view.setStatus("Launching game...");
    if (auto error = engine.launchGame()) {
        view.setStatus("Failed to launch game");
        view.showError("could not launch the game: " + *error);
        return;
    }
    view.setStatus("Game launched successfully");
}

} // namespace brantock
