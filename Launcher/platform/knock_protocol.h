#pragma once

// The bytes a knock and its answer carry, and the endpoint's name for a folder, shared
// by both systems' sides. Every build must keep them: a launcher knocks at whichever
// build runs in its folder.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace brantock::platform {

inline constexpr std::string_view knockMessage = "brantock-launcher: come forward\n";
inline constexpr std::string_view knockAnswer = "brantock-launcher: coming\n";

// How long the listener waits for a knock's bytes, and for its answer to be taken,
// before it moves on to the next knocker: a peer that connects and says nothing holds
// it no longer than this.
inline constexpr std::chrono::milliseconds knockPatience{500};

// "brantock-launcher-" and 16 hex digits of the FNV-1a hash of the canonical folder:
// short enough for any socket path, and the same for both launchers in one folder.
inline std::string knockEndpointName(std::string_view canonicalFolder) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : canonicalFolder) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return std::string("brantock-launcher-") + hex;
}

} // namespace brantock::platform
