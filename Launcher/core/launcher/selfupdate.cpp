#include "core/launcher/selfupdate.h"

#include "core/download/download_context.h"
#include "core/download/partial_file.h"
#include "core/download/source_policy.h"
#include "core/download/transfer.h"
#include "core/files/checksum.h"
#include "core/support/config.h"
#include "core/support/digest.h"
#include "core/support/logger.h"
#include "core/support/paths.h"
#include "core/support/text.h"
#include "platform/platform.h"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace brantock {

namespace {

// The marker holds one version text; anything larger is not one of ours.
constexpr size_t maxMarkerBytes = 4096;

std::vector<std::string_view> splitDots(std::string_view v) {
    std::vector<std::string_view> parts;
    for (;;) {
        size_t dot = v.find('.');
        parts.push_back(v.substr(0, dot));
        if (dot == std::string_view::npos)
            return parts;
        v.remove_prefix(dot + 1);
    }
}

// A decimal integer with an optional sign; anything else counts as 0. Numbers beyond
// the 64-bit range are still numbers, so they keep their order at the range's ends.
int64_t partValue(std::string_view part) {
    if (!part.empty() && part.front() == '+') {
        part.remove_prefix(1);
        if (!part.empty() && part.front() == '-')
            return 0;
    }
    int64_t value = 0;
    const char* end = part.data() + part.size();
    auto [ptr, ec] = std::from_chars(part.data(), end, value);
    if (ptr != end)
        return 0;
    if (ec == std::errc::result_out_of_range)
        return part.front() == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return ec == std::errc() ? value : 0;
}

std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view space = " \t\n\v\f\r";
    size_t begin = s.find_first_not_of(space);
    if (begin == std::string_view::npos)
        return {};
    return s.substr(begin, s.find_last_not_of(space) - begin + 1);
}

void removeQuietly(const std::string& path) {
    std::error_code ec;
    fs::remove(platform::toPath(path), ec);
}

} // namespace

bool versionNewer(std::string_view a, std::string_view b) {
    std::vector<std::string_view> pa = splitDots(a), pb = splitDots(b);
    for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
        int64_t x = i < pa.size() ? partValue(pa[i]) : 0;
        int64_t y = i < pb.size() ? partValue(pb[i]) : 0;
        if (x != y)
            return x > y;
    }
    return false;
}

Result<std::string> selfPath() {
    std::string error;
    auto exe = platform::executablePath(&error);
    if (!exe)
        return Error{error};
    std::error_code ec;
    fs::path resolved = fs::canonical(platform::toPath(*exe), ec);
    if (ec)
        return std::move(*exe);
    return platform::fromPath(resolved);
}

std::string updateAttemptFile(const GameFolder& folder) {
    return joinPath(folder.logs(), "launcher_update_attempt");
}

void cleanupSelfUpdate() {
    auto self = selfPath();
    if (!self)
        return;
    removeQuietly(*self + ".old");
    removeQuietly(*self + ".new");
    // The side file of the bytes kept between the attempts of an earlier run.
    removeQuietly(*self + ".new.meta");
    removeQuietly(*self + ".new.meta.tmp");
}

