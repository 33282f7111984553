#pragma once

// The installed-version record, "Data/client_versions.json".

#include "core/support/game_folder.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace brantock {

// The register version installed for every entry, kept in "client_versions.json".
// The file is read once at creation and rewritten after every change, or, for a
// stream of changes, once for many of them.
class VersionManager {
public:
    // The record "Data/client_versions.json" of `folder`.
    explicit VersionManager(const GameFolder& folder);

    // Empty text when nothing is recorded.
    std::string version(std::string_view filename) const;
    // Change the record and write the file at once.
    void setVersion(const std::string& filename, const std::string& version);
    void clearVersion(const std::string& filename);
    // Every recorded name with its version, in ascending byte order of the names.
    std::map<std::string, std::string> allVersions() const;

    // Change the record in memory only; save() writes it. A crash before the save can
    // only forget a file that is on disk, which is then downloaded again.
    void recordVersion(const std::string& filename, const std::string& version);
    void forgetVersion(const std::string& filename);
    // Writes the file when the record changed since it was last written.
    void save();

    const std::string& file() const { return versionFile; }

private:
    void load();
    void write(); // with mu held

    const std::string gameFolder;
    const std::string versionFile;
    std::map<std::string, std::string, std::less<>> versions;
    bool unsaved = false;
    mutable std::mutex mu;
};

} // namespace brantock
