/*
 * Fetches one file by trying a list of sources in turn until one delivers bytes that pass a check.
 * Both public fetch functions run the same loop, fetchInTurn, and differ in the source list, the
 * check and how loudly bad bytes are logged. The loop acts on the flags of each TransferOutcome:
 * start over at once, wait and retry, go to the next source, or give up. The same PartialFile
 * passes through all attempts, so a retry or a mirror can continue what an earlier attempt left.
 */
#include "core/download/source_policy.h"

#include "core/download/download_context.h"
#include "core/net/http.h"
#include "core/register/patch_register.h"
#include "core/support/config.h"
#include "core/support/logger.h"
#include "core/support/text.h"

#include <chrono>
#include <thread>

namespace brantock {

namespace {

// One attempt and up to three retries, after 1, 2 and 4 seconds.
constexpr int maxAttempts = 4;

// Waits before a retry; false when a cancel (or the program's end) came first.
bool waitUnlessCancelled(int seconds, const DownloadContext& context, const CancelSignal& cancel) {
    // The unit scales the delay: with retryUnitMs at 1000, a delay of 4 waits 4000 ms. The wait is
    // cut into 20 ms naps so that a cancel is noticed quickly.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(seconds * context.retryUnitMs.load());
    while (std::chrono::steady_clock::now() < until) {
        if (cancel.cancelled() || context.aborted())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A cancel may arrive during the last nap, after which the loop is not entered again.
    return !cancel.cancelled() && !context.aborted();
}

// Built from scratch, so no fault or message of an earlier attempt travels with a cancel.
TransferOutcome cancelledOutcome() {
    TransferOutcome out;
    out.end = TransferOutcome::End::Cancelled;
    return out;
}

enum class Reporting { PatchFile, ByCaller };

TransferOutcome fetchInTurn(const std::vector<std::string>& sources, const Expectation& want, PartialFile& part,
                            const DownloadContext& context, ProgressQueue& progress, const CancelSignal& cancel,
                            const FetchedCheck& check, Reporting reporting) {
    const char* name = want.name.c_str();
    TransferOutcome last;
    for (size_t source = 0; source < sources.size(); ++source) {
        // These allowances and the attempt count belong to one source; the next source begins with
        // fresh ones.
        bool restarted = false, refetched = false;
        for (int attempt = 1;;) {
            TransferOutcome a = transferOnce(sources[source], want, part, context, progress, cancel);
            if (a.end == TransferOutcome::End::Complete) {
                // A failed check has rewritten the outcome, so the tests below treat it like any
                // other failed transfer.
                if (check(want, part, a, context))
                    return a;
                // The kept bytes may be what was wrong: the source gets one fresh start.
                if (a.resumed && !refetched) {
                    refetched = true;
                    logInfo(strf("Starting %s over: the resumed file does not match the register", name));
                    continue;
                }
            } else if (a.badBytes) {
                if (reporting == Reporting::PatchFile)
                    logError(a.logLine);
                else
                    logWarning(a.logLine);
            }
            if (a.end == TransferOutcome::End::Cancelled)
                return cancelledOutcome();
            // One immediate restart is free and does not count as an attempt. A second request to
            // start over from the same source falls through to the delayed retry.
            if (a.startOver && !restarted) {
                restarted = true;
                continue;
            }
            if (a.end == TransferOutcome::End::Retry && attempt < maxAttempts) {
                // Attempts 1, 2 and 3 give 1, 2 and 4 seconds; attempt 4 fails the condition above
                // and gets no further wait.
                int delay = 1 << (attempt - 1);
                logWarning(
                    strf("Retrying %s in %d s (%d of %d): %s", name, delay, attempt, maxAttempts, a.reason.c_str()));
                if (!waitUnlessCancelled(delay, context, cancel))
                    return cancelledOutcome();
                ++attempt;
                continue;
            }
            if (a.nextSource && source + 1 < sources.size()) {
                logWarning(strf("Fetching %s from mirror %s after: %s", name, http::hostOf(sources[source + 1]).c_str(),
                                a.message.c_str()));
                break;
            }
            return a;
        }
    }
    // Reached only with an empty source list, since the loop breaks only when another source
    // follows.
    return last;
}

} // namespace

std::vector<std::string> sourcesOf(const std::string& url, const PatchRegisterClient& pr) {
    return sourcesOf(url, pr.document()->mirrors);
}

std::vector<std::string> sourcesOf(const std::string& url, const std::vector<std::string>& mirrors) {
    std::vector<std::string> sources{url};
    const std::string& base = baseURL();
    if (url.compare(0, base.size(), base) != 0)
        return sources;
    // The part after the base URL is appended unchanged: with base "B/" and mirror "M/",
    // "B/p/x.mpq" becomes "M/p/x.mpq". A mirror must therefore end in a slash just where the base
    // does.
    for (const std::string& mirror : mirrors)
        sources.push_back(mirror + url.substr(base.size()));
    return sources;
}

TransferOutcome fetchFromSources(const std::string& url, const Expectation& want, PartialFile& part,
                                 const PatchRegisterClient& pr, const DownloadContext& context, ProgressQueue& progress,
                                 const CancelSignal& cancel) {
    return fetchInTurn(sourcesOf(url, pr), want, part, context, progress, cancel, verifyFetched, Reporting::PatchFile);
}

TransferOutcome fetchFromList(const std::vector<std::string>& sources, const Expectation& want, PartialFile& part,
                              const DownloadContext& context, ProgressQueue& progress, const CancelSignal& cancel,
                              const FetchedCheck& check) {
    return fetchInTurn(sources, want, part, context, progress, cancel, check, Reporting::ByCaller);
}

} // namespace brantock
