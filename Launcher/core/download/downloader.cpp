#include "core/download/downloader.h"

#include "core/files/checksum.h"
#include "core/support/config.h"
#include "core/files/delta.h"
#include "core/support/digest.h"
#include "core/game/game_layout.h"
#include "core/game/game_process.h"
#include "core/net/http.h"
#include "core/files/installed_files.h"
#include "core/support/logger.h"
#include "core/net/pacing.h"
#include "core/register/patch_register.h"
#include "core/support/paths.h"
#include "core/support/text.h"
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace brantock {

namespace {

constexpr size_t chunkSize = 65536;
// One attempt and up to three retries, after 1, 2 and 4 seconds.
constexpr int maxAttempts = 4;
// Room kept free beyond the bytes still to fetch, so the disk never fills to the last byte.
constexpr uint64_t spareBytes = 64ull << 20;
// A transfer not resumed within this time is not worth keeping.
constexpr auto partialMaxAge = std::chrono::hours(24 * 7);

std::atomic<long> idleLimitSeconds{30};
std::atomic<long> retryUnitMs{1000};
std::function<void(const std::string&)> verifyHook;
std::mutex freeSpaceMu;
std::function<std::optional<uint64_t>(const std::string&)> freeSpaceHook;

// Bytes in transfer live in a hidden folder of the staging folder: on the same file
// system as every final place, so the verified file moves in with one rename, and out
// of sight of the staging scan and of the presence checks until then. A transfer's
// bytes keep a name derived from what they are expected to become, so the next
// attempt (in this run or a later one) finds and resumes them; a side file beside
// them holds the server's validator.
std::mutex partialMu;
std::set<std::string> partialsInUse;

std::string partialDir() {
    return joinPath(getTempDownloadDir(), ".partial");
}

void removeFile(const std::string& path) {
    std::error_code ec;
    fs::remove(platform::toPath(path), ec);
}

bool isHexText(std::string_view s, size_t n) {
    if (s.size() != n)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// The form of the names earlier launchers gave their transfers (never resumed): such
// files are leftovers and are deleted wherever they are found.
bool isOldPartialName(std::string_view name) {
    size_t dash = name.find('-');
    if (dash != 16 || name.size() < 23 || name.substr(name.size() - 5) != ".part")
        return false;
    for (size_t i = 0; i < name.size() - 5; ++i)
        if (i != dash && !((name[i] >= '0' && name[i] <= '9') || (i < dash && name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return true;
}

// "<32 hex>.part", its side file "<32 hex>.part.meta" and the side file's temporary name.
enum class PartialKind { None, Data, Meta, MetaTemp };
PartialKind partialKind(std::string_view name) {
    if (name.size() < 37 || !isHexText(name.substr(0, 32), 32))
        return PartialKind::None;
    std::string_view rest = name.substr(32);
    if (rest == ".part")
        return PartialKind::Data;
    if (rest == ".part.meta")
        return PartialKind::Meta;
    if (rest == ".part.meta.tmp")
        return PartialKind::MetaTemp;
    return PartialKind::None;
}

bool isRegularFile(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

bool olderThanMaxAge(const fs::path& p) {
    std::error_code ec;
    auto modified = fs::last_write_time(p, ec);
    return !ec && fs::file_time_type::clock::now() - modified > partialMaxAge;
}

// What identifies the content the register expects under `name`: its version, size and
// digests, for an entry or for a bundle member (with its bundle's version). A changed
// register entry changes it, and bytes kept for the old content are not resumed.
std::string contentIdentity(const PatchRegisterClient& pr, const std::string& name) {
    auto doc = pr.document();
    if (auto it = doc->patches.find(name); it != doc->patches.end() && it->second.files.empty()) {
        const PatchEntry& e = it->second;
        return strf("entry v%lld size %.6f sha256 %s md5 %s", static_cast<long long>(e.version), e.sizeMB,
                    toLower(e.sha256).c_str(), toLower(e.checksum).c_str());
    }
    for (const auto& place : doc->placesOf(name)) {
        const std::string& key = *place.key;
        const PatchEntry& entry = *place.entry;
        if (const BundleMember* member = place.member)
            return strf("member of %s v%lld size %.6f sha256 %s md5 %s", key.c_str(),
                        static_cast<long long>(entry.version), member->sizeMB, toLower(member->sha256).c_str(),
                        toLower(member->checksum).c_str());
        const DeltaRef& delta = *place.delta;
        return strf("delta of %s v%lld from %s size %lld sha256 %s", key.c_str(), static_cast<long long>(entry.version),
                    delta.fromSha256.c_str(), static_cast<long long>(delta.size), delta.sha256.c_str());
    }
    return "";
}

// What the register says of the file `name`: its entry's, else the first bundle member's
// of that name. Digests in lower case.
struct ListedFile {
    double sizeMB = 0;
    std::string md5, sha256;
};

ListedFile listedFile(const PatchRegisterClient& pr, const std::string& name) {
    auto doc = pr.document();
    if (auto it = doc->patches.find(name); it != doc->patches.end() && it->second.files.empty())
        return ListedFile{it->second.sizeMB, toLower(it->second.checksum), toLower(it->second.sha256)};
    for (const auto& [key, entry] : doc->patches)
        for (const auto& member : entry.files)
            if (member.name == name)
                return ListedFile{member.sizeMB, toLower(member.checksum), toLower(member.sha256)};
    return {};
}

// The size the register announces for `name` in bytes; -1 when it gives none.
int64_t registerSize(const PatchRegisterClient& pr, const std::string& name) {
    auto doc = pr.document();
    double mb = 0;
    if (auto it = doc->patches.find(name); it != doc->patches.end() && it->second.files.empty())
        mb = it->second.sizeMB;
    else
        for (const auto& place : doc->placesOf(name))
            if (place.member)
                mb = place.member->sizeMB;
    return mb > 0 ? static_cast<int64_t>(mb * 1048576.0 + 0.5) : -1;
}

// The side file: a first line naming the format, then the register name, the content
// identity and the validator, one a line (names never hold a line break).
struct PartialMeta {
    std::string name, identity, validator;
};

std::optional<PartialMeta> readMeta(const std::string& path) {
    if (!isRegularFile(platform::toPath(path)))
        return std::nullopt;
    auto text = platform::readWholeFile(path, 64 << 10);
    if (!text)
        return std::nullopt;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text->size()) {
        size_t nl = text->find('\n', at);
        if (nl == std::string::npos)
            return std::nullopt;
        lines.push_back(text->substr(at, nl - at));
        at = nl + 1;
    }
    if (lines.size() != 4 || lines[0] != "brantock-partial 1")
        return std::nullopt;
    return PartialMeta{lines[1], lines[2], lines[3]};
}

// The validator that proves on a later request that the server still has the same
// content: a strong ETag, else Last-Modified; empty when the server gives neither.
std::string validatorOf(const http::Response& r) {
    if (!r.etag.empty() && r.etag.rfind("W/", 0) != 0)
        return r.etag;
    return r.lastModified;
}

// The bytes of one register name in transfer, kept between attempts and runs.
struct Partial {
    std::string path, metaPath;
    PartialMeta meta;
    std::optional<platform::File> file;
    bool held = false;

    Partial() = default;
    Partial(const Partial&) = delete;
    Partial& operator=(const Partial&) = delete;
    ~Partial() { keep(); }

    // Takes the place of `name`'s transfer. Kept bytes stay only when they were
    // written for the same content, with a validator, and are not too old.
    bool acquire(const std::string& name, const std::string& identity, std::string* error) {
        std::string dir = partialDir();
        if (!makeOwnFolder(dir)) {
            if (error)
                *error = "the folder temp_patches/.partial cannot be made inside the game folder";
            return false;
        }
        std::string base = sha256Hex(name + '\n' + identity).substr(0, 32) + ".part";
        path = joinPath(dir, base);
        metaPath = path + ".meta";
        meta = PartialMeta{name, identity, ""};
        std::lock_guard lock(partialMu);
        std::error_code ec;
        for (fs::directory_iterator it(platform::toPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
            std::string found = platform::fromPath(it->path());
            if (!partialsInUse.count(found) && isOldPartialName(platform::fromPath(it->path().filename())) &&
                isRegularFile(it->path()))
                removeFile(found);
        }
        partialsInUse.insert(path);
        held = true;
        // Something other than a file where the partial folder expects one (a folder, a
        // link, a FIFO) would fail every attempt: it goes, a link without its target.
        for (const std::string& own : {path, metaPath, metaPath + ".tmp"})
            clearOwnFilePlace(own);
        auto saved = readMeta(metaPath);
        if (saved && saved->name == name && saved->identity == identity && !saved->validator.empty() &&
            isRegularFile(platform::toPath(path)) && !olderThanMaxAge(platform::toPath(path)))
            meta.validator = saved->validator;
        else
            removeBoth();
        return true;
    }
    // Bytes kept from an earlier attempt that a resume may build on.
    int64_t kept() const {
        if (meta.validator.empty())
            return 0;
        std::error_code ec;
        auto size = fs::file_size(platform::toPath(path), ec);
        return ec ? 0 : static_cast<int64_t>(size);
    }
    // A fresh start for content identified by `validator`.
    bool begin(const std::string& validator, std::string* error) {
        file.reset();
        removeFile(metaPath);
        meta.validator = validator;
        file = platform::File::open(path, platform::File::Mode::Truncate, 0666, error);
        if (!file)
            return false;
        if (validator.empty())
            return true;
        std::string text = "brantock-partial 1\n" + meta.name + "\n" + meta.identity + "\n" + validator + "\n";
        return platform::writeFileAtomically(metaPath, text, 0666, error);
    }
    bool append(std::string* error) {
        file = platform::File::open(path, platform::File::Mode::Append, 0666, error);
        return file.has_value();
    }
    // Hands the data to the disk before the rename, so that a crash right after it
    // never leaves an empty file where a good one was.
    bool finish(std::string* error) {
        bool ok = file->sync(error) && file->close(error);
        file.reset();
        return ok;
    }
    void removeBoth() {
        file.reset();
        removeFile(path);
        removeFile(metaPath);
        meta.validator.clear();
    }
    void release() {
        if (!held)
            return;
        std::lock_guard lock(partialMu);
        partialsInUse.erase(path);
        held = false;
    }
    // The bytes stay for a later attempt; without a validator they could never be resumed.
    void keep() {
        file.reset();
        if (held && meta.validator.empty())
            removeBoth();
        release();
    }
    void discard() {
        if (held)
            removeBoth();
        release();
    }
    void committed() {
        file.reset();
        removeFile(metaPath);
        release();
    }
};

DownloadResult failure(const std::string& filename, std::string message) {
    return DownloadResult{filename, false, std::move(message), PatchState::Missing};
}

// Free bytes on the volume of `path` (of its nearest existing folder).
std::optional<uint64_t> freeBytes(const std::string& path) {
    {
        std::lock_guard lock(freeSpaceMu);
        if (freeSpaceHook)
            return freeSpaceHook(path);
    }
    fs::path p = platform::toPath(path);
    std::error_code ec;
    while (!p.empty() && !fs::exists(p, ec) && p.has_parent_path() && p.parent_path() != p)
        p = p.parent_path();
    auto info = fs::space(p, ec);
    if (ec)
        return std::nullopt;
    return info.available;
}

// The log line and status text when the volumes of `places` cannot take `toFetch` more
// bytes and the spare room; empty when they can (or cannot be asked).
std::string spaceProblem(const std::string& name, const std::vector<std::string>& places, int64_t toFetch) {
    if (toFetch < 0)
        return "";
    uint64_t needed = static_cast<uint64_t>(toFetch) + spareBytes;
    for (const std::string& place : places) {
        auto available = freeBytes(place);
        if (available && *available < needed)
            return strf("Not enough disk space for %s: %llu MB needed, %llu MB free", name.c_str(),
                        static_cast<unsigned long long>((needed + 1048575) >> 20),
                        static_cast<unsigned long long>(*available >> 20));
    }
    return "";
}

// Waits before a retry; false when a cancel (or the program's end) came first.
bool waitUnlessCancelled(int seconds, const CancelSignal& cancelCh) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(seconds * retryUnitMs.load());
    while (std::chrono::steady_clock::now() < until) {
        if (cancelCh.cancelled() || http::aborted())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !cancelCh.cancelled() && !http::aborted();
}

// How one request of a transfer ended.
struct Attempt {
    enum class End { Complete, Cancelled, Retry, Fatal } end = End::Fatal;
    bool nextSource = false; // a mirror may have what this source failed to give
    bool startOver = false;  // the server refused the range: ask again for all of it at once
    std::string reason;      // why, for the retry's log line
    std::string logLine;     // logged (as an error) only when no retry or mirror follows
    std::string message;     // the result's text then
    bool badBytes = false;   // the source sent what the register does not allow; logged at once
    bool resumed = false;    // the bytes build on kept ones
    int64_t total = -1;
    std::unique_ptr<StreamHasher> hasher;
};

struct Expectation {
    std::string name, displayName, localPath;
    std::string md5, sha256;
    std::vector<std::string> spacePlaces;
    bool delta = false;             // the bytes are a delta, not the file
    std::optional<ByteRange> bound; // the lengths the register allows; none when it gives no size
};

// The log line when `length` bytes are outside what the register allows for `want`.
std::string outsideBound(const Expectation& want, const char* what, int64_t length) {
    if (!want.bound || (length >= want.bound->min && length <= want.bound->max))
        return "";
    return strf("Size mismatch for %s: %s %lld bytes where the register allows %lld to %lld", want.name.c_str(), what,
                static_cast<long long>(length), static_cast<long long>(want.bound->min),
                static_cast<long long>(want.bound->max));
}

Attempt transferOnce(const std::string& url, const Expectation& want, Partial& part, ProgressQueue& progressCh,
                     const CancelSignal& cancelCh) {
    const char* name = want.name.c_str();
    Attempt a;
    int64_t kept = part.kept();
    // More kept bytes than the file may have can only be wrong.
    if ((kept == 0 && !part.meta.validator.empty()) || (want.bound && kept > want.bound->max)) {
        part.removeBoth();
        kept = 0;
    }
    const auto started = std::chrono::steady_clock::now();
    int64_t received = 0;
    Pacer pacer;
    std::string openError, writeError, badInput, noSpace, sizeRefused;
    http::Options options;
    options.idleSeconds = idleLimitSeconds.load();
    options.bufferSize = chunkSize;
    options.cancelled = [&cancelCh] { return cancelCh.cancelled(); };
    if (kept > 0) {
        options.rangeFrom = kept;
        options.headers.push_back("If-Range: " + part.meta.validator);
    }
    auto makeHasher = [&](int64_t total) {
        a.hasher = std::make_unique<StreamHasher>(!want.md5.empty(), !want.sha256.empty(), total);
    };
    http::Result result = http::request(
        url, options,
        [&](const http::Response& response) {
            if (response.status == 206 && kept > 0) {
                auto range = http::parseContentRange(response.contentRange);
                int64_t length = range ? range->last - range->first + 1 : -1;
                if (!range || range->first != kept || range->complete < 0 || range->last != range->complete - 1 ||
                    (response.contentLength >= 0 && response.contentLength != length)) {
                    badInput = strf("the server answered a request for the bytes from %lld on with Content-Range "
                                    "\"%s\"",
                                    static_cast<long long>(kept), response.contentRange.c_str());
                    return false;
                }
                std::string validator = validatorOf(response);
                if (!validator.empty() && validator != part.meta.validator) {
                    badInput = strf("the server's validator changed from %s to %s during the resume",
                                    part.meta.validator.c_str(), validator.c_str());
                    return false;
                }
                a.total = range->complete;
                if (sizeRefused = outsideBound(want, "the server declares", a.total); !sizeRefused.empty())
                    return false;
                if (noSpace = spaceProblem(want.name, want.spacePlaces, a.total - kept); !noSpace.empty())
                    return false;
                if (!part.append(&openError))
                    return false;
                makeHasher(a.total);
                // The kept bytes are hashed once more, so every digest covers the whole file.
                if (a.hasher->active()) {
                    auto in = platform::File::open(part.path, platform::File::Mode::Read, 0, &openError);
                    if (!in)
                        return false;
                    std::vector<char> buffer(1 << 20);
                    for (int64_t at = 0; at < kept;) {
                        size_t piece = static_cast<size_t>(std::min<int64_t>(kept - at, buffer.size()));
                        auto got = in->readAt(static_cast<uint64_t>(at), buffer.data(), piece, &openError);
                        if (!got || *got != piece) {
                            if (openError.empty())
                                openError = "the kept bytes ended early";
                            return false;
                        }
                        a.hasher->feed(buffer.data(), *got);
                        at += static_cast<int64_t>(*got);
                    }
                }
                logInfo(strf("Resuming %s at byte %lld of %lld", name, static_cast<long long>(kept),
                             static_cast<long long>(a.total)));
                a.resumed = true;
                return true;
            }
            if (response.status != 200)
                return false;
            if (kept > 0)
                logInfo(strf("Starting %s over: the server sent the whole file", name));
            kept = 0;
            a.total = response.contentLength;
            if (a.total >= 0)
                if (sizeRefused = outsideBound(want, "the server declares", a.total); !sizeRefused.empty())
                    return false;
            if (noSpace = spaceProblem(want.name, want.spacePlaces, a.total); !noSpace.empty())
                return false;
            makeHasher(a.total);
            return part.begin(validatorOf(response), &openError);
        },
        [&](const char* data, size_t n) {
            // Stopped before the bytes past the bound are written: a body that never ends
            // fills no disk.
            if (want.bound && kept + received + static_cast<int64_t>(n) > want.bound->max) {
                sizeRefused = strf("Size mismatch for %s: the server sent more than the %lld bytes the register allows",
                                   name, static_cast<long long>(want.bound->max));
                return false;
            }
            if (a.total >= 0 && kept + received + static_cast<int64_t>(n) > a.total) {
                badInput =
                    strf("the server sent more than the %lld bytes it announced", static_cast<long long>(a.total));
                return false;
            }
            if (!part.file->writeAll(data, n, &writeError))
                return false;
            // Hashed in the same pass that writes it: the file is never read again.
            a.hasher->feed(data, n);
            received += static_cast<int64_t>(n);
            progressCh.send(DownloadProgress{want.displayName, kept + received, a.total, want.delta, kept, started});
            pacer.received(n, options.cancelled);
            return true;
        });

    auto fatal = [&](std::string logLine, std::string message) {
        a.end = Attempt::End::Fatal;
        a.logLine = std::move(logLine);
        a.message = std::move(message);
        return std::move(a);
    };
    auto retry = [&](std::string reason, std::string logLine, std::string message, bool nextSource) {
        a.end = Attempt::End::Retry;
        a.reason = std::move(reason);
        a.nextSource = nextSource;
        a.logLine = std::move(logLine);
        a.message = std::move(message);
        return std::move(a);
    };
    if (result.cancelled) {
        a.end = Attempt::End::Cancelled;
        return a;
    }
    if (!result.responded) {
        std::string logLine = strf("Download failed for %s: %s", name, result.error.c_str());
        if (result.protocolRefused) {
            a.nextSource = true;
            return fatal(logLine, "Download failed: " + result.error);
        }
        return retry(result.error, logLine, "Download failed: " + result.error, true);
    }
    long status = result.response.status;
    if (status == 416 && kept > 0) {
        logInfo(
            strf("Starting %s over: the server refused to resume at byte %lld", name, static_cast<long long>(kept)));
        part.removeBoth();
        a.end = Attempt::End::Retry;
        a.startOver = true;
        return a;
    }
    if (status == 206 && kept == 0)
        return fatal(strf("Download failed for %s: HTTP %s", name, result.response.statusLine.c_str()),
                     "Download failed: HTTP " + result.response.statusLine);
    if (status != 200 && status != 206) {
        std::string text = "HTTP " + result.response.statusLine;
        std::string logLine = strf("Download failed for %s: %s", name, text.c_str());
        if (status >= 500)
            return retry(text, logLine, "Download failed: " + text, true);
        a.nextSource = status == 404;
        return fatal(logLine, "Download failed: " + text);
    }
    if (!sizeRefused.empty()) {
        // The same server would send the same: no retry here, but a mirror may do better.
        part.removeBoth();
        a.badBytes = true;
        a.nextSource = true;
        return fatal(sizeRefused, "Size validation failed");
    }
    if (!noSpace.empty())
        return fatal(noSpace, noSpace);
    if (!badInput.empty()) {
        // Bytes that cannot be trusted to continue the kept ones: none of them is kept.
        part.removeBoth();
        logWarning(strf("Discarding the partial download of %s: %s", name, badInput.c_str()));
        return retry(badInput, strf("Download failed for %s: %s", name, badInput.c_str()),
                     "Download failed: " + badInput, true);
    }
    if (!openError.empty()) {
        part.removeBoth();
        return fatal(strf("Failed to create file %s: %s", part.path.c_str(), openError.c_str()),
                     "File creation failed: " + openError);
    }
    if (writeError.empty() && result.error.empty())
        part.finish(&writeError);
    if (!writeError.empty()) {
        // A full disk is not fixed by asking again, and the bytes written may be damaged.
        part.removeBoth();
        return fatal(strf("Download write error for %s: %s", name, writeError.c_str()), "Write error: " + writeError);
    }
    if (!result.error.empty()) {
        part.file.reset();
        return retry(result.error, strf("Download read error for %s: %s", name, result.error.c_str()),
                     "Read error: " + result.error, true);
    }
    a.end = Attempt::End::Complete;
    return a;
}

// Where `url` (on the base URL) lies on each mirror, the base URL first.
std::vector<std::string> sourcesOf(const std::string& url, const PatchRegisterClient& pr) {
    std::vector<std::string> sources{url};
    const std::string& base = baseURL();
    if (url.compare(0, base.size(), base) != 0)
        return sources;
    for (const std::string& mirror : pr.document()->mirrors)
        sources.push_back(mirror + url.substr(base.size()));
    return sources;
}

struct BadBytes {
    bool sizeMismatch = false;
    std::string logLine, message;
};

// The fetched bytes against the size their server announced, the sizes the register
// allows and every digest it gives.
std::optional<BadBytes> checkFetched(const Expectation& want, Partial& part, Attempt& a) {
    const char* name = want.name.c_str();
    std::error_code ec;
    auto size = fs::file_size(platform::toPath(part.path), ec);
    int64_t onDisk = ec ? 0 : static_cast<int64_t>(size);
    if (a.total >= 0 && (ec || onDisk != a.total))
        return BadBytes{true,
                        strf("Size mismatch for %s: expected %lld, got %lld", name, static_cast<long long>(a.total),
                             static_cast<long long>(onDisk)),
                        "Size validation failed"};
    if (std::string outside = outsideBound(want, "got", onDisk); !outside.empty())
        return BadBytes{true, outside, "Size validation failed"};
    StreamHasher::Digests digests = a.hasher ? a.hasher->finish() : StreamHasher::Digests{};
    if (verifyHook && !want.delta)
        verifyHook(part.path);
    auto mismatch = [&](const std::string& expected, const std::string& got) {
        return BadBytes{false,
                        strf("Checksum mismatch for %s: expected %s, got %s", name, expected.c_str(), got.c_str()),
                        "Checksum validation failed"};
    };
    if (!want.md5.empty() && digests.md5 != want.md5)
        return mismatch(want.md5, digests.md5);
    if (!want.sha256.empty() && digests.sha256 != want.sha256)
        return mismatch(want.sha256, digests.sha256);
    return std::nullopt;
}

// How fetching one file from the base URL and its mirrors ended.
struct Fetched {
    std::optional<Attempt> done; // the bytes are all in the partial and verified
    bool cancelled = false;
    std::string logLine, message; // of the failure otherwise; logLine is empty when logged already
    std::string badLine;          // the line logged when the last source's bytes were refused
};

Fetched fetchFromSources(const std::string& url, const Expectation& want, Partial& part, const PatchRegisterClient& pr,
                         ProgressQueue& progressCh, const CancelSignal& cancelCh) {
    const char* name = want.name.c_str();
    Fetched out;
    std::vector<std::string> sources = sourcesOf(url, pr);
    for (size_t source = 0; source < sources.size(); ++source) {
        bool restarted = false, refetched = false;
        for (int attempt = 1;;) {
            Attempt a = transferOnce(sources[source], want, part, progressCh, cancelCh);
            if (a.end == Attempt::End::Complete) {
                auto bad = checkFetched(want, part, a);
                if (!bad) {
                    out.done = std::move(a);
                    return out;
                }
                // Bytes the register does not allow are never kept, and never block a
                // source that has the right ones.
                part.removeBoth();
                if (bad->sizeMismatch)
                    logError(bad->logLine);
                else
                    logWarning(bad->logLine);
                a.end = Attempt::End::Fatal;
                a.badBytes = true;
                a.nextSource = true;
                a.logLine = bad->logLine;
                a.message = bad->message;
                // The kept bytes may be what was wrong: the source gets one fresh start.
                if (a.resumed && !refetched) {
                    refetched = true;
                    logInfo(strf("Starting %s over: the resumed file does not match the register", name));
                    continue;
                }
            } else if (a.badBytes) {
                logError(a.logLine);
            }
            if (a.end == Attempt::End::Cancelled) {
                out.cancelled = true;
                return out;
            }
            if (a.startOver && !restarted) {
                restarted = true;
                continue;
            }
            if (a.end == Attempt::End::Retry && attempt < maxAttempts) {
                int delay = 1 << (attempt - 1);
                logWarning(
                    strf("Retrying %s in %d s (%d of %d): %s", name, delay, attempt, maxAttempts, a.reason.c_str()));
                if (!waitUnlessCancelled(delay, cancelCh)) {
                    out.cancelled = true;
                    return out;
                }
                ++attempt;
                continue;
            }
            if (a.nextSource && source + 1 < sources.size()) {
                logWarning(strf("Fetching %s from mirror %s after: %s", name, http::hostOf(sources[source + 1]).c_str(),
                                a.message.c_str()));
                break;
            }
            if (a.badBytes)
                out.badLine = std::move(a.logLine);
            else
                out.logLine = std::move(a.logLine);
            out.message = std::move(a.message);
            return out;
        }
    }
    return out;
}

// Puts a verified file in its place (or the staging folder) and remembers its SHA-256.
DownloadResult place(const std::string& filename, Partial& part, const FileClass& file, const FilePlacement& placement,
                     const std::string& sha256, const std::string& doneText) {
    const std::string& localPath = placement.path;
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
    part.committed();
    PatchState state = installOrStage(filename, file, localPath);
    if (!sha256.empty()) {
        std::string now = fileExists(localPath) ? localPath : placement.installed.value_or("");
        if (!now.empty())
            rememberInstalledSha256(filename, now, sha256);
    }
    return DownloadResult{filename, true, doneText, state};
}

// Fetches and applies a delta from the installed version of `want.name` when the
// register offers one. nullopt when the whole file is to be fetched instead: no delta
// applies (said in one log line when one was offered), or the delta failed on the way.
std::optional<DownloadResult> downloadDelta(const Expectation& full, const FileClass& file, const FilePlacement& placement,
                                            const PatchRegisterClient& pr,
                                            ProgressQueue& progressCh, const CancelSignal& cancelCh) {
    const std::string& filename = full.name;
    const char* name = filename.c_str();
    auto entry = pr.patchInfo(filename);
    if (!entry || entry->deltas.empty() || full.sha256.empty())
        return std::nullopt;
    const auto& installed = placement.installed;
    if (!installed || !fileExists(*installed))
        return std::nullopt;
    auto fallBack = [&](const std::string& why) -> std::optional<DownloadResult> {
        logInfo(strf("Downloading all of %s: %s", name, why.c_str()));
        return std::nullopt;
    };
    auto have = installedSha256(filename, *installed);
    if (!have)
        return fallBack("the installed file cannot be read");
    auto delta = std::find_if(entry->deltas.begin(), entry->deltas.end(),
                              [&](const DeltaRef& d) { return d.fromSha256 == *have; });
    if (delta == entry->deltas.end())
        return fallBack("no delta starts from the installed version");
    int64_t fullBytes = registerSize(pr, filename);
    if (fullBytes < 0 || !full.bound)
        return fallBack("the register gives no size to check the delta's result against");
    if (!spaceProblem(filename, {partialDir()}, delta->size + fullBytes).empty())
        return fallBack("not enough disk space for the delta and the file it makes");

    Expectation want{delta->file,   full.displayName, full.localPath, "",
                     delta->sha256, {partialDir()},   true,           ByteRange{delta->size, delta->size}};
    Partial part;
    std::string error;
    if (!part.acquire(delta->file, contentIdentity(pr, delta->file), &error))
        return fallBack(error);
    std::string url = baseURL() + http::escapePath(delta->file);
    logInfo(strf("Downloading %s as a delta of %lld bytes from %s", name, static_cast<long long>(delta->size),
                 url.c_str()));
    auto cancelled = [&] {
        part.keep();
        logInfo("Download cancelled: " + filename);
        return failure(filename, "Cancelled");
    };
    Fetched fetched = fetchFromSources(url, want, part, pr, progressCh, cancelCh);
    if (fetched.cancelled)
        return cancelled();
    if (!fetched.done) {
        part.keep();
        return fallBack("the delta failed: " + (fetched.badLine.empty() ? fetched.message : fetched.badLine));
    }
    auto makes = deltaContentSize(part.path, &error);
    if (!makes) {
        part.discard();
        return fallBack("the delta cannot be applied: " + error);
    }
    if (static_cast<int64_t>(*makes) < full.bound->min || static_cast<int64_t>(*makes) > full.bound->max) {
        part.discard();
        return fallBack(strf("the delta makes %llu bytes where the register announces %lld",
                             static_cast<unsigned long long>(*makes), static_cast<long long>(fullBytes)));
    }

    Partial result;
    if (!result.acquire(filename, "made from a delta: " + contentIdentity(pr, filename), &error)) {
        part.discard();
        return fallBack(error);
    }
    DeltaApplication applied = applyDelta(
        *installed, part.path, result.path, *makes, [&] { return cancelCh.cancelled() || http::aborted(); },
        !full.md5.empty());
    if (applied.cancelled) {
        result.discard();
        return cancelled();
    }
    part.discard();
    if (!applied.error.empty()) {
        result.discard();
        return fallBack("the delta cannot be applied: " + applied.error);
    }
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
    return place(filename, result, file, placement, full.sha256, "Downloaded " + filename + " (delta)");
}

// Moves a staged archive into "Data" unless the game is running now.
PatchState installArchive(const std::string& filename, const std::string& localPath) {
    const char* name = filename.c_str();
    if (isWowRunning()) {
        logInfo(strf("WoW running - %s staged for later install", name));
        return PatchState::Pending;
    }
    std::string data = joinPath(getAppDirectory(), "Data");
    makeDirs(data);
    std::string error = "the name could leave the game folder";
    auto target = safeJoin(data, filename);
    if (target && !staysInGameFolder(*target)) {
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

std::optional<ByteRange> allowedSize(double sizeMB) {
    if (!std::isfinite(sizeMB) || sizeMB <= 0)
        return std::nullopt;
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, sizeMB);
    if (ec != std::errc())
        return std::nullopt;
    std::string_view shown(text, static_cast<size_t>(end - text));
    // The place of the last digit shown: decimals after the point, less the exponent.
    int exponent = 0;
    if (size_t e = shown.find('e'); e != std::string_view::npos) {
        std::string_view power = shown.substr(e + 1);
        if (!power.empty() && power.front() == '+')
            power.remove_prefix(1);
        std::from_chars(power.data(), power.data() + power.size(), exponent);
        shown = shown.substr(0, e);
    }
    size_t dot = shown.find('.');
    int decimals = (dot == std::string_view::npos ? 0 : static_cast<int>(shown.size() - dot - 1)) - exponent;
    double slack = std::max(0.5 * std::pow(10.0, -decimals), 0.005);
    // Rounded outwards, so a length on the edge is never refused for the arithmetic.
    double low = std::floor((sizeMB - slack) * 1048576.0), high = std::ceil((sizeMB + slack) * 1048576.0);
    constexpr double largest = 9.0e18; // below INT64_MAX, so the conversion is defined
    ByteRange r;
    r.min = low <= 0 ? 0 : static_cast<int64_t>(std::min(low, largest));
    r.max = static_cast<int64_t>(std::min(high, largest));
    return r;
}

void setVerifyHookForTesting(std::function<void(const std::string& partialPath)> hook) {
    verifyHook = std::move(hook);
}

void setDownloadIdleLimitForTesting(long seconds) {
    idleLimitSeconds.store(seconds > 0 ? seconds : 30);
}

void setRetryDelayUnitForTesting(long milliseconds) {
    retryUnitMs.store(milliseconds > 0 ? milliseconds : 1000);
}

void setFreeSpaceForTesting(std::function<std::optional<uint64_t>(const std::string& path)> freeSpace) {
    std::lock_guard lock(freeSpaceMu);
    freeSpaceHook = std::move(freeSpace);
}

void discardStalePartials(const PatchRegisterClient& pr) {
    std::string dir = partialDir();
    fs::path folder = platform::toPath(dir);
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() != fs::file_type::directory)
        return;
    std::lock_guard lock(partialMu);
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        fs::path p = it->path();
        std::string file = platform::fromPath(p.filename());
        std::string full = platform::fromPath(p);
        PartialKind kind = partialKind(file);
        bool ours = kind != PartialKind::None || isOldPartialName(file);
        std::string dataPath = kind == PartialKind::Data   ? full
                               : kind == PartialKind::Meta ? full.substr(0, full.size() - 5)
                                                           : full.substr(0, full.size() - 9);
        if (!ours || partialsInUse.count(full) || partialsInUse.count(dataPath))
            continue;
        // Anything but a file under a partial's name would fail every attempt at it.
        if (!isRegularFile(p))
            doomed.push_back(p);
        else if (isOldPartialName(file) || kind == PartialKind::MetaTemp) {
            doomed.push_back(p);
        } else if (kind == PartialKind::Data || kind == PartialKind::Meta) {
            // The bytes and their side file go together.
            auto meta = readMeta(dataPath + ".meta");
            fs::path data = platform::toPath(dataPath);
            if (!meta || !isRegularFile(data) || olderThanMaxAge(data) || meta->identity.empty() ||
                meta->identity != contentIdentity(pr, meta->name))
                doomed.push_back(p);
        }
    }
    for (const fs::path& p : doomed) {
        std::error_code rm;
        fs::remove_all(p, rm); // a link itself, never what it leads to
    }
}

std::thread startDownload(const std::string& filename, const PatchRegisterClient& patchRegister,
                          ProgressQueue& progressCh, ResultQueue& resultCh, std::shared_ptr<CancelSignal> cancelCh) {
    if (!cancelCh)
        cancelCh = std::make_shared<CancelSignal>();
    return std::thread([filename, &patchRegister, &progressCh, &resultCh, cancel = std::move(cancelCh)] {
        resultCh.send(performDownload(filename, patchRegister, progressCh, *cancel));
    });
}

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
        staged = staged || r.finalState == PatchState::Pending;
    }
    return DownloadResult{filename, true, "Downloaded " + filename, staged ? PatchState::Pending : PatchState::Updated};
}

DownloadResult downloadOne(const std::string& filename, const std::string& displayName, const PatchRegisterClient& pr,
                           ProgressQueue& progressCh, const CancelSignal& cancelCh) {
    const char* name = filename.c_str();
    const FileClass file = classify(filename);
    std::string url = downloadURL(filename, file);
    const FilePlacement placement = placeDownload(filename, file);
    const std::string& localPath = placement.path;
    logInfo(strf("Downloading %s from %s", name, url.c_str()));
    if (localPath.empty()) {
        std::string error = "the name could leave the game folder";
        logError(strf("Failed to create file %s: %s", name, error.c_str()));
        return failure(filename, "File creation failed: " + error);
    }

    // Every digest the register gives is checked, and its size bounds the transfer. A
    // digest that is none cannot be checked, so the file cannot be accepted.
    ListedFile listed = listedFile(pr, filename);
    Expectation want{filename,      displayName,
                     localPath,     listed.md5,
                     listed.sha256, {parentPath(localPath), partialDir()},
                     false,         allowedSize(listed.sizeMB)};
    if (!want.sha256.empty() && !isSha256Text(want.sha256)) {
        logWarning(
            strf("Cannot verify %s: its SHA-256 \"%s\" is not 64 hexadecimal digits", name, want.sha256.c_str()));
        return failure(filename, "Checksum validation failed");
    }
    if (!want.md5.empty() && !isHexText(want.md5, 32)) {
        logWarning(strf("Cannot verify %s: its MD5 \"%s\" is not 32 hexadecimal digits", name, want.md5.c_str()));
        return failure(filename, "Checksum validation failed");
    }
    if (auto viaDelta = downloadDelta(want, file, placement, pr, progressCh, cancelCh))
        return std::move(*viaDelta);

    Partial part;
    std::string openError;
    if (!part.acquire(filename, contentIdentity(pr, filename), &openError)) {
        logError(strf("Failed to create file %s: %s", localPath.c_str(), openError.c_str()));
        return failure(filename, "File creation failed: " + openError);
    }
    // Checked before anything is fetched where the register tells the size.
    if (int64_t size = registerSize(pr, filename); size >= 0) {
        if (std::string problem = spaceProblem(filename, want.spacePlaces, size - std::min(size, part.kept()));
            !problem.empty()) {
            logError(problem);
            return failure(filename, problem);
        }
    }

    Fetched fetched = fetchFromSources(url, want, part, pr, progressCh, cancelCh);
    if (fetched.cancelled) {
        part.keep();
        logInfo("Download cancelled: " + filename);
        return failure(filename, "Cancelled");
    }
    if (!fetched.done) {
        if (!fetched.logLine.empty())
            logError(fetched.logLine);
        part.keep();
        return failure(filename, fetched.message);
    }
    return place(filename, part, file, placement, want.sha256, "Downloaded " + filename);
}

std::string resolveDownloadPath(const std::string& filename) {
    return placeDownload(filename, classify(filename)).path;
}

FilePlacement placeDownload(const std::string& filename, const FileClass& file) {
    FilePlacement p = placementOf(filename, file, isWowRunning);
    if (p.stagedForGame)
        logInfo((file.kind == FileKind::AppBinary ? "WoW running - staging " : "WoW running - downloading ") + filename +
                " to temp");
    return p;
}

PatchState installOrStage(const std::string& filename, const std::string& localPath) {
    return installOrStage(filename, classify(filename), localPath);
}

PatchState installOrStage(const std::string& filename, const FileClass& file, const std::string& localPath) {
    switch (file.kind) {
    case FileKind::MpqArchive:
        return installArchive(filename, localPath);
    case FileKind::AppBinary:
        return isStagedPath(localPath) ? PatchState::Pending : PatchState::Updated;
    case FileKind::GameExecutable:
        return parentPath(localPath) == getTempDownloadDir() ? PatchState::Pending : PatchState::Updated;
    default:
        return PatchState::Updated;
    }
}

bool isStagedPath(const std::string& localPath) {
    fs::path base = platform::toPath(getTempDownloadDir()).lexically_normal();
    fs::path rel = platform::toPath(localPath).lexically_normal().lexically_relative(base);
    if (rel.empty() || rel == ".")
        return false;
    return *rel.begin() != "..";
}

} // namespace brantock
