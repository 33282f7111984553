#pragma once

// What a download task tells the controller: progress while it runs, one result at its end.

#include "core/register/patch_state.h"
#include "core/support/channel.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace brantock {

// One message per chunk received. For a bundle, Filename is the bundle's name and
// the counts restart with every member.
struct DownloadProgress {
    std::string filename;
    int64_t downloaded = 0;
    int64_t total = -1; // -1 when the response declares no length
    bool delta = false; // the counts are of a delta that makes the file
    // Where the current request began, in bytes and time: the bytes kept from before
    // count toward the file but not toward its speed. A default time: not told.
    int64_t attemptFrom = 0;
    std::chrono::steady_clock::time_point attemptStarted{};
};

// Exactly one per started download.
struct DownloadResult {
    std::string filename;
    bool success = false;
    std::string message;
    PatchState finalState = PatchState::Missing; // Updated, Pending or Missing
};

using ProgressQueue = BoundedQueue<DownloadProgress>; // capacity 64
using ResultQueue = BoundedQueue<DownloadResult>;     // capacity 4

} // namespace brantock
