/*
 * Makes one HTTP request for a file, streams the body to a partial file while hashing it, and
 * sorts the end into Complete, Retry, Fatal or Cancelled. Transfer::run resumes from kept bytes
 * where it can. The response callback accepts or refuses the answer before any body is written,
 * and the data callback handles each chunk. A callback that refuses returns false after noting its
 * reason in a string member, and outcomeOf reads those strings once the request is over.
 * verifyFetched is a separate step for a Complete outcome, as it needs the finished file and the
 * hasher that outcome carries.
 */
#include "core/download/transfer.h"

#include "core/download/disk_space.h"
#include "core/download/download_context.h"
#include "core/download/partial_file.h"
#include "core/download/space_claims.h"
#include "core/net/http.h"
#include "core/support/logger.h"
#include "core/support/text.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace brantock {

namespace {

constexpr size_t chunkSize = 65536;

// The validator that proves on a later request that the server still has the same
// content: a strong ETag, else Last-Modified; empty when the server gives neither.
std::string validatorOf(const http::Response& r) {
    // An ETag starting with "W/" is weak: it does not promise identical bytes, which If-Range
    // needs, so Last-Modified is used instead.
    if (!r.etag.empty() && r.etag.rfind("W/", 0) != 0)
        return r.etag;
    return r.lastModified;
}

// Why `length` bytes are outside what the register allows for `want`; empty when they are not.
std::string boundDetail(const Expectation& want, const char* what, int64_t length) {
    // Both limits are inclusive, and without a bound every length passes.
    if (!want.bound || (length >= want.bound->min && length <= want.bound->max))
        return "";
    return strf("%s %lld bytes where the register allows %lld to %lld", what, static_cast<long long>(length),
                static_cast<long long>(want.bound->min), static_cast<long long>(want.bound->max));
}

// The log line when `length` bytes are outside what the register allows for `want`.
std::string outsideBound(const Expectation& want, const char* what, int64_t length) {
    std::string detail = boundDetail(want, what, length);
    return detail.empty() ? detail : strf("Size mismatch for %s: %s", want.name.c_str(), detail.c_str());
}

// One request's state between libcurl's callbacks and the outcome.
class Transfer {
public:
    Transfer(const Expectation& want, PartialFile& part, const DownloadContext& context, ProgressQueue& progress,
             const CancelSignal& cancel)
        : want(want), name(want.name.c_str()), part(part), context(context), progress(progress), cancel(cancel) {}

    TransferOutcome run(const std::string& url);

private:
    bool onResponse(const http::Response& response);
    bool onResumed(const http::Response& response);
    // Fills two texts at once: the bare detail for the fault and the full line for the log. A
    // non-empty sizeRefused is also what later tells outcomeOf that the size was the reason.
    bool refusedBySize(const char* what, int64_t length) {
        sizeDetail = boundDetail(want, what, length);
        sizeRefused = outsideBound(want, what, length);
        return !sizeRefused.empty();
    }
    bool hashKept();
    bool onData(const char* data, size_t n);
    TransferOutcome outcomeOf(const http::Result& result);
    TransferOutcome fatal(std::string logLine, std::string message);
    TransferOutcome retry(std::string reason, std::string logLine, std::string message, bool nextSource);
    // The total is that of the whole file, even on a resume. md5Always asks for an MD5 even when
    // there is none to compare with.
    void makeHasher(int64_t total) {
        out.hasher = std::make_unique<StreamHasher>(want.md5Always || !want.md5.empty(), !want.sha256.empty(), total);
    }
    void setFault(TransferOutcome::Fault kind, std::string why) {
        out.fault = kind;
        out.detail = std::move(why);
    }

