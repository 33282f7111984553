/*
 * Turns one register name, a single file or a bundle, into verified files in their final places
 * and one result. performDownload splits a bundle into its members and runs downloadOne for each
 * in turn. downloadOne decides the place, collects what the register expects, tries a delta, and
 * otherwise resumes or starts a partial file, fetches into it and hands it to placeVerified.
 * Checks that need no network come first, so a bad name or digest costs no transfer. A failed or
 * cancelled transfer leaves its bytes for the next attempt when they can be resumed.
 */
#include "core/download/downloader.h"

#include "core/download/delta_download.h"
#include "core/download/disk_space.h"
#include "core/download/download_context.h"
#include "core/download/listed_file.h"
#include "core/download/partial_file.h"
#include "core/download/place_file.h"
#include "core/download/source_policy.h"
#include "core/download/transfer.h"
#include "core/register/patch_register.h"
#include "core/support/digest.h"
#include "core/support/logger.h"
#include "core/support/paths.h"
#include "core/support/text.h"

#include <algorithm>

namespace brantock {

namespace {

// The state is fixed at Missing, not looked up, so it says nothing of an older version that may
// still be installed.
DownloadResult failure(const std::string& filename, std::string message) {
    return DownloadResult{filename, false, std::move(message), PatchState::Missing};
}

// Accepts lower case only; this suffices because listedFile has already lowered the register's
// digests.
bool isMd5Text(std::string_view s) {
    return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

} // namespace

void discardStalePartials(const PatchRegisterClient& pr, DownloadContext& context) {
    context.partials.discardStale(pr);
}

// Members run one after another, and the first failure ends the bundle: members placed before it
// stay in place, later ones are not tried. The message names the member, while the result carries
// the bundle's name.
DownloadResult performDownload(const std::string& filename, const PatchRegisterClient& pr, DownloadContext& context,
                               ProgressQueue& progress, const CancelSignal& cancel) {
    auto members = pr.bundleFiles(filename);
    if (!members)
        return downloadOne(filename, filename, pr, context, progress, cancel);
    bool staged = false;
    for (const auto& member : *members) {
        DownloadResult r = downloadOne(member.name, filename, pr, context, progress, cancel);
        if (!r.success)
            return failure(filename, strf("%s: %s", member.name.c_str(), r.message.c_str()));
        // One staged member makes the whole bundle Pending: with results Updated, Pending,
        // Updated, the bundle reports Pending.
        staged = staged || r.finalState == PatchState::Pending;
    }
    return DownloadResult{filename, true, "Downloaded " + filename, staged ? PatchState::Pending : PatchState::Updated};
}

DownloadResult downloadOne(const std::string& filename, const std::string& displayName, const PatchRegisterClient& pr,
                           DownloadContext& context, ProgressQueue& progress, const CancelSignal& cancel) {
    const char* name = filename.c_str();
    const FileClass file = classify(filename);
    const FilePlacement placement = placeDownload(pr.folder(), filename, file);
    const std::string& url = placement.url;
    const std::string& localPath = placement.path;
    logInfo(strf("Downloading %s from %s", name, url.c_str()));
    // An empty path is how placeDownload refuses a name. This must be settled before the path is
    // used for the partial file or the space check.
    if (localPath.empty()) {
        std::string error = "the name could leave the game folder";
        logError(strf("Failed to create file %s: %s", name, error.c_str()));
        return failure(filename, "File creation failed: " + error);
    }

    // Every digest the register gives is checked, and its size bounds the transfer. A
    // digest that is none cannot be checked, so the file cannot be accepted.
    ListedFile listed = listedFile(pr, filename);
    // Filled by position, so the order must follow the fields of Expectation. Both the final
    // folder and the partial folder are named as places that need room.
    Expectation want{filename,      displayName,
                     localPath,     listed.md5,
                     listed.sha256, {parentPath(localPath), partialFolder(pr.folder())},
                     false,         allowedSize(listed.sizeMB)};
    // An empty digest means the register gave none and passes; only a malformed one is refused,
    // here, before any bytes are fetched.
    if (!want.sha256.empty() && !isSha256Text(want.sha256)) {
        logWarning(
            strf("Cannot verify %s: its SHA-256 \"%s\" is not 64 hexadecimal digits", name, want.sha256.c_str()));
        return failure(filename, "Checksum validation failed");
    }
    if (!want.md5.empty() && !isMd5Text(want.md5)) {
        logWarning(strf("Cannot verify %s: its MD5 \"%s\" is not 32 hexadecimal digits", name, want.md5.c_str()));
        return failure(filename, "Checksum validation failed");
    }
    // A returned result is final, whether success or failure. Only nullopt goes on to the whole
    // file.
    if (auto viaDelta = downloadDelta(want, file, placement, pr, context, progress, cancel))
        return std::move(*viaDelta);

    // From here each return is covered by the destructor, which calls keep() and gives the name up
    // for other transfers.
    PartialFile part(context.partials);
    if (Status acquired = part.acquire(pr.folder(), filename, contentIdentity(pr, filename)); !acquired) {
        logError(strf("Failed to create file %s: %s", localPath.c_str(), acquired.error().c_str()));
        return failure(filename, "File creation failed: " + acquired.error());
    }
    // Checked before anything is fetched where the register tells the size.
    if (int64_t size = registerSize(pr, filename); size >= 0) {
        // Only the missing bytes need room. The min stops the difference from going negative: 100
        // bytes listed with 30 kept asks for 70, with 120 kept for 0.
        if (Status space = checkFreeSpace(context, filename, want.spacePlaces, size - std::min(size, part.kept()));
            !space) {
            logError(space.error());
            return failure(filename, space.error());
        }
    }

    TransferOutcome fetched = fetchFromSources(url, want, part, pr, context, progress, cancel);
    if (fetched.end == TransferOutcome::End::Cancelled) {
        part.keep();
        logInfo("Download cancelled: " + filename);
        return failure(filename, "Cancelled");
    }
    if (fetched.end != TransferOutcome::End::Complete) {
        // Bad bytes are not logged here, though the result still carries the message.
        if (!fetched.badBytes && !fetched.logLine.empty())
            logError(fetched.logLine);
        part.keep();
        return failure(filename, fetched.message);
    }
    return placeVerified(pr.folder(), filename, part, file, placement, want.sha256, "Downloaded " + filename);
}

} // namespace brantock
