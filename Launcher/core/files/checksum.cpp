/*
 * Hashes files and compares them with the digests the register expects. checksumMatches fetches
 * the expected values and gets the actual ones from a HashCache or straight from fileDigests,
 * which reads the file; staleBundleMembers applies it to a bundle's members on disk. The cache's
 * map is shared between threads under its mutex, which is not held while a file is read.
 */
#include "core/files/checksum.h"

#include "core/support/digest.h"
#include "core/game/game_layout.h"
#include "core/support/logger.h"
#include "core/register/patch_register.h"
#include "core/support/paths.h"
#include "core/support/text.h"
#include "platform/platform.h"

#include <memory>
#include <optional>

namespace brantock {

namespace {

// Large enough that the digest, not the system calls, sets the pace.
constexpr size_t hashChunk = 1 << 20;

} // namespace

Result<FileDigests> fileDigests(const std::string& path, bool sha256) {
    std::string error;
    auto file = platform::File::open(path, platform::File::Mode::Read, 0, &error);
    if (!file)
        return Error{error};
    Digest md5(Digest::Kind::Md5);
    std::optional<Digest> sha;
    if (sha256)
        sha.emplace(Digest::Kind::Sha256);
    // Checked before the first read, so that an unavailable algorithm gives an error and not a
    // wrong digest.
    if (!md5.valid() || (sha && !sha->valid()))
        return Error{"the digest is not available"};
    auto buffer = std::make_unique<unsigned char[]>(hashChunk);
    for (;;) {
        auto n = file->read(buffer.get(), hashChunk, &error);
        if (!n)
            return Error{error};
        // A read of zero bytes is the end of the file; an empty file gets the digests of no bytes.
        if (*n == 0)
            break;
        md5.update(buffer.get(), *n);
        if (sha)
            sha->update(buffer.get(), *n);
    }
    return FileDigests{md5.hex(), sha ? sha->hex() : std::string()};
}

Result<std::string> fileMD5(const std::string& path) {
    auto digests = fileDigests(path, false);
    if (!digests)
        return Error{digests.error()};
    return std::move(digests->md5);
}

Result<FileDigests> HashCache::digests(const std::string& path, bool sha256) {
    std::error_code ec;
    auto p = platform::toPath(path);
    // Taken before the hashing: a file changed meanwhile is stored under its old stamp, so the
    // next call finds a difference and hashes it again.
    uintmax_t size = std::filesystem::file_size(p, ec);
    auto modified = ec ? std::filesystem::file_time_type() : std::filesystem::last_write_time(p, ec);
    if (!ec) {
        std::lock_guard lock(mu);
        auto it = entries.find(path);
        // An entry made for the MD5 alone does not serve a call that wants SHA-256; one with both
        // serves either.
        if (it != entries.end() && it->second.size == size && it->second.modified == modified &&
            (!sha256 || !it->second.digests.sha256.empty()))
            return it->second.digests;
    }
    // Two threads may hash the same file at once; the later one overwrites the entry. Without a
    // stamp the file is still tried, but nothing is stored.
    auto digests = fileDigests(path, sha256);
    if (digests && !ec) {
        std::lock_guard lock(mu);
        entries[path] = Entry{size, modified, *digests};
    }
    return digests;
}

Result<std::string> HashCache::md5(const std::string& path) {
    auto got = digests(path, false);
    if (!got)
        return Error{got.error()};
    return std::move(got->md5);
}

// True for a malformed SHA-256 too, which checksumMatches then rejects.
bool hasChecksum(const PatchRegisterClient& pr, std::string_view name) {
    return !pr.memberChecksum(name).empty() || !pr.expectedSha256(name).empty();
}

bool checksumMatches(const PatchRegisterClient& pr, std::string_view name, const std::string& path, HashCache* cache) {
    const std::string wantMd5 = pr.memberChecksum(name);
    const std::string wantSha256 = toLower(pr.expectedSha256(name));
    // For the %.*s formats: a string_view need not end in a zero byte.
    const int n = static_cast<int>(name.size());
    // Decided without touching the file, so even a missing one passes.
    if (wantMd5.empty() && wantSha256.empty())
        return true;
    if (!wantSha256.empty() && !isSha256Text(wantSha256)) {
        logWarning(strf("Cannot verify %.*s: its SHA-256 \"%s\" is not 64 hexadecimal digits", n, name.data(),
                        wantSha256.c_str()));
        return false;
    }
    const bool sha256 = !wantSha256.empty();
    auto got = cache ? cache->digests(path, sha256) : fileDigests(path, sha256);
    // An unreadable file counts as a mismatch, without a log line.
    if (!got)
        return false;
    if (!wantMd5.empty() && got->md5 != wantMd5) {
        logWarning(
            strf("Checksum mismatch for %.*s: expected %s, got %s", n, name.data(), wantMd5.c_str(), got->md5.c_str()));
        return false;
    }
    if (sha256 && got->sha256 != wantSha256) {
        logWarning(strf("Checksum mismatch for %.*s: expected %s, got %s", n, name.data(), wantSha256.c_str(),
                        got->sha256.c_str()));
        return false;
    }
    return true;
}

// Empty both when the register knows no such bundle and when nothing is stale.
std::vector<std::string> staleBundleMembers(const PatchRegisterClient& pr, std::string_view bundle, HashCache* cache) {
    std::vector<std::string> stale;
    auto members = pr.bundleFiles(bundle);
    if (!members)
        return stale;
    for (const auto& m : *members) {
        std::string p = appBinaryPath(m.name, pr.folder().path());
        // A missing member is not stale, but one that is present and cannot be read is, if the
        // register gives a digest for it.
        if (fileExists(p) && !checksumMatches(pr, m.name, p, cache))
            stale.push_back(m.name);
    }
    return stale;
}

} // namespace brantock
