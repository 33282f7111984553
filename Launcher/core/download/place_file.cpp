/*
 * Picks the path a download is written to and moves its verified bytes there. placeDownload
 * settles the path once, before the transfer; placeVerified later renames the partial file onto it
 * and lets installOrStage judge whether the file is in place or still waits. For an MPQ archive
 * that judgement includes a second rename, from the path just written into the data folder. An
 * archive that cannot be moved there yet ends as Pending, not as a failed download.
 */
#include "core/download/place_file.h"

#include "core/download/partial_file.h"
#include "core/files/installed_files.h"
#include "core/game/game_process.h"
#include "core/support/logger.h"
#include "core/support/paths.h"
#include "core/support/text.h"
#include "platform/platform.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace brantock {

namespace {

// Moves a staged archive into "Data" unless the game is running now.
PatchState installArchive(const GameFolder& folder, const std::string& filename, const std::string& localPath) {
    const char* name = filename.c_str();
    // Asked afresh rather than taken from the placement, because the game may have been started or
    // closed during the transfer.
    if (isWowRunning()) {
        logInfo(strf("WoW running - %s staged for later install", name));
        return PatchState::Pending;
    }
    std::string data = folder.data();
    makeDirs(data);
    // This text stands only if safeJoin yields no target; the folder test and replaceFile put
    // their own reasons over it.
    std::string error = "the name could leave the game folder";
    auto target = safeJoin(data, filename);
    if (target && !folder.holds(*target)) {
        error = "the folder " + parentPath(*target) + " leads out of the game folder";
        target.reset();
    }
    // One rename replaces the old archive, so a failed move leaves it as it was.
    if (!target || !platform::replaceFile(localPath, *target, &error)) {
        logWarning(strf("Failed to install %s: %s", name, error.c_str()));
        return PatchState::Pending;
    }
    logInfo(strf("Installed %s to Data/", name));
    return PatchState::Updated;
}

} // namespace

FilePlacement placeDownload(const GameFolder& folder, const std::string& filename, const FileClass& file) {
    FilePlacement p = placementOf(folder, filename, file, isWowRunning);
    if (p.stagedForGame)
        logInfo((file.kind == FileKind::AppBinary ? "WoW running - staging " : "WoW running - downloading ") + filename +
                " to temp");
    return p;
}

DownloadResult placeVerified(const GameFolder& folder, const std::string& filename, PartialFile& part,
                             const FileClass& file, const FilePlacement& placement, const std::string& sha256,
                             const std::string& doneText) {
    const std::string& localPath = placement.path;
    std::string moveError;
    if (!folder.holds(localPath))
        moveError = "the folder " + parentPath(localPath) + " leads out of the game folder";
    else
        makeDirs(parentPath(localPath));
    // A moveError set by the folder test short-circuits this condition, so no rename is tried
    // towards a folder outside the game.
    if (!moveError.empty() || !platform::replaceFile(part.path(), localPath, &moveError)) {
        part.discard();
        logError(strf("Failed to create file %s: %s", localPath.c_str(), moveError.c_str()));
        return DownloadResult{filename, false, "File creation failed: " + moveError, PatchState::Missing};
    }
    part.committed();
    PatchState state = installOrStage(folder, filename, file, localPath);
    // An archive that installOrStage moved into the data folder is no longer at localPath, so the
    // digest is then remembered for placement.installed. With neither path at hand nothing is
    // recorded.
    if (!sha256.empty()) {
        std::string now = fileExists(localPath) ? localPath : placement.installed.value_or("");
        if (!now.empty())
            rememberInstalledSha256(folder, filename, now, sha256);
    }
    return DownloadResult{filename, true, doneText, state};
}

std::string resolveDownloadPath(const GameFolder& folder, const std::string& filename) {
    return placeDownload(folder, filename, classify(filename)).path;
}

PatchState installOrStage(const GameFolder& folder, const std::string& filename, const std::string& localPath) {
    return installOrStage(folder, filename, classify(filename), localPath);
}

PatchState installOrStage(const GameFolder& folder, const std::string& filename, const FileClass& file,
                          const std::string& localPath) {
    switch (file.kind) {
    case FileKind::MpqArchive:
        return installArchive(folder, filename, localPath);
    case FileKind::AppBinary:
        // The path decides here, not the process: a binary written to the staging folder stays
        // Pending even if the game has closed since.
        return isStagedPath(folder, localPath) ? PatchState::Pending : PatchState::Updated;
    case FileKind::GameExecutable:
        return parentPath(localPath) == folder.temp() ? PatchState::Pending : PatchState::Updated;
    default:
        return PatchState::Updated;
    }
}

bool isStagedPath(const GameFolder& folder, const std::string& localPath) {
    // Works on the text of the paths, without touching the disk. With the folder "G/Temp",
    // "G/Temp/a/b.exe" gives "a/b.exe" and counts, while "G/TempOld/b.exe" gives
    // "../TempOld/b.exe" and does not. The folder itself gives "." and a path on another root
    // gives an empty result; both are refused.
    fs::path base = platform::toPath(folder.temp()).lexically_normal();
    fs::path rel = platform::toPath(localPath).lexically_normal().lexically_relative(base);
    if (rel.empty() || rel == ".")
        return false;
    return *rel.begin() != "..";
}

} // namespace brantock
