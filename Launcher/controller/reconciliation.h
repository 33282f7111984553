#pragma once

// Bringing the game folder and the version record in line with the register before
// the list is built, and recording what an installation pass put in place.

#include "controller/row_builder.h"
#include "core/files/staging.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace brantock {

class HashCache;
class LauncherEngine;

struct FolderFacts {
    std::map<std::string, FileFacts> files;
    std::vector<std::string> staged;  // pending names in the staging folder, the one in transfer left out
    std::vector<std::string> removed; // paths the retired extension's clean-up deleted
    bool complete = true;             // false when `stop` cut the work short
};

// In source-client mode with the game closed, removes the retired extension; unless
// a download runs, discards staged files that no longer match the register; forgets
// the recorded version of a file that vanished and of a bundle with a member of
// another build (with a WARNING). Returns what the rows are built from.
// Bundle members are hashed through `cache`, so unchanged files are not hashed again.
// Long work stops early once `stop` is set (the launcher is closing).
FolderFacts reconcileFolder(LauncherEngine& engine, const std::map<std::string, std::string>& allFiles,
                            bool downloadRunning, const std::vector<std::string>& inTransfer, HashCache* cache = nullptr,
                            const std::atomic<bool>* stop = nullptr);

// After an installation pass: records the version of every installed name of
// `pending` not in `failed`, and of every bundle that one of them belongs to once the
// whole bundle is in place and nothing of it is still staged. The version is the one a
// staged copy was downloaded for (its origin) when known, else the register's.
void recordInstalledVersions(LauncherEngine& engine, const std::vector<std::string>& pending,
                             const std::vector<std::string>& failed,
                             const std::map<std::string, StagedOrigin>& origins = {});

} // namespace brantock