namespace {

// The build's own proof, on the digests taken as its bytes were written (a resume reads
// the kept ones once to go on from them): the size the register allows, its MD5 (which
// the register must give) and its SHA-256 when given. The file is not read again here,
// so nothing can swap it between the check and the start.
bool checkBuild(const LauncherAsset& asset, const Expectation& want, PartialFile& part, TransferOutcome& outcome) {
    std::error_code ec;
    auto size = fs::file_size(platform::toPath(part.path()), ec);
    const int64_t written = ec ? 0 : static_cast<int64_t>(size);
    const StreamHasher::Digests digests = outcome.hasher ? outcome.hasher->finish() : StreamHasher::Digests{};
    auto refuse = [&](TransferOutcome::Fault fault, std::string detail) {
        part.removeBoth();
        outcome.end = TransferOutcome::End::Fatal;
        outcome.badBytes = true;
        outcome.nextSource = true;
        outcome.fault = fault;
        outcome.detail = std::move(detail);
        outcome.logLine = outcome.message = outcome.detail;
        return false;
    };
    if (outcome.total >= 0 && written != outcome.total)
        return refuse(TransferOutcome::Fault::Size,
                      strf("got %lld bytes where the server announced %lld", static_cast<long long>(written),
                           static_cast<long long>(outcome.total)));
    if (want.bound && written < want.bound->min)
        return refuse(TransferOutcome::Fault::Size,
                      strf("got %lld bytes where the register allows %lld to %lld", static_cast<long long>(written),
                           static_cast<long long>(want.bound->min), static_cast<long long>(want.bound->max)));
    if (asset.checksum.empty() || !equalsNoCase(digests.md5, asset.checksum))
        return refuse(TransferOutcome::Fault::Content,
                      strf("got %s, register says %s", digests.md5.c_str(), asset.checksum.c_str()));
    if (!asset.sha256.empty() && !equalsNoCase(digests.sha256, asset.sha256))
        return refuse(TransferOutcome::Fault::Content,
                      strf("SHA-256 %s, register says %s", digests.sha256.c_str(), asset.sha256.c_str()));
    return true;
}

// The existing log line's words for how the fetch ended: "<what>: <why>".
std::pair<std::string, std::string> failureOf(const TransferOutcome& outcome, const std::string& path) {
    using Fault = TransferOutcome::Fault;
    switch (outcome.fault) {
    case Fault::Size:
        return {"size", outcome.detail};
    case Fault::Content:
        return {"checksum", outcome.detail};
    case Fault::Create:
        return {"create " + path, outcome.detail};
    case Fault::None:
        return {"download", outcome.end == TransferOutcome::End::Cancelled ? "cancelled" : outcome.message};
    default:
        return {"download", outcome.detail};
    }
}

void updateFrom(const GameFolder& folder, const std::optional<LauncherRelease>& rel,
                const std::vector<std::string>& mirrors, DownloadContext& context,
                const std::function<void(const std::string&)>& status, bool requireSha256, const Translator& language) {
    auto show = [&](const std::string& text) {
        if (status)
            status(text);
    };
    if (!rel)
        return;
    const std::optional<LauncherAsset> asset = rel->asset();
    if (!asset || asset->file.empty())
        return;
    const std::string& version = rel->version;
    const std::string current(appVersion);
    if (!versionNewer(version, current))
        return;

    // The marker stops a restart loop when a new build still reports the old version.
    const std::string marker = updateAttemptFile(folder);
    if (auto tried = platform::readWholeFile(marker, maxMarkerBytes);
        tried && trimSpace(*tried) == trimSpace(version)) {
        logWarning(strf("Launcher update to v%s was already attempted and this is still v%s - skipping",
                        version.c_str(), current.c_str()));
        return;
    }

    if (requireSha256 && asset->sha256.empty()) {
        logError("Launcher update refused: no SHA-256 for the build");
        show(language.translate("SelfUpdate", "Launcher update failed - see the log"));
        return;
    }

    const Result<std::string> self = selfPath();
    if (!self) {
        logError("Launcher update: cannot locate own binary: " + self.error());
        return;
    }
    const std::string newPath = *self + ".new";
    const std::string oldPath = *self + ".old";
    const std::string url = launcherURL() + asset->file;

    show(fillText(language.translate("SelfUpdate", "Updating launcher to v%1..."), {version}));
    logInfo(strf("Launcher update: v%s -> v%s from %s", current.c_str(), version.c_str(), url.c_str()));

    makeOwnFolder(folder.path(), parentPath(marker));
    if (auto f = openOwnFile(marker, platform::File::Mode::Truncate, 0644, folder.path())) {
        f->writeAll(version.data(), version.size());
        f->close();
    }

    // The bytes are kept between attempts under the name the new build takes beside
    // the running one, executable from the start: one rename puts it in place.
    PartialFile part(context.partials);
    part.acquireAt(
        newPath, "launcher " + asset->file,
        strf("%s\n%s\n%.17g\n%s", version.c_str(), asset->checksum.c_str(), asset->sizeMB, asset->sha256.c_str()),
        0755);
    auto fail = [&](const std::string& msg, const std::string& err) {
        part.discard();
        removeQuietly(newPath);
        logError(strf("Launcher update: %s: %s", msg.c_str(), err.c_str()));
        show(language.translate("SelfUpdate", "Launcher update failed - see the log"));
    };

    // The build's size in the register bounds what is written, whatever the server says.
    Expectation want{asset->file,   asset->file,         *self, asset->checksum,
                     asset->sha256, {parentPath(*self)}, false, allowedSize(asset->sizeMB)};
    want.md5Always = true;
    // Nobody shows this transfer's progress: a closed queue drops it without waiting.
    ProgressQueue progress(1);
    progress.close();
    const CancelSignal never;
    TransferOutcome fetched = fetchFromList(sourcesOf(url, mirrors), want, part, context, progress, never,
                                            [&](const Expectation& w, PartialFile& p, TransferOutcome& o,
                                                const DownloadContext&) { return checkBuild(*asset, w, p, o); });
    // The transfer synced the complete file before it ended: a power cut after the swap
    // must not leave an empty executable behind.
    if (fetched.end != TransferOutcome::End::Complete) {
        auto [what, why] = failureOf(fetched, newPath);
        fail(what, why);
        return;
    }

    removeQuietly(oldPath);
    std::string error;
    if (!platform::replaceFile(*self, oldPath, &error)) {
        fail("rename running launcher", error);
        return;
    }
    if (context.selfUpdateSwapHook)
        context.selfUpdateSwapHook(newPath);
    if (!platform::replaceFile(newPath, *self, &error)) {
        platform::replaceFile(oldPath, *self);
        fail("install new launcher", error);
        return;
    }
    part.committed();

    if (context.beforeRestart)
        context.beforeRestart();
    if (!platform::startProcess(*self, platform::commandLineArguments(), parentPath(*self), &error)) {
        logError(strf("Launcher update: installed v%s but could not restart it: %s", version.c_str(), error.c_str()));
        show(fillText(language.translate("SelfUpdate", "Launcher updated to v%1 - please restart it"), {version}));
        return;
    }
    logInfo(strf("Launcher update: v%s installed, restarting", version.c_str()));
    platform::exitNow(0);
}

} // namespace

void selfUpdate(const GameFolder& folder, const PatchRegister& document, DownloadContext& context,
                const std::function<void(const std::string&)>& status, bool requireSha256, const Translator& language) {
    updateFrom(folder, document.launcher, document.mirrors, context, status, requireSha256, language);
}

void selfUpdate(const GameFolder& folder, const std::optional<LauncherRelease>& rel,
                const std::function<void(const std::string&)>& status, bool requireSha256) {
    DownloadContext context;
    updateFrom(folder, rel, {}, context, status, requireSha256, {});
}

} // namespace brantock
