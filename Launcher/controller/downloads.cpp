// The download queue: one download at a time, first in, first out.

#include "controller/launcher_controller.h"

#include "core/launcher_engine.h"
#include "core/logger.h"
#include "core/patch_register.h"
#include "core/text.h"
#include "core/version_manager.h"

#include <algorithm>

namespace brantock {

void MainUI::autoDownload(const std::vector<std::string>& files) {
    for (const auto& name : files) {
        bool missing;
        {
            std::lock_guard lock(state.mu);
            auto it = state.patchStates.find(name);
            missing = it != state.patchStates.end() && it->second == "missing";
        }
        if (missing)
            queueDownload(name);
    }
}

void MainUI::queueDownload(const std::string& filename) {
    {
        std::lock_guard lock(state.mu);
        if (filename == state.currentDL ||
            std::find(state.downloadQueue.begin(), state.downloadQueue.end(), filename) != state.downloadQueue.end())
            return;
        state.downloadQueue.push_back(filename);
    }
    logInfo("Queued: " + filename);
    populateTable();
    processQueue();
}

void MainUI::processQueue() {
    std::string filename;
    std::shared_ptr<CancelSignal> cancel;
    std::thread previous;
    {
        std::lock_guard lock(state.mu);
        if (state.isUpdating || state.downloadQueue.empty() || shuttingDown)
            return;
        filename = state.downloadQueue.front();
        state.downloadQueue.pop_front();
        // Marked running in the same hold that took it from the queue, so two
        // callers can never start two downloads.
        state.isUpdating = true;
        state.currentDL = filename;
        state.dlStartTime = std::chrono::steady_clock::now();
        state.patchStates[filename] = "downloading";
        state.cancelCh = std::make_shared<CancelSignal>();
        cancel = state.cancelCh;
        previous = std::move(state.downloadTask);
    }
    // The previous task posted its result as its last act; it has ended or is about to.
    if (previous.joinable())
        previous.join();
    startDownload(filename, cancel);
}

void MainUI::startDownload(const std::string& filename, const std::shared_ptr<CancelSignal>& cancel) {
    populateTable();
    view.setProgress(0);
    view.setProgressVisible(true);
    view.setStatus(strf("Preparing to download %s...", filename.c_str()));
    std::thread task =
        brantock::startDownload(filename, engine.patchRegister(), state.progressCh, state.resultCh, cancel);
    std::lock_guard lock(state.mu);
    state.downloadTask = std::move(task);
}

void MainUI::downloadListener() {
    for (;;) {
        uint64_t seen = state.wakeup->generation();
        // Progress first: a download sends all its progress before its result, so
        // this way no progress is ever handled after the result it belongs to.
        if (auto prog = state.progressCh.tryReceive()) {
            // Of the progress messages already waiting only the newest is shown: the
            // others would be replaced before the window could paint them.
            while (auto newer = state.progressCh.tryReceive())
                prog = std::move(newer);
            handleProgress(*prog);
            continue;
        }
        if (auto result = state.resultCh.tryReceive()) {
            handleResult(*result);
            continue;
        }
        if (state.progressCh.isClosed() && state.resultCh.isClosed())
            return;
        state.wakeup->waitPast(seen);
        // Woken by the first message, let a few more arrive before handling them: at
        // full speed that is one wake-up per millisecond instead of one per 64 KiB,
        // which leaves the processor to the transfer. The 64-slot queue holds far more
        // than a millisecond's worth, so the download never waits for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void MainUI::handleProgress(const DownloadProgress& prog) {
    std::chrono::steady_clock::time_point started;
    {
        std::lock_guard lock(state.mu);
        // A late message of a finished download must not overwrite its result.
        if (!state.isUpdating || prog.filename != state.currentDL)
            return;
        started = state.dlStartTime;
    }
    if (prog.total <= 0) {
        view.setStatus(strf("Downloading %s: %.0f KB", prog.filename.c_str(), double(prog.downloaded) / 1024));
        return;
    }
    double frac = double(prog.downloaded) / double(prog.total);
    view.setProgress(frac);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    double dlMB = double(prog.downloaded) / 1048576;
    double totalMB = double(prog.total) / 1048576;
    int pct = static_cast<int>(frac * 100);
    if (elapsed > 0) {
        double speed = dlMB / elapsed;
        double remaining = speed > 0 ? (totalMB - dlMB) / speed : 0;
        std::string eta = remaining < 60 ? strf("%.0fs", remaining) : strf("%.1fm", remaining / 60);
        view.setStatus(strf("Downloading %s: %.1f/%.1f MB (%d%%) \u2014 %.1f MB/s \u2014 ETA: %s",
                            prog.filename.c_str(), dlMB, totalMB, pct, speed, eta.c_str()));
    } else {
        view.setStatus(strf("Downloading %s: %.1f/%.1f MB (%d%%)", prog.filename.c_str(), dlMB, totalMB, pct));
    }
}

void MainUI::handleResult(const DownloadResult& result) {
    size_t waiting;
    {
        std::lock_guard lock(state.mu);
        if (result.success) {
            state.patchStates[result.filename] = result.finalState;
            if (result.finalState == "updated") {
                auto all = engine.patchRegister().allFiles();
                if (auto it = all.find(result.filename); it != all.end())
                    engine.versions().setVersion(result.filename, it->second);
            }
            state.dlFailures.erase(result.filename);
        } else {
            state.patchStates[result.filename] = "missing";
            ++state.dlFailures[result.filename];
        }
        state.isUpdating = false;
        state.currentDL.clear();
        waiting = state.downloadQueue.size();
    }
    view.setStatus(result.message);
    view.setProgressVisible(false);
    populateTable();
    if (waiting != 0)
        tasks.after(timing.nextDownloadDelay, [this] { processQueue(); });
}

bool MainUI::downloadRunning() {
    std::lock_guard lock(state.mu);
    return state.isUpdating;
}

void MainUI::cancelDownload() {
    std::shared_ptr<CancelSignal> cancel;
    {
        std::lock_guard lock(state.mu);
        cancel = state.cancelCh;
    }
    cancel->close();
}

} // namespace brantock
