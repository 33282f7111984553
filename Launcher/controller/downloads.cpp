// The controller's download queue: one download at a time, first in, first out,
// with progress texts and results.

#include "controller/launcher_controller.h"

#include "core/launcher_engine.h"
#include "core/logger.h"
#include "core/patch_register.h"
#include "core/text.h"
#include "core/version_manager.h"

namespace brantock {

// The lock is held for one look-up at a time and released before queueDownload, which takes it
// itself. Names without a row state are skipped.
void LauncherController::autoDownload(const std::vector<std::string>& files) {
    for (const auto& name : files) {
        bool missing;
        {
            std::lock_guard lock(mu);
            auto it = states.find(name);
            missing = it != states.end() && it->second == PatchState::Missing;
        }
        if (missing)
            queueDownload(name);
    }
}

void LauncherController::queueDownload(const std::string& filename) {
    {
        std::lock_guard lock(mu);
        // A name that already waits or runs ends here, without a log line or a rebuild.
        if (!queue.push(filename))
            return;
    }
    logInfo("Queued: " + filename);
    rebuildList();
    processQueue();
}

void LauncherController::processQueue() {
    std::string filename;
    std::shared_ptr<CancelSignal> cancel;
    std::thread previous;
    {
        std::lock_guard lock(mu);
        if (shuttingDown)
            return;
        // Marked running in the same hold that takes it from the queue, so two
        // callers can never start two downloads.
        auto next = queue.startNext(std::chrono::steady_clock::now());
        if (!next)
            return;
        filename = *next;
        // Set under the same lock as startNext, so no other holder of the lock sees the file
        // running but still marked missing.
        states[filename] = PatchState::Downloading;
        cancel = queue.cancelSignal();
        // Taken out under the lock but joined after it is released, so the wait does not hold up
        // others that need the lock. The old thread must be joined before its handle goes, because
        // destroying a joinable std::thread ends the program.
        previous = queue.takeTask();
    }
    // The previous task posted its result as its last act; it has ended or is about to.
    if (previous.joinable())
        previous.join();
    startDownload(filename, cancel);
}

void LauncherController::startDownload(const std::string& filename, const std::shared_ptr<CancelSignal>& cancel) {
    rebuildList();
    view.setProgress(0);
    view.setProgressVisible(true);
    view.setStatus(strf("Preparing to download %s...", filename.c_str()));
    // The namespace is spelled out because the plain name would find this member function instead
    // of the free one that starts the transfer.
    std::thread task =
        brantock::startDownload(filename, engine.patchRegister(), channels.progress(), channels.results(), cancel);
    std::lock_guard lock(mu);
    queue.keepTask(std::move(task));
}

void LauncherController::handleProgress(const DownloadProgress& prog) {
    std::chrono::steady_clock::time_point started;
    {
        std::lock_guard lock(mu);
        // A late message of a finished download must not overwrite its result.
        if (!queue.running() || prog.filename != queue.current())
            return;
        // Copied out so that the window calls below run without the lock.
        started = queue.startedAt();
    }
    // Without a known total there is no fraction or time left to work out, so only the received
    // amount is shown and the bar stays as it was.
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
        // An average since the start, not the momentary speed. With 25 of 100 MB after 5 s it is
        // 5.0 MB/s, and the 75 MB left give "15s"; 90 s left would read "1.5m".
        double speed = dlMB / elapsed;
        double remaining = speed > 0 ? (totalMB - dlMB) / speed : 0;
        std::string eta = remaining < 60 ? strf("%.0fs", remaining) : strf("%.1fm", remaining / 60);
        view.setStatus(strf("Downloading %s: %.1f/%.1f MB (%d%%) \u2014 %.1f MB/s \u2014 ETA: %s",
                            prog.filename.c_str(), dlMB, totalMB, pct, speed, eta.c_str()));
    } else {
        view.setStatus(strf("Downloading %s: %.1f/%.1f MB (%d%%)", prog.filename.c_str(), dlMB, totalMB, pct));
    }
}

void LauncherController::handleResult(const DownloadResult& result) {
    // Recorded before the state changes, so no rebuild sees the file updated without its version.
    if (result.success && result.finalState == PatchState::Updated) {
        auto all = engine.patchRegister().allFiles();
        // The version comes from the register as it stands when the result arrives; a file it does
        // not list gets no record.
        if (auto it = all.find(result.filename); it != all.end())
            engine.versions().setVersion(result.filename, it->second);
    }
    size_t waiting;
    {
        std::lock_guard lock(mu);
        // A failure puts the row back to missing, the state autoDownload looks for, in the same
        // hold that ends the queue entry.
        states[result.filename] = result.success ? result.finalState : PatchState::Missing;
        queue.finish(result.filename, result.success);
        waiting = queue.waiting().size();
    }
    view.setStatus(result.message);
    view.setProgressVisible(false);
    rebuildList();
    // The next start is left to a delayed task. processQueue checks shutdown and the queue afresh
    // then, so a count that has gone stale does no harm.
    if (waiting != 0)
        tasks.after(timing.nextDownloadDelay, [this] { processQueue(); });
}

bool LauncherController::downloadRunning() const {
    std::lock_guard lock(mu);
    return queue.running();
}

void LauncherController::cancelDownload() {
    std::shared_ptr<CancelSignal> cancel;
    {
        std::lock_guard lock(mu);
        // The shared pointer keeps the signal alive if the download ends before the close below.
        // Row state and queue are left alone here; they change when the result reaches
        // handleResult.
        cancel = queue.cancelSignal();
    }
    cancel->close();
}

} // namespace brantock
