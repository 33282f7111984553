#pragma once

// Helpers for the download and staging tests: a download driven as the window drives
// it, a register built from JSON, and a way to make a move fail even for root.

#include "core/download/download_context.h"
#include "core/download/downloader.h"
#include "core/register/patch_register.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The download context the tests share: tests set its hooks and put them back.
brantock::DownloadContext& downloadContext();

// Starts the download task for a patch or bundle and returns at once; the task posts
// exactly one result on `results` as its last act. The returned thread must be joined.
std::thread startDownload(const std::string& filename, const brantock::PatchRegisterClient& pr,
                          brantock::DownloadContext& context, brantock::ProgressQueue& progress,
                          brantock::ResultQueue& results, std::shared_ptr<brantock::CancelSignal> cancel);

// startDownload with the window's queues and a reader that consumes progress on its
// own thread, as the window's listener does.
class DownloadRun {
public:
    // With `read` false nothing consumes progress until startReading().
    DownloadRun(const std::string& name, const brantock::PatchRegisterClient& pr, bool read = true,
                std::shared_ptr<brantock::CancelSignal> cancel = std::make_shared<brantock::CancelSignal>(),
                brantock::DownloadContext& context = downloadContext());
    ~DownloadRun();
    DownloadRun(const DownloadRun&) = delete;
    DownloadRun& operator=(const DownloadRun&) = delete;

    void startReading();
    void cancel() { cancelSignal->close(); }
    // Waits until `count` progress messages were read; false after ten seconds.
    bool waitForProgress(size_t count = 1);
    // The one result; waits for it and for the task's end. Checks that no second
    // result follows.
    const brantock::DownloadResult& result();
    // Every progress message read, in order (complete once result() returned).
    std::vector<brantock::DownloadProgress> progress() const;

    brantock::ProgressQueue progressQueue{64};
    brantock::ResultQueue resultQueue{4};

private:
    std::shared_ptr<brantock::CancelSignal> cancelSignal;
    std::thread task, reader;
    mutable std::mutex mu;
    std::condition_variable arrived;
    std::vector<brantock::DownloadProgress> seen;
    std::optional<brantock::DownloadResult> res;
};

std::unique_ptr<brantock::PatchRegisterClient> registerWith(const brantock::GameFolder& folder,
                                                            const std::string& json);

// The names of the files in the game folder's partial-transfer folder ("temp_patches/.partial").
std::vector<std::string> partialFiles(const std::string& gameDir);

// Runs `fn` on this thread with the permission checks of an ordinary user, so that a
// folder made read-only refuses a rename also when the tests run as root.
void withoutPrivileges(const std::function<void()>& fn);

} // namespace testsupport
