#include "core/files/installed_files.h"

#include "core/files/checksum.h"
#include "core/support/digest.h"
#include "core/support/json_fields.h"
#include "core/support/logger.h"
#include "core/support/paths.h"
#include "platform/platform.h"

#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace brantock {

namespace jf = jsonfields;
using jf::json;

namespace {

std::mutex mu;
constexpr size_t maxRecordBytes = 16u << 20;

std::string recordPath(const GameFolder& folder) {
    return joinPath(folder.data(), "installed_sha256.json");
}

struct Stamp {
    uint64_t size = 0;
    int64_t modified = 0; // in the file system clock's own unit
};

std::optional<Stamp> stampOf(const std::string& path) {
    std::error_code ec;
    fs::path p = platform::toPath(path);
    if (!fs::is_regular_file(p, ec))
        return std::nullopt;
    Stamp s;
    s.size = fs::file_size(p, ec);
    if (ec)
        return std::nullopt;
    auto time = fs::last_write_time(p, ec);
    if (ec)
        return std::nullopt;
    s.modified = static_cast<int64_t>(time.time_since_epoch().count());
    return s;
}

// The record as it was last read or written by this process (one launcher runs per game
// folder), so that the many small files of a register cost no read of it each.
std::string cachedPath;
json cached;

// The record as it is on disk; an unreadable one is forgotten (it is only a cache).
json load(const GameFolder& folder) {
    std::string path = recordPath(folder);
    if (path == cachedPath)
        return cached;
    json files = json::object();
    if (auto text = platform::readWholeFile(path, maxRecordBytes)) {
        try {
            json doc = jf::parseDocument(*text);
            if (doc.is_object() && doc.contains("files") && doc["files"].is_object())
                files = doc["files"];
        } catch (const std::exception&) {
        }
    }
    cachedPath = path;
    cached = files;
    return files;
}

void store(const GameFolder& folder, const json& files) {
    std::string path = recordPath(folder);
    cachedPath = path;
    cached = files;
    makeDirs(parentPath(path));
    std::string error;
    if (!folder.holds(path))
        error = "the folder " + parentPath(path) + " leads out of the game folder";
    else if (platform::writeFileAtomically(path, json{{"format", 1}, {"files", files}}.dump(1) + "\n", 0644, &error))
        return;
    logWarning("Failed to save the installed files' SHA-256: " + error);
}

// The SHA-256 the record holds for `name` at `stamp`; a record edited by hand into other
// types is no memory.
std::optional<std::string> remembered(const json& files, const std::string& name, const Stamp& stamp) {
    auto it = files.find(name);
    if (it == files.end() || !it->is_object())
        return std::nullopt;
    const json* size = jf::member(*it, "size");
    const json* modified = jf::member(*it, "modified");
    const json* sha = jf::member(*it, "sha256");
    if (!size || !size->is_number_unsigned() || size->get<uint64_t>() != stamp.size || !modified ||
        !modified->is_number_integer() || modified->get<int64_t>() != stamp.modified || !sha || !sha->is_string() ||
        !isSha256Text(sha->get<std::string>()))
        return std::nullopt;
    return sha->get<std::string>();
}

void remember(json& files, const std::string& name, const Stamp& stamp, const std::string& sha256) {
    files[name] = {{"sha256", sha256}, {"size", stamp.size}, {"modified", stamp.modified}};
}

} // namespace

std::optional<std::string> installedSha256(const GameFolder& folder, const std::string& name, const std::string& path) {
    auto stamp = stampOf(path);
    if (!stamp)
        return std::nullopt;
    if (stamp->size >= rememberedFromBytes) {
        std::lock_guard lock(mu);
        json files = load(folder);
        if (auto sha = remembered(files, name, *stamp))
            return sha;
    }
    auto digests = fileDigests(path, true);
    if (!digests)
        return std::nullopt;
    // Remembered with the time it had before it was read: a file changed meanwhile is hashed again next time.
    if (stamp->size >= rememberedFromBytes) {
        std::lock_guard lock(mu);
        json files = load(folder);
        remember(files, name, *stamp, digests->sha256);
        store(folder, files);
    }
    return digests->sha256;
}

void rememberInstalledSha256(const GameFolder& folder, const std::string& name, const std::string& path,
                             const std::string& sha256) {
    auto stamp = stampOf(path);
    std::lock_guard lock(mu);
    json files = load(folder);
    bool had = files.contains(name);
    if (stamp && stamp->size >= rememberedFromBytes && isSha256Text(sha256))
        remember(files, name, *stamp, sha256);
    else if (had)
        files.erase(name);
    else
        return;
    store(folder, files);
}

} // namespace brantock
