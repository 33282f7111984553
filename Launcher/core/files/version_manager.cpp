/*
 * Keeps a map from file name to installed version in memory and mirrors it to a JSON file in the
 * game's data folder. The constructor loads the record; afterwards the public methods take the
 * mutex around the map. Changes reach the disk in two ways: setVersion and clearVersion write at
 * once, while recordVersion and forgetVersion only mark the map unsaved until save() is called.
 * Either way the whole map is written, so an immediate write also carries earlier unsaved changes.
 */
#include "core/files/version_manager.h"

#include "core/support/json_fields.h"
#include "core/support/logger.h"
#include "core/support/paths.h"
#include "core/support/text.h"
#include "platform/platform.h"

#include <ctime>
#include <filesystem>

namespace brantock {

namespace jf = jsonfields;

namespace {

// The warning in load() spells this limit out as 64 MiB; change both together.
constexpr size_t maxVersionFileBytes = 64u << 20;

} // namespace

VersionManager::VersionManager(const GameFolder& folder)
    : gameFolder(folder.path()), versionFile(joinPath(folder.data(), "client_versions.json")) {
    load();
}

// Takes no lock, since it runs in the constructor before another thread can have the object. On
// failure the map is left empty.
void VersionManager::load() {
    std::error_code ec;
    // If the size cannot be learned, this check is passed over and the same limit given to
    // readWholeFile applies.
    auto size = std::filesystem::file_size(platform::toPath(versionFile), ec);
    if (!ec && size > maxVersionFileBytes) {
        logWarning("Failed to parse versions: the file is larger than 64 MiB");
        return;
    }
    std::string error;
    auto content = platform::readWholeFile(versionFile, maxVersionFileBytes, &error);
    if (!content) {
        // A missing record is a first start; anything else there (a FIFO, a device, a
        // folder) is unreadable and never waited for.
        if (std::filesystem::symlink_status(platform::toPath(versionFile), ec).type() !=
            std::filesystem::file_type::not_found)
            logWarning("Failed to parse versions: " + error);
        return;
    }
    try {
        jf::json root = jf::parseDocument(*content);
        jf::requireObject(root, "versions");
        // Both fields are read but their values are not used.
        std::string ignored;
        jf::read(root, "format_version", ignored, "versions");
        jf::read(root, "last_updated", ignored, "versions");
        std::map<std::string, std::string> files;
        jf::read(root, "files", files, "versions");
        versions.clear();
        versions.insert(files.begin(), files.end());
    } catch (const std::exception& e) {
        logWarning(std::string("Failed to parse versions: ") + e.what());
        versions.clear();
    }
}

// An unknown name gives an empty string, the same as a version recorded as empty.
std::string VersionManager::version(std::string_view filename) const {
    std::lock_guard lock(mu);
    auto it = versions.find(filename);
    return it == versions.end() ? std::string() : it->second;
}

void VersionManager::setVersion(const std::string& filename, const std::string& version) {
    std::lock_guard lock(mu);
    versions[filename] = version;
    write();
}

void VersionManager::clearVersion(const std::string& filename) {
    std::lock_guard lock(mu);
    versions.erase(filename);
    write();
}

std::map<std::string, std::string> VersionManager::allVersions() const {
    std::lock_guard lock(mu);
    return {versions.begin(), versions.end()};
}

// Suits a run of changes: three calls and one save() cost a single write. Recording "1.2" over
// "1.2" marks nothing, over "1.1" it does.
void VersionManager::recordVersion(const std::string& filename, const std::string& version) {
    std::lock_guard lock(mu);
    auto [it, added] = versions.try_emplace(filename, version);
    if (!added && it->second == version)
        return;
    it->second = version;
    unsaved = true;
}

void VersionManager::forgetVersion(const std::string& filename) {
    std::lock_guard lock(mu);
    if (versions.erase(filename))
        unsaved = true;
}

void VersionManager::save() {
    std::lock_guard lock(mu);
    if (unsaved)
        write();
}

// The caller must hold `mu`. A failure is logged, not thrown, and leaves `unsaved` set, so a later
// save() retries even a change made by setVersion.
void VersionManager::write() {
    std::string text;
    try {
        jf::json files = jf::json::object();
        for (const auto& [k, v] : versions)
            files[k] = v;
        nlohmann::ordered_json doc;
        doc["format_version"] = "1.0";
        doc["last_updated"] = utcNow();
        doc["files"] = files;
        // dump throws on a string that is not valid UTF-8, so one bad name or version keeps the
        // whole record from being written.
        text = doc.dump(2);
    } catch (const std::exception& e) {
        logError(std::string("Failed to marshal versions: ") + e.what());
        unsaved = true;
        return;
    }
    // Written beside the record and renamed over it, so that a crash or a full disk
    // during the save leaves the previous record intact.
    std::string error;
    // A folder that leads elsewhere fills `error`, which skips the write below and shares its
    // failure path.
    if (!staysInFolder(gameFolder, versionFile))
        error = "the folder " + parentPath(versionFile) + " leads out of the game folder";
    if (!error.empty() || !platform::writeFileAtomically(versionFile, text, 0644, &error)) {
        logError("Failed to save versions: " + error);
        unsaved = true; // the next save tries again
        return;
    }
    unsaved = false;
}

} // namespace brantock