    const Expectation& want;
    // Points into want.name, so the Expectation must outlive this object.
    const char* name;
    PartialFile& part;
    const DownloadContext& context;
    ProgressQueue& progress;
    const CancelSignal& cancel;
    // Filled step by step by the callbacks and moved out at the end, so a Transfer serves one run
    // only.
    TransferOutcome out;
    // The next byte's position in the file is kept + received: kept comes from earlier requests,
    // received counts this body alone.
    int64_t kept = 0, received = 0;
    std::chrono::steady_clock::time_point started;
    http::Options options;
    // Empty means no such trouble. Each refusal must leave text in one of these, or outcomeOf
    // cannot tell it from a transfer that went well.
    std::string openError, writeError, badInput, noSpace, sizeRefused, sizeDetail;
    // What this request is still to write, counted by the other downloads' space checks.
    SpaceClaim claim{context.spaceClaims};
};

TransferOutcome Transfer::run(const std::string& url) {
    kept = part.kept();
    // More kept bytes than the file may have can only be wrong.
    if ((kept == 0 && !part.validator().empty()) || (want.bound && kept > want.bound->max)) {
        // This also clears a validator left without any bytes. Either way the request then goes
        // out without a range.
        part.removeBoth();
        kept = 0;
    }
    started = std::chrono::steady_clock::now();
    options.network = context.network;
    options.idleSeconds = context.idleLimitSeconds.load();
    options.bufferSize = chunkSize;
    options.cancelled = [this] { return cancel.cancelled(); };
    // If-Range lets the server decide: unchanged content is answered with 206 and the remaining
    // bytes, changed content with 200 and the whole file. onResponse handles both, so no separate
    // request is needed to ask whether the file is still the same.
    if (kept > 0) {
        options.rangeFrom = kept;
        options.headers.push_back("If-Range: " + part.validator());
    }
    http::Result result = http::request(
        url, options, [this](const http::Response& response) { return onResponse(response); },
        [this](const char* data, size_t n) { return onData(data, n); });
    return outcomeOf(result);
}

bool Transfer::onResponse(const http::Response& response) {
    context.multiplexing = response.multiplexed;
    if (response.status == 206 && kept > 0)
        return onResumed(response);
    // No reason is noted here because outcomeOf judges these answers by their status. A 206 that
    // was not asked for ends up here too.
    if (response.status != 200)
        return false;
    if (kept > 0)
        logInfo(strf("Starting %s over: the server sent the whole file", name));
    // The body now starts at byte 0, and the bound check and the progress both add kept to what
    // was received.
    kept = 0;
    out.total = response.contentLength;
    // A negative total means the server announced no length; then only the register's bound, if
    // there is one, limits the body in onData.
    if (out.total >= 0 && refusedBySize("the server declares", out.total))
        return false;
    // Room is claimed before part.begin, so a full disk is noticed before the partial file is
    // touched.
    if (Status space = claimFreeSpace(context, want.name, want.spacePlaces, out.total, claim); !space) {
        noSpace = space.error();
        return false;
    }
    makeHasher(out.total);
    Status begun = part.begin(validatorOf(response));
    openError = begun.error();
    return begun.ok();
}

bool Transfer::onResumed(const http::Response& response) {
    auto range = http::parseContentRange(response.contentRange);
    int64_t length = range ? range->last - range->first + 1 : -1;
    // The range must start right after the kept bytes and run to the end of the file. With 100
    // bytes kept, "bytes 100-999/1000" passes with a length of 900, which Content-Length must
    // match if given. An unknown complete size is refused, as the end could not be checked.
    if (!range || range->first != kept || range->complete < 0 || range->last != range->complete - 1 ||
        (response.contentLength >= 0 && response.contentLength != length)) {
        badInput = strf("the server answered a request for the bytes from %lld on with Content-Range "
                        "\"%s\"",
                        static_cast<long long>(kept), response.contentRange.c_str());
        return false;
    }
    // A 206 without any validator is accepted, since the server has already answered the If-Range
    // condition by sending it.
    std::string validator = validatorOf(response);
    if (!validator.empty() && validator != part.validator()) {
        badInput = strf("the server's validator changed from %s to %s during the resume", part.validator().c_str(),
                        validator.c_str());
        return false;
    }
    // The size of the whole file, not of this body; the space claim below therefore takes off the
    // kept bytes.
    out.total = range->complete;
    if (refusedBySize("the server declares", out.total))
        return false;
    if (Status space = claimFreeSpace(context, want.name, want.spacePlaces, out.total - kept, claim); !space) {
        noSpace = space.error();
        return false;
    }
    if (Status appended = part.append(); !appended) {
        openError = appended.error();
        return false;
    }
    makeHasher(out.total);
    // Must come before the first onData call, because the digests depend on the kept bytes being
    // fed ahead of the new ones.
    if (!hashKept())
        return false;
    logInfo(strf("Resuming %s at byte %lld of %lld", name, static_cast<long long>(kept),
                 static_cast<long long>(out.total)));
    out.resumed = true;
    return true;
}

// The kept bytes are hashed once more, so every digest covers the whole file.
bool Transfer::hashKept() {
    // With no digest wanted, reading the kept bytes again would be wasted work.
    if (!out.hasher->active())
        return true;
    auto in = platform::File::open(part.path(), platform::File::Mode::Read, 0, &openError);
    if (!in)
        return false;
    std::vector<char> buffer(1 << 20);
    for (int64_t at = 0; at < kept;) {
        size_t piece = static_cast<size_t>(std::min<int64_t>(kept - at, buffer.size()));
        auto got = in->readAt(static_cast<uint64_t>(at), buffer.data(), piece, &openError);
        if (!got || *got != piece) {
            // A short read brings no error text of its own, yet outcomeOf recognises this failure
            // only by a non-empty openError.
            if (openError.empty())
                openError = "the kept bytes ended early";
            return false;
        }
        out.hasher->feed(buffer.data(), *got);
        at += static_cast<int64_t>(*got);
    }
    return true;
}

bool Transfer::onData(const char* data, size_t n) {
    // Stopped before the bytes past the bound are written: a body that never ends
    // fills no disk.
    if (want.bound && kept + received + static_cast<int64_t>(n) > want.bound->max) {
        sizeDetail = strf("the server sent more than the %lld bytes the register allows",
                          static_cast<long long>(want.bound->max));
        sizeRefused = strf("Size mismatch for %s: %s", name, sizeDetail.c_str());
        return false;
    }
    // With 1000 bytes announced, 400 kept and 590 received, a chunk of 20 would reach 1010 and is
    // refused before it is written.
    if (out.total >= 0 && kept + received + static_cast<int64_t>(n) > out.total) {
        badInput = strf("the server sent more than the %lld bytes it announced", static_cast<long long>(out.total));
        return false;
    }
    if (Status written = part.write(data, n); !written) {
        writeError = written.error();
        return false;
    }
    // The claim shrinks only after the write succeeded: from then on the bytes show up as used
    // disk space and must not be counted twice.
    claim.wrote(static_cast<int64_t>(n));
    // Hashed in the same pass that writes it: the file is never read again.
    out.hasher->feed(data, n);
    received += static_cast<int64_t>(n);
    progress.send(DownloadProgress{want.displayName, kept + received, out.total, want.delta, kept, started});
    context.speedLimit.received(n, options.cancelled);
    return true;
}

// Sets only the end and its texts. Callers set the fault, badBytes and nextSource beforehand,
// because out is moved away here.
TransferOutcome Transfer::fatal(std::string logLine, std::string message) {
    out.end = TransferOutcome::End::Fatal;
    out.logLine = std::move(logLine);
    out.message = std::move(message);
    return std::move(out);
}

TransferOutcome Transfer::retry(std::string reason, std::string logLine, std::string message, bool nextSource) {
    out.end = TransferOutcome::End::Retry;
    out.reason = std::move(reason);
    out.nextSource = nextSource;
    out.logLine = std::move(logLine);
    out.message = std::move(message);
    return std::move(out);
}

// The order of the tests carries meaning. The status comes before the noted reasons, and those
// come before result.error, so a transfer stopped by a callback is reported with the callback's
// own reason. Each branch also decides the fate of the partial file: removeBoth where its bytes
// are of no use, no removal where a later request may continue them.
TransferOutcome Transfer::outcomeOf(const http::Result& result) {
    if (result.cancelled) {
        out.end = TransferOutcome::End::Cancelled;
        return std::move(out);
    }
    if (!result.responded) {
        std::string logLine = strf("Download failed for %s: %s", name, result.error.c_str());
        setFault(TransferOutcome::Fault::Source, result.error);
        // A refused protocol would be refused again, so this source gets no retry and the next one
        // is tried at once.
        if (result.protocolRefused) {
            out.nextSource = true;
            return fatal(logLine, "Download failed: " + result.error);
        }
        return retry(result.error, logLine, "Download failed: " + result.error, true);
    }
    long status = result.response.status;
    if (status == 416 && kept > 0) {
        logInfo(
            strf("Starting %s over: the server refused to resume at byte %lld", name, static_cast<long long>(kept)));
        // Without kept bytes the next request carries no range, so it cannot run into the same
        // refusal.
        part.removeBoth();
        setFault(TransferOutcome::Fault::Source, "HTTP " + result.response.statusLine);
        out.end = TransferOutcome::End::Retry;
        out.startOver = true;
        return std::move(out);
    }
    // Must stand before the next test, which lets 206 through. A partial answer to a request for
    // the whole file is unusable.
    if (status == 206 && kept == 0) {
        setFault(TransferOutcome::Fault::Source, "HTTP " + result.response.statusLine);
        return fatal(strf("Download failed for %s: HTTP %s", name, result.response.statusLine.c_str()),
                     "Download failed: HTTP " + result.response.statusLine);
    }
    if (status != 200 && status != 206) {
        std::string text = "HTTP " + result.response.statusLine;
        setFault(TransferOutcome::Fault::Source, text);
        std::string logLine = strf("Download failed for %s: %s", name, text.c_str());
        // "Too many requests" and "unavailable": the server asks for fewer requests at
        // once; the queue hears of it through the context and the file tries again later.
        if (status == 429 || status == 503)
            context.busyAnswers.fetch_add(1);
        // Server errors and 429 may pass, so the same source is asked again before a mirror. A 404
        // is final for this source but a mirror may have the file; other statuses, such as 403,
        // end the fetch.
        if (status >= 500 || status == 429)
            return retry(text, logLine, "Download failed: " + text, true);
        out.nextSource = status == 404;
        return fatal(logLine, "Download failed: " + text);
    }
    if (!sizeRefused.empty()) {
        // The same server would send the same: no retry here, but a mirror may do better.
        part.removeBoth();
        out.badBytes = true;
        out.nextSource = true;
        setFault(TransferOutcome::Fault::Size, sizeDetail);
        return fatal(sizeRefused, "Size validation failed");
    }
    // The partial file stays, as its bytes are not at fault and can be continued once there is
    // room. No mirror is tried, since it would need the same space.
    if (!noSpace.empty()) {
        setFault(TransferOutcome::Fault::Space, noSpace);
        return fatal(noSpace, noSpace);
    }
    if (!badInput.empty()) {
        // Bytes that cannot be trusted to continue the kept ones: none of them is kept.
        part.removeBoth();
        logWarning(strf("Discarding the partial download of %s: %s", name, badInput.c_str()));
        setFault(TransferOutcome::Fault::Source, badInput);
        return retry(badInput, strf("Download failed for %s: %s", name, badInput.c_str()),
                     "Download failed: " + badInput, true);
    }
    if (!openError.empty()) {
        part.removeBoth();
        setFault(TransferOutcome::Fault::Create, openError);
        return fatal(strf("Failed to create file %s: %s", part.path().c_str(), openError.c_str()),
                     "File creation failed: " + openError);
    }
    // Finishing can fail too, and that counts as a write error. It is skipped after a read error,
    // because the file is not complete then.
    if (writeError.empty() && result.error.empty())
        writeError = part.finish().error();
    if (!writeError.empty()) {
        // A full disk is not fixed by asking again, and the bytes written may be damaged.
        part.removeBoth();
        setFault(TransferOutcome::Fault::Write, writeError);
        return fatal(strf("Download write error for %s: %s", name, writeError.c_str()), "Write error: " + writeError);
    }
    if (!result.error.empty()) {
        // Closed but not removed: the next attempt reads part.kept() again and resumes from there.
        part.close();
        setFault(TransferOutcome::Fault::Source, result.error);
        return retry(result.error, strf("Download read error for %s: %s", name, result.error.c_str()),
                     "Read error: " + result.error, true);
    }
    out.end = TransferOutcome::End::Complete;
    return std::move(out);
}

} // namespace

