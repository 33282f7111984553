#pragma once

// Removal of the retired Kazrune extension, which the 64-bit client no longer uses,
// and the PE test that tells its 32-bit d3d9.dll from another one.

#include <string>
#include <vector>

namespace brantock {

// Leftovers of the retired Kazrune extension, relative to the game folder, in the
// order they are removed.
const std::vector<std::string>& kzrLeftovers();

// Whether the file is a PE image for 32-bit x86 (COFF Machine 0x014C). Reads only
// the headers, with bounded reads; anything unreadable is not.
bool is32BitPE(const std::string& path);

struct RemovalResult {
    std::vector<std::string> removed; // full paths deleted, in the order tried
    std::vector<std::string> failed;  // full paths whose deletion failed
};

// Removes the retired Kazrune extension's files from the game folder `appDir`.
RemovalResult removeKazrune(const std::string& appDir);

} // namespace brantock
