/*
 * Hashes local files with MD5 and compares them with the checksums the register expects.
 * staleBundleMembers() puts each member found on disk through checksumMatches(), which asks the
 * HashCache when the caller passes one and fileMD5() otherwise. The cache also falls back to
 * fileMD5() and guards its map with a mutex.
 */
#include "core/checksum.h"

#include "core/digest.h"
#include "core/game_layout.h"
#include "core/logger.h"
#include "core/patch_register.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/platform.h"

#include <memory>

namespace brantock {

namespace {

// Large enough that the digest, not the system calls, sets the pace.
constexpr size_t hashChunk = 1 << 20;

} // namespace

std::optional<std::string> fileMD5(const std::string& path, std::string* error) {
    auto file = platform::File::open(path, platform::File::Mode::Read, 0, error);
    if (!file)
        return std::nullopt;
    Digest md5(Digest::Kind::Md5);
    if (!md5.valid()) {
        if (error)
            *error = "MD5 is not available";
        return std::nullopt;
    }
    auto buffer = std::make_unique<unsigned char[]>(hashChunk);
    for (;;) {
        // An empty optional is a read error, while a count of zero is the end of the file. A short
        // read is fine, since only the bytes actually read are hashed.
        auto n = file->read(buffer.get(), hashChunk, error);
        if (!n)
            return std::nullopt;
        if (*n == 0)
            break;
        md5.update(buffer.get(), *n);
    }
    return md5.hex();
}

std::optional<std::string> HashCache::md5(const std::string& path, std::string* error) {
    std::error_code ec;
    auto p = platform::toPath(path);
    // Size and time are taken before hashing. If either changes meanwhile, the entry carries the
    // old pair and the next call hashes the file again.
    uintmax_t size = std::filesystem::file_size(p, ec);
    auto modified = ec ? std::filesystem::file_time_type() : std::filesystem::last_write_time(p, ec);
    if (!ec) {
        std::lock_guard lock(mu);
        auto it = entries.find(path);
        if (it != entries.end() && it->second.size == size && it->second.modified == modified)
            return it->second.md5;
    }
    // Hashed without the lock, so one large file does not hold up other lookups. Two threads may
    // hash the same file at once; the later entry then stands.
    auto digest = fileMD5(path, error);
    if (digest && !ec) {
        std::lock_guard lock(mu);
        entries[path] = Entry{size, modified, *digest};
    }
    return digest;
}

bool checksumMatches(const PatchRegisterClient& pr, std::string_view name, const std::string& path, HashCache* cache) {
    std::string want = pr.memberChecksum(name);
    if (want.empty())
        return true;
    auto got = cache ? cache->md5(path) : fileMD5(path);
    // An unreadable file counts as a mismatch, but without the warning below.
    if (!got)
        return false;
    if (*got == want)
        return true;
    logWarning(strf("Checksum mismatch for %.*s: expected %s, got %s", int(name.size()), name.data(), want.c_str(),
                    got->c_str()));
    return false;
}

std::vector<std::string> staleBundleMembers(const PatchRegisterClient& pr, std::string_view bundle, HashCache* cache) {
    std::vector<std::string> stale;
    auto members = pr.bundleFiles(bundle);
    if (!members)
        return stale;
    for (const auto& m : *members) {
        std::string p = kzrFilePath(m.name);
        // Members absent from disk are not reported; only a present file with a different
        // checksum, or one that cannot be read, is stale.
        if (fileExists(p) && !checksumMatches(pr, m.name, p, cache))
            stale.push_back(m.name);
    }
    return stale;
}

} // namespace brantock
