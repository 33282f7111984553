// The patch state model: every register file's state word and row.

#include "controller/launcher_controller.h"

#include "controller/row_store.h"
#include "core/checksum.h"
#include "core/game_layout.h"
#include "core/game_process.h"
#include "core/launcher_engine.h"
#include "core/legacy_removal.h"
#include "core/logger.h"
#include "core/patch_register.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/version_manager.h"

#include <algorithm>

namespace brantock {

namespace {

constexpr int64_t maxAutomaticAttempts = 3;

std::string versionText(const std::string& localVersion, const std::string& serverVersion) {
    if (!localVersion.empty() && localVersion != serverVersion)
        return strf("v%s -> v%s", hexVersion(localVersion).c_str(), hexVersion(serverVersion).c_str());
    return "v" + hexVersion(serverVersion);
}

std::string sizeText(const PatchEntry* entry) {
    if (!entry || !(entry->sizeMB > 0))
        return "";
    double mb = entry->sizeMB;
    return mb >= 1000 ? strf("%.1f GB", mb / 1024) : strf("%.1f MB", mb);
}

} // namespace

void MainUI::populateTable() {
    if (isSourceClientMode() && !isWowRunning())
        removeKazrune(getAppDirectory());

    const PatchRegisterClient& pr = engine.patchRegister();
    VersionManager& versions = engine.versions();
    std::shared_ptr<const PatchRegister> document = pr.document();
    std::map<std::string, std::string> allFiles = pr.allFiles();

    bool updating;
    {
        std::lock_guard lock(state.mu);
        updating = state.isUpdating;
    }
    if (!updating)
        discardStaleStaged(pr);

    // The staging folder is listed once per rebuild, not once per file.
    std::vector<std::string> pending;
    {
        std::lock_guard lock(state.mu);
        pending = getPendingPatches(state.currentDL);
    }

    std::vector<PatchRow> rows;
    rows.reserve(allFiles.size());
    std::vector<std::string> toDownload;
    // std::map keeps its keys in ascending byte order, which is the order of the rows.
    for (const auto& [filename, serverVersion] : allFiles) {
        std::string localVersion = versions.version(filename);
        bool exists = engine.isInstalled(filename);
        if (!localVersion.empty() && !exists) {
            versions.clearVersion(filename);
            localVersion.clear();
        }
        if (!localVersion.empty() && localVersion == serverVersion && exists) {
            std::vector<std::string> stale = staleBundleMembers(pr, filename);
            if (!stale.empty()) {
                logWarning(strf("%s v%s recorded but %s is another build - downloading again", filename.c_str(),
                                localVersion.c_str(), listText(stale).c_str()));
                versions.clearVersion(filename);
                localVersion.clear();
            }
        }
        bool needsUpdate = localVersion != serverVersion || !exists;
        std::string st = decideState(filename, needsUpdate, pending);
        int64_t failures;
        {
            std::lock_guard lock(state.mu);
            state.patchStates[filename] = st;
            auto it = state.dlFailures.find(filename);
            failures = it == state.dlFailures.end() ? 0 : it->second;
        }
        if (st == "missing" && !isQueuedOrDownloading(filename) && failures < maxAutomaticAttempts)
            toDownload.push_back(filename);

        // Looked up once per file in one snapshot of the register, not through a copy per field.
        auto found = document->patches.find(filename);
        const PatchEntry* entry = found == document->patches.end() ? nullptr : &found->second;
        PatchRow row;
        row.filename = filename;
        row.state = st;
        row.displayName = (entry && !entry->name.empty()) ? entry->name : filename;
        row.versionText = versionText(localVersion, serverVersion);
        row.sizeText = sizeText(entry);
        row.description = (entry && !entry->description.empty()) ? entry->description : "No description available.";
        rows.push_back(std::move(row));
    }

    tableData->setRows(std::move(rows));
    view.refreshList();
    updateLaunchButton();

    if (!toDownload.empty())
        tasks.after(timing.autoDownloadDelay, [this, toDownload] { autoDownload(toDownload); });
}

std::string MainUI::determineState(const std::string& filename, bool needsUpdate) {
    std::vector<std::string> pending;
    {
        std::lock_guard lock(state.mu);
        pending = getPendingPatches(state.currentDL);
    }
    return decideState(filename, needsUpdate, pending);
}

// determineState with the staging folder's listing taken once for the whole rebuild.
std::string MainUI::decideState(const std::string& filename, bool needsUpdate,
                                const std::vector<std::string>& pending) {
    {
        std::lock_guard lock(state.mu);
        if (state.isUpdating && state.currentDL == filename)
            return "downloading";
        if (std::find(state.downloadQueue.begin(), state.downloadQueue.end(), filename) != state.downloadQueue.end())
            return "missing";
    }
    if (!pending.empty()) {
        std::vector<std::string> members{filename};
        if (auto files = engine.patchRegister().bundleFiles(filename))
            for (const auto& m : *files)
                members.push_back(m.name);
        for (const auto& p : pending)
            if (std::find(members.begin(), members.end(), p) != members.end())
                return "pending";
    }
    return needsUpdate ? "missing" : "updated";
}

bool MainUI::isQueuedOrDownloading(const std::string& filename) {
    std::lock_guard lock(state.mu);
    if (filename == state.currentDL)
        return true;
    return std::find(state.downloadQueue.begin(), state.downloadQueue.end(), filename) != state.downloadQueue.end();
}

void MainUI::onTableSelect(int rowIdx) {
    auto found = tableData->row(rowIdx);
    if (!found)
        return;
    const PatchRow& row = *found;
    view.setDescription(row.description);
    bool missing;
    {
        std::lock_guard lock(state.mu);
        auto it = state.patchStates.find(row.filename);
        missing = it != state.patchStates.end() && it->second == "missing";
        if (missing)
            state.dlFailures.erase(row.filename); // a manual request restores the automatic retries
    }
    // The selection arrives on the GUI thread; queuing rebuilds the list, which
    // hashes files and lists folders, so it runs in the background.
    if (missing)
        tasks.spawn([this, name = row.filename] { queueDownload(name); });
}

void MainUI::updateLaunchButton() {
    bool allUpdated = true;
    {
        std::lock_guard lock(state.mu);
        for (const auto& [name, st] : state.patchStates)
            if (st != "updated") {
                allUpdated = false;
                break;
            }
    }
    view.setLaunchEnabled(allUpdated);
}

} // namespace brantock
