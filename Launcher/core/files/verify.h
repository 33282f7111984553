#pragma once

// "Verify game files": every installed file of the register checked against what the
// register says of it, on all cores, reading the game folder only.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brantock {

class PatchRegisterClient;

struct VerifyProgress {
    size_t filesDone = 0;
    size_t filesTotal = 0;
    int64_t bytesDone = 0;
};

struct VerifyReport {
    size_t files = 0;  // files looked at
    int64_t bytes = 0; // bytes hashed
    double seconds = 0;
    std::vector<std::string> toRepair; // entries with a file that differs or is missing, in list order
    std::vector<std::string> skipped;  // files the running game holds open
    bool cancelled = false;
};

// Checks the installed files of `entries` (a bundle's are its members): SHA-256 when
// the register gives one, else MD5 for a bundle member that has one, else the size
// ("size_mb", within its rounding to two decimals) when given, else presence.
// `progress` is called from the hashing threads, after every file and every 16 MiB.
// With `gameRunning`, a file that exists but cannot be opened is skipped (the game
// holds it) rather than repaired.
VerifyReport verifyInstalledFiles(const PatchRegisterClient& pr, const std::vector<std::string>& entries,
                                  const std::function<void(const VerifyProgress&)>& progress,
                                  const std::function<bool()>& cancelled, bool gameRunning, unsigned threads = 0);

} // namespace brantock
