#include "core/launcher/selfupdate.h"

#include "core/files/checksum.h"
#include "core/support/config.h"
#include "core/support/digest.h"
#include "core/download/downloader.h"
#include "core/net/http.h"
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

// Connection, answer and the whole body of a new build must arrive within this time.
constexpr long downloadTimeoutSeconds = 600;
// The marker holds one version text; anything larger is not one of ours.
constexpr size_t maxMarkerBytes = 4096;

std::mutex hookMu;
std::function<void(const std::string&)> installHook;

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

void runInstallHook(const std::string& newPath) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(hookMu);
        hook = installHook;
    }
    if (hook)
        hook(newPath);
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

std::string updateAttemptFile() {
    return joinPath(getAppDirectory(), "logs", "launcher_update_attempt");
}

void cleanupSelfUpdate() {
    auto self = selfPath();
    if (!self)
        return;
    removeQuietly(*self + ".old");
    removeQuietly(*self + ".new");
}

void setInstallHookForTesting(std::function<void(const std::string& newPath)> hook) {
    std::lock_guard lock(hookMu);
    installHook = std::move(hook);
}

void selfUpdate(const std::optional<LauncherRelease>& rel, const std::function<void(const std::string&)>& status,
                bool requireSha256) {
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
    const std::string marker = updateAttemptFile();
    if (auto tried = platform::readWholeFile(marker, maxMarkerBytes);
        tried && trimSpace(*tried) == trimSpace(version)) {
        logWarning(strf("Launcher update to v%s was already attempted and this is still v%s - skipping",
                        version.c_str(), current.c_str()));
        return;
    }

    if (requireSha256 && asset->sha256.empty()) {
        logError("Launcher update refused: no SHA-256 for the build");
        show("Launcher update failed - see the log");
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

    show(strf("Updating launcher to v%s...", version.c_str()));
    logInfo(strf("Launcher update: v%s -> v%s from %s", current.c_str(), version.c_str(), url.c_str()));

    makeOwnFolder(parentPath(marker));
    if (auto f = openOwnFile(marker, platform::File::Mode::Truncate, 0644)) {
        f->writeAll(version.data(), version.size());
        f->close();
    }

    auto fail = [&](const std::string& msg, const std::string& err) {
        removeQuietly(newPath);
        logError(strf("Launcher update: %s: %s", msg.c_str(), err.c_str()));
        show("Launcher update failed - see the log");
    };

    // The body goes straight into the file; the file is made only for a 200 answer.
    std::optional<platform::File> out;
    std::string createError, writeError, sizeError;
    // The build's size in the register bounds what is written, whatever the server says.
    const std::optional<ByteRange> bound = allowedSize(asset->sizeMB);
    int64_t written = 0;
    // Hashed as it is written: the file is never read back, so nothing can swap it
    // between the check and the start.
    StreamHasher hasher(true, !asset->sha256.empty(), static_cast<int64_t>(asset->sizeMB * 1024 * 1024));
    http::Options options;
    options.timeoutSeconds = downloadTimeoutSeconds;
    http::Result got = http::request(
        url, options,
        [&](const http::Response& r) {
            if (r.status != 200)
                return false;
            if (bound && r.contentLength >= 0 && (r.contentLength < bound->min || r.contentLength > bound->max)) {
                sizeError = strf("the server declares %lld bytes where the register allows %lld to %lld",
                                 static_cast<long long>(r.contentLength), static_cast<long long>(bound->min),
                                 static_cast<long long>(bound->max));
                return false;
            }
            out = platform::File::open(newPath, platform::File::Mode::ReadWriteTruncate, 0755, &createError);
            return out.has_value();
        },
        [&](const char* data, size_t size) {
            if (bound && written + static_cast<int64_t>(size) > bound->max) {
                sizeError = strf("the server sent more than the %lld bytes the register allows",
                                 static_cast<long long>(bound->max));
                return false;
            }
            if (!out || !out->writeAll(data, size, &writeError))
                return false;
            written += static_cast<int64_t>(size);
            hasher.feed(data, size);
            return true;
        });
    const StreamHasher::Digests digests = hasher.finish();

    std::string copyError = !writeError.empty() ? writeError : got.error;
    if (out) {
        // On disk before it takes the launcher's name: a power cut after the swap
        // must not leave an empty executable behind.
        if (copyError.empty() && out->sync(&copyError))
            out->close(&copyError);
        out.reset();
    }
    if (!got.responded) {
        fail("download", got.error);
        return;
    }
    if (got.response.status != 200) {
        fail("download", "HTTP " + got.response.statusLine);
        return;
    }
    if (!sizeError.empty()) {
        fail("size", sizeError);
        return;
    }
    if (!createError.empty()) {
        fail("create " + newPath, createError);
        return;
    }
    if (!copyError.empty()) {
        fail("download", copyError);
        return;
    }

    // Nothing is renamed before the written file has proved to be the announced build.
    if (bound && written < bound->min) {
        fail("size", strf("got %lld bytes where the register allows %lld to %lld", static_cast<long long>(written),
                          static_cast<long long>(bound->min), static_cast<long long>(bound->max)));
        return;
    }
    if (asset->checksum.empty() || !equalsNoCase(digests.md5, asset->checksum)) {
        fail("checksum", strf("got %s, register says %s", digests.md5.c_str(), asset->checksum.c_str()));
        return;
    }
    if (!asset->sha256.empty() && !equalsNoCase(digests.sha256, asset->sha256)) {
        fail("checksum", strf("SHA-256 %s, register says %s", digests.sha256.c_str(), asset->sha256.c_str()));
        return;
    }

    removeQuietly(oldPath);
    std::string error;
    if (!platform::replaceFile(*self, oldPath, &error)) {
        fail("rename running launcher", error);
        return;
    }
    runInstallHook(newPath);
    if (!platform::replaceFile(newPath, *self, &error)) {
        platform::replaceFile(oldPath, *self);
        fail("install new launcher", error);
        return;
    }

    if (!platform::startProcess(*self, platform::commandLineArguments(), parentPath(*self), &error)) {
        logError(strf("Launcher update: installed v%s but could not restart it: %s", version.c_str(), error.c_str()));
        show(strf("Launcher updated to v%s - please restart it", version.c_str()));
        return;
    }
    logInfo(strf("Launcher update: v%s installed, restarting", version.c_str()));
    platform::exitNow(0);
}

} // namespace brantock
