#pragma once

#include <string_view>

namespace brantock {

// What the launcher knows of one register file. The window looks up its label,
// symbol and colour; the download engine reports one as a download's outcome.
enum class PatchState {
    Missing,     // must be downloaded
    Downloading, // its download runs now
    Pending,     // a copy waits in the staging folder until the game closes
    Updated,     // present and at the register's version
    Unknown,     // nothing decided yet
    Failed,      // must be downloaded; its last download failed
};

// "missing", "downloading", "pending", "updated", "failed" or "unknown", for log lines and tests.
constexpr std::string_view stateWord(PatchState state) {
    switch (state) {
    case PatchState::Missing:
        return "missing";
    case PatchState::Downloading:
        return "downloading";
    case PatchState::Pending:
        return "pending";
    case PatchState::Updated:
        return "updated";
    case PatchState::Failed:
        return "failed";
    case PatchState::Unknown:
        break;
    }
    return "unknown";
}

} // namespace brantock
