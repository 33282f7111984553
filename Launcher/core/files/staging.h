#pragma once

// Staged patches: files that wait in "temp_patches" until the game has closed.

#include "core/support/game_folder.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brantock {

namespace http {
class Network;
}
class HashCache;
class PatchRegisterClient;
struct PatchRegister;

// What a staged copy was downloaded for: the register entry (a bundle for its
// members) and that entry's version at the time.
struct StagedOrigin {
    std::string entry;
    std::string version;
    bool operator==(const StagedOrigin&) const = default;
};

struct InstallResult {
    int installedCount = 0;
    std::vector<std::string> failedPatches;      // failed validation or failed to move, in order
    std::vector<std::string> validationFailed;   // failed validation and were deleted; also in failedPatches
    std::map<std::string, StagedOrigin> origins; // of the installed files whose origin was kept
};

// Origins of staged copies, kept beside them in "temp_patches/.origins": a copy made
// for an older version is never installed and recorded as a newer one.
void rememberStagedOrigin(const GameFolder& folder, const std::string& stagedName, const StagedOrigin& origin);
std::optional<StagedOrigin> stagedOrigin(const GameFolder& folder, const std::string& stagedName);
void forgetStagedOrigin(const GameFolder& folder, const std::string& stagedName);

// Staged names below `tempDir` ("/" separated): top-level files first, then the
// "Extensions" tree in lexical order.
std::vector<std::string> stagedNames(const std::string& tempDir);

// The staged names that count as pending patches, without `excludeDownloading`, as
// the staging folder lists them.
std::vector<std::string> getPendingPatches(const GameFolder& folder, const std::string& excludeDownloading);
// The same in the register's game folder by their register names (registerNameOfStaged),
// which is what the list, the version record and the transfer in progress go by.
std::vector<std::string> getPendingPatches(const PatchRegisterClient& pr, const std::string& excludeDownloading);
// The same without every name of `excludeDownloading` (the downloads that run).
std::vector<std::string> getPendingPatches(const PatchRegisterClient& pr,
                                           const std::vector<std::string>& excludeDownloading);

// The register name of a file the staging folder lists. Where names are read as on
// Windows (`windowsNames`), the listing gives the letter case a name was first written
// in: a staged "wow.exe" is the entry "Wow.exe", and a folder made for "KZR-UI" keeps
// that case for "Extensions/kzr-ui/b.lua". The register name of the same Windows meaning
// answers then. Otherwise, and for names the register does not know, the listed name.
// The staging passes match names as their game folder reads them (GameFolder::windowsNames).
std::string registerNameOfStaged(const PatchRegister& document, const std::string& listed, bool windowsNames);

// Deletes staged files whose recorded checksum no longer matches. With a cache, an
// unchanged file is not hashed again.
void discardStaleStaged(const PatchRegisterClient& pr, HashCache* cache = nullptr);

// Validates and installs every staged patch except the patch a download is writing
// (for a bundle, each of its members), which `inTransfer` names afresh for every file:
// a download may start during the pass. A copy whose origin names another version than
// the register's fails validation. Passes never run at the same time: a second caller waits.
InstallResult installPendingPatches(const PatchRegisterClient& pr, const std::function<std::string()>& inTransfer);
// The same with every download that runs at once.
InstallResult installPendingPatches(const PatchRegisterClient& pr,
                                    const std::function<std::vector<std::string>()>& inTransfer);
InstallResult installPendingPatches(const PatchRegisterClient& pr, const std::string& inTransfer = "");

bool validatePendingPatchFile(const PatchRegisterClient& pr, const std::string& filename, const std::string& tempFile);

// The declared length of `url` from a HEAD request; -1 when it cannot be learned.
// Through `network` when given: the launcher's close ends the request.
int64_t getServerFileSize(const std::string& url, const http::Network* network = nullptr);

} // namespace brantock
