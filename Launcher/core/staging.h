#pragma once

// Staged patches: files that wait in "temp_patches" until the game has closed.

#include <cstdint>
#include <string>
#include <vector>

namespace brantock {

class HashCache;
class PatchRegisterClient;

struct InstallResult {
    int installedCount = 0;
    std::vector<std::string> failedPatches;    // failed validation or failed to move, in order
    std::vector<std::string> validationFailed; // failed validation and were deleted; also in failedPatches
};

// Staged names below `tempDir` ("/" separated): top-level files first, then the
// "Extensions" tree in lexical order.
std::vector<std::string> stagedNames(const std::string& tempDir);

// The staged names that count as pending patches, without `excludeDownloading`.
std::vector<std::string> getPendingPatches(const std::string& excludeDownloading);

// Deletes staged files whose recorded checksum no longer matches. With a cache, an
// unchanged file is not hashed again.
void discardStaleStaged(const PatchRegisterClient& pr, HashCache* cache = nullptr);

// Validates and installs every staged patch except `inTransfer`, the patch a download
// is writing (for a bundle, each of its members). Passes never run at the same time:
// a second caller waits.
InstallResult installPendingPatches(const PatchRegisterClient& pr, const std::string& inTransfer = "");

bool validatePendingPatchFile(const PatchRegisterClient& pr, const std::string& filename, const std::string& tempFile);

// The declared length of `url` from a HEAD request; -1 when it cannot be learned.
int64_t getServerFileSize(const std::string& url);

} // namespace brantock