TransferOutcome transferOnce(const std::string& url, const Expectation& want, PartialFile& part,
                             const DownloadContext& context, ProgressQueue& progress, const CancelSignal& cancel) {
    // The temporary lives until run has returned; its destructor then gives back whatever is left
    // of the space claim, however the request ended.
    return Transfer(want, part, context, progress, cancel).run(url);
}

bool verifyFetched(const Expectation& want, PartialFile& part, TransferOutcome& outcome,
                   const DownloadContext& context) {
    const char* name = want.name.c_str();
    std::error_code ec;
    // The error_code overload reports a missing file through ec instead of throwing, and the size
    // then counts as 0.
    auto size = fs::file_size(platform::toPath(part.path()), ec);
    int64_t onDisk = ec ? 0 : static_cast<int64_t>(size);
    std::string logLine, message;
    // Only the mismatch lambda clears this, so it separates size failures, logged as errors, from
    // checksum failures, logged as warnings.
    bool sizeMismatch = true;
    if (outcome.total >= 0 && (ec || onDisk != outcome.total)) {
        logLine = strf("Size mismatch for %s: expected %lld, got %lld", name, static_cast<long long>(outcome.total),
                       static_cast<long long>(onDisk));
        message = "Size validation failed";
    } else if (std::string outside = outsideBound(want, "got", onDisk); !outside.empty()) {
        logLine = outside;
        message = "Size validation failed";
    } else {
        // Without a hasher the digests are empty, so any expected digest fails instead of being
        // skipped.
        StreamHasher::Digests digests = outcome.hasher ? outcome.hasher->finish() : StreamHasher::Digests{};
        if (context.verifyHook && !want.delta)
            context.verifyHook(part.path());
        auto mismatch = [&](const std::string& expected, const std::string& got) {
            sizeMismatch = false;
            logLine = strf("Checksum mismatch for %s: expected %s, got %s", name, expected.c_str(), got.c_str());
            message = "Checksum validation failed";
        };
        // Only digests that want names are compared, MD5 first. If it names none, the size checks
        // above are the whole proof.
        if (!want.md5.empty() && digests.md5 != want.md5)
            mismatch(want.md5, digests.md5);
        else if (!want.sha256.empty() && digests.sha256 != want.sha256)
            mismatch(want.sha256, digests.sha256);
        else
            return true;
    }
    // Bytes the register does not allow are never kept, and never block a source that
    // has the right ones.
    part.removeBoth();
    if (sizeMismatch)
        logError(logLine);
    else
        logWarning(logLine);
    // The outcome arrived as Complete and is rewritten in place. Its resumed flag is left alone,
    // because fetchInTurn reads it to grant the source one fresh start.
    outcome.end = TransferOutcome::End::Fatal;
    outcome.badBytes = true;
    outcome.nextSource = true;
    outcome.logLine = std::move(logLine);
    outcome.message = std::move(message);
    return false;
}

} // namespace brantock
