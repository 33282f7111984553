#pragma once

// The download engine: one task per patch or bundle that transfers, verifies and
// places each file, with progress and one result sent to the controller.

#include "core/support/channel.h"
#include "core/game/game_layout.h"
#include "core/register/patch_state.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace brantock {

class PatchRegisterClient;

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

// Starts the download task for a patch or bundle and returns at once; the task
// posts exactly one result on `resultCh` as its last act. The returned thread must
// be joined (or detached) by the caller.
std::thread startDownload(const std::string& filename, const PatchRegisterClient& patchRegister,
                          ProgressQueue& progressCh, ResultQueue& resultCh, std::shared_ptr<CancelSignal> cancelCh);

// The body of the download task: a single file, or every member of a bundle.
DownloadResult performDownload(const std::string& filename, const PatchRegisterClient& pr, ProgressQueue& progressCh,
                               const CancelSignal& cancelCh);

// Transfers, verifies and places one file; progress is labelled `displayName`. When the
// register offers a delta from the installed version of the file, only the delta is
// fetched and applied; any failure of that falls back to the whole file.
DownloadResult downloadOne(const std::string& filename, const std::string& displayName, const PatchRegisterClient& pr,
                           ProgressQueue& progressCh, const CancelSignal& cancelCh);

// The lengths in bytes a file may have whose register entry says `sizeMB`: half a unit
// of the number's last decimal place either side (registers round as they like), at
// least 0.005 MB. nullopt when the register gives no size (0, negative or not finite).
struct ByteRange {
    int64_t min = 0, max = 0;
};
std::optional<ByteRange> allowedSize(double sizeMB);

// Tests only: `hook` sees the written file after the transfer and before it is verified.
void setVerifyHookForTesting(std::function<void(const std::string& partialPath)> hook);

// Tests only: the silence after which a transfer fails (30 seconds by default).
void setDownloadIdleLimitForTesting(long seconds);

// Tests only: the back-off between retries is 1, 2 and 4 times this (1000 ms by default).
// The log still names the seconds a player would wait.
void setRetryDelayUnitForTesting(long milliseconds);

// Tests only: answers the free bytes of the volume of a path in place of the system;
// an empty function goes back to the system's answer.
void setFreeSpaceForTesting(std::function<std::optional<uint64_t>(const std::string& path)> freeSpace);

// Deletes the kept bytes of transfers whose register entry changed or vanished, that
// are older than seven days or that cannot be resumed. Called at start, once the
// register is known; transfers running now are left alone.
void discardStalePartials(const PatchRegisterClient& pr);

// Where a verified download of `filename` is put before placement: the staging
// folder or its final place. Empty text for a name that could leave the game folder.
std::string resolveDownloadPath(const std::string& filename);

// Where a download of `filename` goes, asked of the game layout once; says in the log
// when the running game sends it to the staging folder.
FilePlacement placeDownload(const std::string& filename, const FileClass& file);

// Places a verified file written at `localPath`; Updated or Pending.
PatchState installOrStage(const std::string& filename, const std::string& localPath);
PatchState installOrStage(const std::string& filename, const FileClass& file, const std::string& localPath);

// Whether `localPath` lies strictly inside the staging folder.
bool isStagedPath(const std::string& localPath);

} // namespace brantock
