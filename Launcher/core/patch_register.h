#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brantock {

struct ServerMetadata {
    int64_t BuildNumber = 0;
    std::string LastBuildTimestamp;
    int64_t DBCVersion = 0;
    std::string PatchBuilderVersion;
};

// One member of a bundle.
struct KzrFile {
    std::string Name;
    std::string Checksum; // MD5, any letter case; empty means not verified
    double SizeMB = 0;
};

struct PatchEntry {
    std::string Name; // display name; the key is shown when empty
    std::string Description;
    std::vector<std::string> Requires;
    std::vector<std::string> RequiredFor;
    std::string BuildSource;
    int64_t Version = 0;
    double SizeMB = 0;
    std::string Checksum;
    std::string LastModified;
    std::vector<KzrFile> Files; // an entry with members is a bundle
};

struct LauncherAsset {
    std::string File;
    std::string Checksum;
    double SizeMB = 0;
};

struct LauncherRelease {
    std::string Version;
    std::optional<LauncherAsset> Windows;
    std::optional<LauncherAsset> Linux;
    // The build for the platform this launcher was built for.
    std::optional<LauncherAsset> asset() const;
};

struct PatchRegister {
    std::string FormatVersion;
    std::string LastUpdated;
    struct ServerMetadata ServerMetadata;
    std::map<std::string, PatchEntry> Patches;
    std::optional<LauncherRelease> Launcher;
};

// The outcome of reading a register document.
struct ParsedRegister {
    std::optional<PatchRegister> document; // absent when the document is unreadable
    std::string error;
    std::vector<std::string> unsafeWarnings; // entries left out because of their names
};
ParsedRegister parseRegister(std::string_view body);

// The server's catalogue, fetched over HTTP. The last good document answers every
// question; a reader always sees one whole document.
class PatchRegisterClient {
public:
    // Fetches and parses the register; on failure the previous document stays.
    bool Fetch();

    // Key to decimal version text, without the legacy entries in source-client mode.
    std::map<std::string, std::string> GetAllFiles() const;
    int64_t BuildNumber() const;
    std::pair<std::vector<KzrFile>, bool> BundleFiles(std::string_view filename) const;
    std::pair<PatchEntry, bool> GetPatchInfo(std::string_view filename) const;
    std::string GetDisplayName(std::string_view filename) const;
    // The expected MD5 of an application binary that a bundle lists, lower case; empty when none.
    std::string MemberChecksum(std::string_view name) const;

    // The current document as one snapshot (an empty one before the first fetch).
    std::shared_ptr<const PatchRegister> Register() const;
    bool fetched() const;

    // Puts a parsed document in place as a successful fetch would.
    void install(PatchRegister document);

private:
    mutable std::mutex mu;
    std::shared_ptr<const PatchRegister> doc = std::make_shared<const PatchRegister>();
    bool fetchedFlag = false;
    bool modeLogged = false;
};

std::unique_ptr<PatchRegisterClient> NewPatchRegisterClient();

// A decimal version as upper-case hexadecimal for display ("26" gives "1A");
// anything else is returned unchanged.
std::string hexVersion(std::string_view version);

} // namespace brantock
