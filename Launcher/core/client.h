#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brantock {

// Files of the 64-bit client: they live in the application directory itself and
// are served from "EXE64/".
inline constexpr std::string_view clientBinaries[] = {"WowClient64.exe", "XvidDecoder.dll"};

// Leftovers of the retired Kazrune extension, relative to the game folder, in the
// order they are removed.
const std::vector<std::string>& kzrLeftovers();

bool isClientBinary(std::string_view filename);

// (sub-folder, true) for an application binary: a client file, an extension file or
// a Kazrune file; (empty, false) for everything else.
std::pair<std::string, bool> appBinarySubdir(std::string_view filename);

// URL of the server folder that serves `filename`.
std::string downloadBaseURL(std::string_view filename);

// Source-client mode: the server distributes "WowClient64.exe". Set by every
// successful register fetch; read and swapped atomically.
bool isSourceClientMode();
// Sets the mode and returns the previous value.
bool exchangeSourceClientMode(bool on);

// "WowClient64.exe" in source-client mode, "Wow.exe" otherwise.
std::string gameExecutable();
// The same for a mode read once by the caller.
std::string gameExecutable(bool sourceClient);

// The register keys that source-client mode hides.
bool legacyEntry(std::string_view filename);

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
