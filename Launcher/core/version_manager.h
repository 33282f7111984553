#pragma once

// The installed-version record, "Data/client_versions.json".

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace brantock {

// The register version installed for every entry, kept in "client_versions.json".
// The file is read once at creation and rewritten after every change.
class VersionManager {
public:
    explicit VersionManager(const std::string& dataDir);

    // Empty text when nothing is recorded.
    std::string version(std::string_view filename) const;
    void setVersion(const std::string& filename, const std::string& version);
    void clearVersion(const std::string& filename);

    const std::string& file() const { return versionFile; }

private:
    void load();
    void save(); // with mu held

    const std::string versionFile;
    std::map<std::string, std::string, std::less<>> versions;
    mutable std::mutex mu;
};

} // namespace brantock
