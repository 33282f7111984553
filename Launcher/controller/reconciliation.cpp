/*
 * Brings the recorded versions into line with what is really in the game folder, once when the
 * list is rebuilt and once after staged files are installed. The first function checks each
 * register entry on disk and forgets versions the files no longer back up; the second records
 * versions for what a pass installed, then for bundles that pass completed. Both change the
 * version manager in memory and save it once at the end.
 */
#include "controller/reconciliation.h"

#include "core/files/checksum.h"
#include "core/game/game_layout.h"
#include "core/game/game_process.h"
#include "core/launcher/launcher_engine.h"
#include "core/launcher/legacy_removal.h"
#include "core/support/logger.h"
#include "core/support/paths.h"
#include "core/files/staging.h"
#include "core/support/text.h"
#include "core/files/version_manager.h"

#include <algorithm>
#include <set>

namespace brantock {

FolderFacts reconcileFolder(LauncherEngine& engine, const std::map<std::string, std::string>& allFiles,
                            bool downloadRunning, const std::vector<std::string>& inTransfer, HashCache* cache,
                            const std::atomic<bool>* stop) {
    FolderFacts out;
    if (engine.patchRegister().sourceClientMode() && !isWowRunning())
        out.removed = removeKazrune(engine.folder().path()).removed;

    const PatchRegisterClient& pr = engine.patchRegister();
    VersionManager& versions = engine.versions();
    // Runs before the listing below, so staged files dropped here don't show up in `out.staged`.
    if (!downloadRunning)
        discardStaleStaged(pr, cache);

    // The staging folder is listed once per rebuild, not once per file.
    out.staged = getPendingPatches(pr, inTransfer);
    const std::string& app = engine.folder().path();
    size_t seen = 0;
    for (const auto& [filename, serverVersion] : allFiles) {
        // The stop flag is read at every 256th entry. After a stop, an entry absent from
        // `out.files` was not looked at, which is what `complete` tells the caller; versions
        // forgotten so far are still saved.
        if (stop && ++seen % 256 == 0 && stop->load()) {
            out.complete = false;
            break;
        }
        FileFacts facts;
        facts.recordedVersion = versions.version(filename);
        facts.exists = engine.isInstalled(filename, app);
        // A record without its file would pass for an installed version. The copy in `facts` is
        // cleared too, so the result agrees with the version manager.
        if (!facts.recordedVersion.empty() && !facts.exists) {
            versions.forgetVersion(filename);
            facts.recordedVersion.clear();
        }
        // Members are compared just when the versions match, since a differing version already
        // shows that the entry is out of date. With 3 recorded and 3 in the register but one
        // member from another build, the record is dropped while `exists` stays true.
        if (!facts.recordedVersion.empty() && facts.recordedVersion == serverVersion && facts.exists) {
            std::vector<std::string> stale = staleBundleMembers(pr, filename, cache);
            if (!stale.empty()) {
                logWarning(strf("%s v%s recorded but %s is another build - downloading again", filename.c_str(),
                                facts.recordedVersion.c_str(), listText(stale).c_str()));
                versions.forgetVersion(filename);
                facts.recordedVersion.clear();
            }
        }
        out.files.emplace(filename, std::move(facts));
    }
    // Everything forgotten is written at once.
    versions.save();
    return out;
}

void recordInstalledVersions(LauncherEngine& engine, const std::vector<std::string>& pending,
                             const std::vector<std::string>& failed,
                             const std::map<std::string, StagedOrigin>& origins) {
    const PatchRegisterClient& pr = engine.patchRegister();
    VersionManager& versions = engine.versions();
    std::map<std::string, std::string> allFiles = pr.allFiles();
    std::set<std::string> failedSet(failed.begin(), failed.end());
    std::set<std::string> installed;
    for (const auto& name : pending) {
        if (failedSet.count(name))
            continue;
        // Noted even if no version is recorded for the name itself, because a bundle member counts
        // towards its bundle below.
        installed.insert(name);
        auto origin = origins.find(name);
        // The version the file was staged for comes before the register's: staged for 4 while the
        // register has moved on to 5, it is recorded as 4, and the difference still shows. A file
        // staged for another entry, such as a bundle, falls back to its own register entry if it
        // has one.
        if (origin != origins.end() && origin->second.entry == name) {
            versions.recordVersion(name, origin->second.version);
            logInfo("Updated version tracking for " + name);
        } else if (auto it = allFiles.find(name); it != allFiles.end()) {
            versions.recordVersion(name, it->second);
            logInfo("Updated version tracking for " + name);
        }
    }
    // Listed again after the install, so this holds what is still waiting, failed files included
    // if they remain staged.
    std::vector<std::string> stillStaged = getPendingPatches(pr, "");
    std::set<std::string> staged(stillStaged.begin(), stillStaged.end());
    for (const auto& [bundle, version] : allFiles) {
        auto members = pr.bundleFiles(bundle);
        if (!members)
            continue;
        // Keeps this pass from recording bundles it installed nothing for; a bundle with an empty
        // member list is never touched.
        bool touched = std::any_of(members->begin(), members->end(),
                                   [&](const BundleMember& m) { return installed.count(m.name) > 0; });
        // With two of three members installed and the third still staged, the bundle keeps its old
        // record. The pass that installs the third finds it touched and complete, and records it
        // then.
        bool complete = std::none_of(members->begin(), members->end(),
                                     [&](const BundleMember& m) { return staged.count(m.name) > 0; }) &&
                        std::all_of(members->begin(), members->end(), [&pr](const BundleMember& m) {
                            return fileExists(appBinaryPath(m.name, pr.folder().path()));
                        });
        if (touched && complete) {
            // The version the installed members were downloaded for, when they say so.
            std::string recorded = version;
            // If members name different versions for this bundle, the last one in member order is
            // kept.
            for (const auto& m : *members)
                if (auto o = origins.find(m.name); o != origins.end() && o->second.entry == bundle)
                    recorded = o->second.version;
            versions.recordVersion(bundle, recorded);
            logInfo("Updated version tracking for bundle " + bundle);
        }
    }
    versions.save();
}

} // namespace brantock
