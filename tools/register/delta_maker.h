#pragma once

// Makes the deltas the launcher applies: a zstd frame of the new version of a file,
// compressed with the earlier version as its prefix ("patch-from") and a long window.

#include <cstdint>
#include <functional>
#include <string>

namespace brantock::registerbuilder {

struct MadeDelta {
    bool written = false;
    bool tooLarge = false; // not smaller than `limit`: nothing was written
    std::string error;
    uint64_t size = 0;
};

// Writes the delta from `oldPath` to `newPath` at `outPath` (through a temporary file
// beside it) unless it reaches `limit` bytes. `progress` gets the share of the new file
// done, from 0 to 1, now and then.
MadeDelta makeDelta(const std::string& oldPath, const std::string& newPath, const std::string& outPath, uint64_t limit,
                    const std::function<void(double done)>& progress = nullptr);

} // namespace brantock::registerbuilder
