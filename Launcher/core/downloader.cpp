/*
 * Fetches register files over HTTP and moves each into the game or staging folder once the size
 * and digest checks are done. startDownload runs performDownload on a thread; that splits a bundle
 * into its members, and downloadOne does the work for one file. The bytes go to a partial file
 * under a reserved name, are hashed as they arrive and reach their place by a rename.
 * resolveDownloadPath picks that place before the request; installOrStage afterwards moves
 * archives on and reports the state. Transfers running at the same time share the set of partial
 * names, under one mutex.
 */
#include "core/downloader.h"

#include "core/checksum.h"
#include "core/digest.h"
#include "core/game_layout.h"
#include "core/game_process.h"
#include "core/http.h"
#include "core/logger.h"
#include "core/pacing.h"
#include "core/patch_register.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/platform.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace brantock {

namespace {

constexpr size_t chunkSize = 65536;

// Atomic because download threads read it while another thread may set it; a change reaches only
// requests that start later.
std::atomic<long> idleLimitSeconds{30};
std::function<void(const std::string&)> verifyHook;

// Bytes in transfer live in a hidden folder of the staging folder: on the same file
// system as every final place, so the verified file moves in with one rename, and out
// of sight of the staging scan and of the presence checks until then.
std::mutex partialMu;
// Full paths, each from its reservation until the file is deleted or moved. This set and
// partialSeq are touched only with partialMu held.
std::set<std::string> partialsInUse;
uint64_t partialSeq = 0;

std::string partialDir() {
    return joinPath(getTempDownloadDir(), ".partial");
}

// A file that is already gone or cannot be deleted is no error here.
void removeFile(const std::string& path) {
    std::error_code ec;
    fs::remove(platform::toPath(path), ec);
}

// Whether `name` has the form of the names reservePartial gives: the clean-up deletes
// nothing else it finds in the folder.
bool isPartialName(std::string_view name) {
    // The tag is 16 characters, so the dash sits at index 16; the shortest name, such as
    // 000000001a2b3c4d-1.part, has 16 + 1 + 1 + 5 = 23.
    size_t dash = name.find('-');
    if (dash != 16 || name.size() < 23 || name.substr(name.size() - 5) != ".part")
        return false;
    // Lower-case hexadecimal digits may stand before the dash, only decimal digits after it.
    for (size_t i = 0; i < name.size() - 5; ++i)
        if (i != dash && !((name[i] >= '0' && name[i] <= '9') || (i < dash && name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return true;
}

// A fresh name for a transfer. Files of that form that no transfer of this process
// uses were left by a run that ended during a transfer and are deleted here, so
// leftovers never pile up. The folder is the launcher's own: a link in its place is
// removed, never followed.
std::string reservePartial() {
    // Drawn once per process, so that names of two runs are unlikely to meet; the counter tells
    // the transfers of one run apart.
    static const uint64_t processTag = std::random_device{}();
    std::string dir = partialDir();
    if (!makeOwnFolder(dir))
        return "";
    // Held from the scan to the insert: a name is in the set before its file exists, so another
    // thread's scan cannot delete a transfer that has just begun.
    std::lock_guard lock(partialMu);
    std::error_code ec;
    for (fs::directory_iterator it(platform::toPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
        std::string path = platform::fromPath(it->path());
        std::error_code kind;
        // symlink_status looks at the entry itself, so a link is left alone even when it points to
        // a regular file.
        if (!partialsInUse.count(path) && isPartialName(platform::fromPath(it->path().filename())) &&
            it->symlink_status(kind).type() == fs::file_type::regular) {
            std::error_code rm;
            fs::remove(it->path(), rm);
        }
    }
    std::string path = joinPath(dir, strf("%016llx-%llu.part", static_cast<unsigned long long>(processTag),
                                          static_cast<unsigned long long>(++partialSeq)));
    partialsInUse.insert(path);
    return path;
}

void releasePartial(const std::string& path) {
    std::lock_guard lock(partialMu);
    partialsInUse.erase(path);
}

// The file a transfer writes; deleted on every way out unless it was moved into place.
struct Partial {
    std::string path;
    std::optional<platform::File> file;

    // Not copyable: two owners of one path would each delete the file and release its name.
    Partial() = default;
    Partial(const Partial&) = delete;
    Partial& operator=(const Partial&) = delete;
    ~Partial() { discard(); }

    // On failure `error`, when given, says why. The name stays reserved if only the opening fails,
    // and discard() releases it.
    bool open(std::string* error) {
        path = reservePartial();
        if (path.empty()) {
            if (error)
                *error = "the folder temp_patches/.partial cannot be made inside the game folder";
            return false;
        }
        file = platform::File::open(path, platform::File::Mode::Truncate, 0666, error);
        return file.has_value();
    }
    // Hands the data to the disk before the rename, so that a crash right after it
    // never leaves an empty file where a good one was.
    bool finish(std::string* error) {
        // A failed sync skips the close, and the reset drops the handle either way. The path is
        // kept, so the file can still be moved or discarded.
        bool ok = file->sync(error) && file->close(error);
        file.reset();
        return ok;
    }
    // Closes the file first, because Windows may refuse to delete an open one, and releases the
    // name last. The cleared path makes a second call, such as the destructor's, do nothing.
    void discard() {
        file.reset();
        if (path.empty())
            return;
        removeFile(path);
        releasePartial(path);
        path.clear();
    }
    // To be called only after the rename: the name no longer leads to the file, and clearing it
    // keeps the destructor from deleting anything.
    void committed() {
        releasePartial(path);
        path.clear();
    }
};

DownloadResult failure(const std::string& filename, std::string message) {
    return DownloadResult{filename, false, std::move(message), PatchState::Missing};
}

} // namespace

// The hook runs after the digests are taken and before they are compared, with the partial file
// already closed.
void setVerifyHookForTesting(std::function<void(const std::string& partialPath)> hook) {
    verifyHook = std::move(hook);
}

// Zero or a negative value brings back the default of 30 seconds.
void setDownloadIdleLimitForTesting(long seconds) {
    idleLimitSeconds.store(seconds > 0 ? seconds : 30);
}

// The thread copies the name and shares the cancel signal, but holds the register and both queues
// by reference: they must outlive it. The caller has to join or detach the returned thread.
std::thread startDownload(const std::string& filename, const PatchRegisterClient& patchRegister,
                          ProgressQueue& progressCh, ResultQueue& resultCh, std::shared_ptr<CancelSignal> cancelCh) {
    // Without a signal from the caller the thread gets one of its own, so the dereference below is
    // valid.
    if (!cancelCh)
        cancelCh = std::make_shared<CancelSignal>();
    return std::thread([filename, &patchRegister, &progressCh, &resultCh, cancel = std::move(cancelCh)] {
        resultCh.send(performDownload(filename, patchRegister, progressCh, *cancel));
    });
}

// Members are fetched one after another, and the first failure ends the bundle; members already in
// place stay there. The result carries the bundle's name, and a failure's message names the
// member.
DownloadResult performDownload(const std::string& filename, const PatchRegisterClient& pr, ProgressQueue& progressCh,
                               const CancelSignal& cancelCh) {
    auto members = pr.bundleFiles(filename);
    if (!members)
        return downloadOne(filename, filename, pr, progressCh, cancelCh);
    bool staged = false;
    for (const auto& member : *members) {
        DownloadResult r = downloadOne(member.name, filename, pr, progressCh, cancelCh);
        if (!r.success)
            return failure(filename, strf("%s: %s", member.name.c_str(), r.message.c_str()));
        // One staged member makes the whole bundle Pending: Updated, Pending, Updated gives
        // Pending.
        staged = staged || r.finalState == PatchState::Pending;
    }
    return DownloadResult{filename, true, "Downloaded " + filename, staged ? PatchState::Pending : PatchState::Updated};
}

// Each failure is logged and returned as a result with the state Missing. `displayName` goes only
// into the progress, so a bundle's members report under the bundle's name, each counting from
// zero.
DownloadResult downloadOne(const std::string& filename, const std::string& displayName, const PatchRegisterClient& pr,
                           ProgressQueue& progressCh, const CancelSignal& cancelCh) {
    const char* name = filename.c_str();
    std::string url = downloadURL(filename);
    std::string localPath = resolveDownloadPath(filename);
    logInfo(strf("Downloading %s from %s", name, url.c_str()));
    if (localPath.empty()) {
        std::string error = "the name could leave the game folder";
        logError(strf("Failed to create file %s: %s", name, error.c_str()));
        return failure(filename, "File creation failed: " + error);
    }

    // What the register expects of the bytes: MD5 for a bundle's application binaries,
    // SHA-256 for any file that names one. A SHA-256 that is no SHA-256 cannot be checked,
    // so the file cannot be accepted.
    const std::string wantMd5 = pr.memberChecksum(filename);
    // Lower case, because the digests are compared as text further down.
    std::string wantSha256 = toLower(pr.expectedSha256(filename));
    if (!wantSha256.empty() && !isSha256Text(wantSha256)) {
        logWarning(strf("Cannot verify %s: its SHA-256 \"%s\" is not 64 hexadecimal digits", name, wantSha256.c_str()));
        return failure(filename, "Checksum validation failed");
    }

    Partial part;
    Pacer pacer;
    // Made only when the response arrives, since it takes the announced length.
    std::optional<StreamHasher> hasher;
    std::string openError, writeError;
    int64_t total = -1, received = 0;
    http::Options options;
    options.idleSeconds = idleLimitSeconds.load();
    options.bufferSize = chunkSize;
    options.cancelled = [&cancelCh] { return cancelCh.cancelled(); };
    // The callbacks leave their own reason in openError or writeError. These are read before
    // result.error below, so a full disk is reported as a write error and not as a broken
    // connection.
    http::Result result = http::request(
        url, options,
        [&](const http::Response& response) {
            // Any other status ends here before a partial file exists, so that failure has nothing
            // to delete.
            if (response.status != 200)
                return false;
            total = response.contentLength;
            hasher.emplace(!wantMd5.empty(), !wantSha256.empty(), total);
            return part.open(&openError);
        },
        [&](const char* data, size_t n) {
            if (!part.file->writeAll(data, n, &writeError))
                return false;
            // Hashed in the same pass that writes it: the file is never read again.
            hasher->feed(data, n);
            // Counted after the write and the hash, so progress never runs ahead of the bytes
            // handed to the file.
            received += static_cast<int64_t>(n);
            progressCh.send(DownloadProgress{displayName, received, total});
            pacer.received(n, options.cancelled);
            return true;
        });

    // Tested first, so that a cancelled transfer is reported as such whatever else went wrong with
    // it.
    if (result.cancelled) {
        part.discard();
        logInfo("Download cancelled: " + filename);
        return failure(filename, "Cancelled");
    }
    std::string requestError;
    if (!result.responded)
        requestError = result.error;
    else if (result.response.status != 200)
        requestError = "HTTP " + result.response.statusLine;
    if (!requestError.empty()) {
        logError(strf("Download failed for %s: %s", name, requestError.c_str()));
        return failure(filename, "Download failed: " + requestError);
    }
    if (!openError.empty()) {
        part.discard();
        logError(strf("Failed to create file %s: %s", localPath.c_str(), openError.c_str()));
        return failure(filename, "File creation failed: " + openError);
    }
    // Only a body that arrived without an error is synced; a failure to do so joins the write
    // errors below.
    if (writeError.empty() && result.error.empty())
        part.finish(&writeError);
    if (!writeError.empty()) {
        part.discard();
        logError(strf("Download write error for %s: %s", name, writeError.c_str()));
        return failure(filename, "Write error: " + writeError);
    }
    if (!result.error.empty()) {
        part.discard();
        logError(strf("Download read error for %s: %s", name, result.error.c_str()));
        return failure(filename, "Read error: " + result.error);
    }

    // Checked only against an announced length above zero. With 1000 announced and 900 on disk the
    // download fails; a size that cannot be read is logged as 0 and fails too.
    if (total > 0) {
        std::error_code ec;
        auto size = fs::file_size(platform::toPath(part.path), ec);
        int64_t onDisk = ec ? 0 : static_cast<int64_t>(size);
        if (ec || onDisk != total) {
            part.discard();
            logError(strf("Size mismatch for %s: expected %lld, got %lld", name, static_cast<long long>(total),
                          static_cast<long long>(onDisk)));
            return failure(filename, "Size validation failed");
        }
    }
    StreamHasher::Digests digests = hasher ? hasher->finish() : StreamHasher::Digests{};
    if (verifyHook)
        verifyHook(part.path);
    // Both digests must match where both are expected; the MD5 is compared first.
    auto mismatch = [&](const std::string& want, const std::string& got) {
        logWarning(strf("Checksum mismatch for %s: expected %s, got %s", name, want.c_str(), got.c_str()));
        part.discard();
        return failure(filename, "Checksum validation failed");
    };
    if (!wantMd5.empty() && digests.md5 != wantMd5)
        return mismatch(wantMd5, digests.md5);
    if (!wantSha256.empty() && digests.sha256 != wantSha256)
        return mismatch(wantSha256, digests.sha256);

    // The folder is checked before makeDirs, so that no folder is made outside the game folder
    // through a link.
    std::string moveError;
    if (!staysInGameFolder(localPath))
        moveError = "the folder " + parentPath(localPath) + " leads out of the game folder";
    else
        makeDirs(parentPath(localPath));
    if (!moveError.empty() || !platform::replaceFile(part.path, localPath, &moveError)) {
        part.discard();
        logError(strf("Failed to create file %s: %s", localPath.c_str(), moveError.c_str()));
        return failure(filename, "File creation failed: " + moveError);
    }
    // Before installOrStage, which may move the file again: from here the partial name owns
    // nothing.
    part.committed();
    PatchState state = installOrStage(filename, localPath);
    return DownloadResult{filename, true, "Downloaded " + filename, state};
}

// Empty means refused. Archives are staged even while the game is closed, and installOrStage moves
// them on; application binaries and game executables are staged only while it runs.
std::string resolveDownloadPath(const std::string& filename) {
    if (!isSafeName(filename))
        return "";
    auto staged = [&] { return stagingPath(filename).value_or(std::string()); };
    if (isMpqArchive(filename))
        return staged();
    if (isAppBinary(filename)) {
        if (isWowRunning()) {
            logInfo("WoW running - staging " + filename + " to temp");
            return staged();
        }
        return kzrFilePath(filename);
    }
    if (isGameExecutableName(filename) && isWowRunning()) {
        logInfo("WoW running - downloading " + filename + " to temp");
        return staged();
    }
    return safeJoin(getAppDirectory(), filename).value_or(std::string());
}

// Only an archive is moved here. For the other kinds the state follows from where the file was
// put, not from a new look at the game, which may have started or ended during the transfer.
PatchState installOrStage(const std::string& filename, const std::string& localPath) {
    const char* name = filename.c_str();
    if (isMpqArchive(filename)) {
        if (isWowRunning()) {
            logInfo(strf("WoW running - %s staged for later install", name));
            return PatchState::Pending;
        }
        std::string data = joinPath(getAppDirectory(), "Data");
        makeDirs(data);
        // The reason if safeJoin gives no target; the folder check or the failed move puts its own
        // in its place.
        std::string error = "the name could leave the game folder";
        auto target = safeJoin(data, filename);
        if (target && !staysInGameFolder(*target)) {
            error = "the folder " + parentPath(*target) + " leads out of the game folder";
            target.reset();
        }
        // One rename replaces the old archive, so a failed move leaves it as it was.
        if (!target || !platform::replaceFile(localPath, *target, &error)) {
            // The archive stays staged, so the download still counts as a success, with the
            // install pending.
            logWarning(strf("Failed to install %s: %s", name, error.c_str()));
            return PatchState::Pending;
        }
        logInfo(strf("Installed %s to Data/", name));
        return PatchState::Updated;
    }
    if (isAppBinary(filename))
        return isStagedPath(localPath) ? PatchState::Pending : PatchState::Updated;
    if (isGameExecutableName(filename))
        return parentPath(localPath) == getTempDownloadDir() ? PatchState::Pending : PatchState::Updated;
    return PatchState::Updated;
}

// Compares path text only and never asks the disk. With /g/tmp as the staging folder, /g/tmp/a/b
// gives a/b and is staged, while /g/Data/x gives ../Data/x and is not; the folder itself is not
// either.
bool isStagedPath(const std::string& localPath) {
    fs::path base = platform::toPath(getTempDownloadDir()).lexically_normal();
    fs::path rel = platform::toPath(localPath).lexically_normal().lexically_relative(base);
    if (rel.empty() || rel == ".")
        return false;
    return *rel.begin() != "..";
}

} // namespace brantock
