/*
 * Tries to update an installed file by fetching a delta and applying it to the installed copy. An
 * empty result leaves the caller to download the whole file; a DownloadResult settles the matter.
 * Two partial files are in play, the fetched delta and the file made from it. The made file goes
 * on to placement only once its hashes agree with the register's.
 */
#include "core/download/delta_download.h"

#include "core/download/disk_space.h"
#include "core/download/download_context.h"
#include "core/download/listed_file.h"
#include "core/download/partial_file.h"
#include "core/download/place_file.h"
#include "core/download/source_policy.h"
#include "core/files/delta.h"
#include "core/files/installed_files.h"
#include "core/net/http.h"
#include "core/register/patch_register.h"
#include "core/support/config.h"
#include "core/support/logger.h"
#include "core/support/paths.h"
#include "core/support/text.h"

#include <algorithm>

namespace brantock {

std::optional<DownloadResult> downloadDelta(const Expectation& full, const FileClass& file,
                                            const FilePlacement& placement, const PatchRegisterClient& pr,
                                            DownloadContext& context, ProgressQueue& progress,
                                            const CancelSignal& cancel) {
    const std::string& filename = full.name;
    const char* name = filename.c_str();
    auto entry = pr.patchInfo(filename);
    // Returns without a log line, since no delta is on offer. The SHA-256 is required because the
    // made file is checked against it at the end.
    if (!entry || entry->deltas.empty() || full.sha256.empty())
        return std::nullopt;
    const auto& installed = placement.installed;
    if (!installed || !fileExists(*installed))
        return std::nullopt;
    auto fallBack = [&](const std::string& why) -> std::optional<DownloadResult> {
        logInfo(strf("Downloading all of %s: %s", name, why.c_str()));
        return std::nullopt;
    };
    auto have = installedSha256(pr.folder(), filename, *installed);
    if (!have)
        return fallBack("the installed file cannot be read");
    // A delta fits only the exact content it was made from, so it is chosen by the installed
    // file's hash and not by a version number.
    auto delta = std::find_if(entry->deltas.begin(), entry->deltas.end(),
                              [&](const DeltaRef& d) { return d.fromSha256 == *have; });
    if (delta == entry->deltas.end())
        return fallBack("no delta starts from the installed version");
    int64_t fullBytes = registerSize(pr, filename);
    // The bound is dereferenced further down, so its presence has to be settled here.
    if (fullBytes < 0 || !full.bound)
        return fallBack("the register gives no size to check the delta's result against");
    // The delta and the made file lie in the partial folder together, so the sum is needed: a 30
    // MB delta for a 900 MB file asks for 930 MB.
    if (!checkFreeSpace(context, filename, {partialFolder(pr.folder())}, delta->size + fullBytes))
        return fallBack("not enough disk space for the delta and the file it makes");

    // The delta is fetched as a file in its own right, with its own name and SHA-256. Equal ends
    // of the range admit only its exact size, while the player still sees the full file's display
    // name.
    Expectation want{delta->file,    full.displayName,
                     full.localPath, "",
                     delta->sha256,  {partialFolder(pr.folder())},
                     true,           ByteRange{delta->size, delta->size}};
    PartialFile part(context.partials);
    if (Status acquired = part.acquire(pr.folder(), delta->file, contentIdentity(pr, delta->file)); !acquired)
        return fallBack(acquired.error());
    std::string url = baseURL() + http::escapePath(delta->file);
    logInfo(strf("Downloading %s as a delta of %lld bytes from %s", name, static_cast<long long>(delta->size),
                 url.c_str()));
    // A cancel returns a result and not nullopt, so the caller does not take it as a request for
    // the full file. The delta's part is kept, not discarded.
    auto cancelled = [&] {
        part.keep();
        logInfo("Download cancelled: " + filename);
        return DownloadResult{filename, false, "Cancelled", PatchState::Missing};
    };
    TransferOutcome fetched = fetchFromSources(url, want, part, pr, context, progress, cancel);
    if (fetched.end == TransferOutcome::End::Cancelled)
        return cancelled();
    if (fetched.end != TransferOutcome::End::Complete) {
        part.keep();
        return fallBack("the delta failed: " + (fetched.badBytes ? fetched.logLine : fetched.message));
    }
    // The size the delta will produce is read before anything is applied, so one that announces a
    // wrong size is dropped before any output is made.
    auto makes = deltaContentSize(part.path());
    if (!makes) {
        part.discard();
        return fallBack("the delta cannot be applied: " + makes.error());
    }
    if (static_cast<int64_t>(*makes) < full.bound->min || static_cast<int64_t>(*makes) > full.bound->max) {
        part.discard();
        return fallBack(strf("the delta makes %llu bytes where the register announces %lld",
                             static_cast<unsigned long long>(*makes), static_cast<long long>(fullBytes)));
    }

    PartialFile result(context.partials);
    // The prefix makes this identity differ from contentIdentity() alone, which sets bytes made
    // from a delta apart from bytes fetched for the same file.
    if (Status acquired = result.acquire(pr.folder(), filename, "made from a delta: " + contentIdentity(pr, filename));
        !acquired) {
        part.discard();
        return fallBack(acquired.error());
    }
    // Stops when the player cancels or the whole context aborts. The last argument asks for an MD5
    // only if the register has one to compare.
    DeltaApplication applied = applyDelta(
        *installed, part.path(), result.path(), *makes, [&] { return cancel.cancelled() || context.aborted(); },
        !full.md5.empty());
    // Must come before the delta is discarded: the half-made file goes, but cancelled() still
    // keeps the complete delta.
    if (applied.cancelled) {
        result.discard();
        return cancelled();
    }
    part.discard();
    if (!applied.error.empty()) {
        result.discard();
        return fallBack("the delta cannot be applied: " + applied.error);
    }
    // The delta's own hash showed only that it arrived intact; this one shows that applying it to
    // the installed file gave the content the register names.
    if (applied.sha256 != full.sha256) {
        result.discard();
        return fallBack(strf("the file the delta made has the SHA-256 %s, not the register's %s",
                             applied.sha256.c_str(), full.sha256.c_str()));
    }
    if (!full.md5.empty() && applied.md5 != full.md5) {
        result.discard();
        return fallBack(strf("the file the delta made has the MD5 %s, not the register's %s", applied.md5.c_str(),
                             full.md5.c_str()));
    }
    logInfo(strf("Applied the delta of %s: %lld bytes fetched for %llu", name, static_cast<long long>(delta->size),
                 static_cast<unsigned long long>(applied.size)));
    return placeVerified(pr.folder(), filename, result, file, placement, full.sha256,
                         "Downloaded " + filename + " (delta)");
}

} // namespace brantock
