// The download queue at work: several downloads at once on a small pool of workers,
// started in queue order, with progress texts and results.

#include "controller/download_coordinator.h"

#include "controller/row_builder.h"
#include "core/download/download_context.h"
#include "core/files/staging.h"
#include "core/files/version_manager.h"
#include "core/game/game_layout.h"
#include "core/launcher/launcher_engine.h"
#include "core/net/http.h"
#include "core/register/patch_register.h"
#include "core/support/logger.h"
#include "core/support/paths.h"
#include "core/support/text.h"
#include "platform/platform.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace brantock {

namespace {

// A file this large keeps the line to itself: at most one runs at a time, small files
// may run beside it. Many large files at once would only share the same bandwidth and
// leave each of them half done on a pause or a cut line.
constexpr int64_t largeFileBytes = 32 << 20;
// How deep the queue is searched for a small file while a large one runs.
constexpr size_t smallFileLookAhead = 64;
// A server that answers over HTTP/2 carries the downloads as streams of one connection:
// this many per connection the player allows hide the round trip as well as that many
// connections would, without a connection more.
constexpr int streamsPerConnection = 4;
// Downloads at once, and so workers, at most.
constexpr int maxTransfersAtOnce = 32;
// Connections to one server beside the downloads' own: the register watch and the
// launcher's own requests do not wait behind the downloads.
constexpr int connectionsBesideDownloads = 2;

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The room the download engine keeps free beyond the bytes it fetches.
constexpr uint64_t spareBytes = 64ull << 20;

bool isSpaceFailure(const std::string& message) {
    return message.find("Not enough disk space") != std::string::npos;
}

// The words every failure's message begins with.
constexpr std::string_view failedWords = "Download failed: ";

// Why a download failed, for its row and the alert: the words every failure shares left out.
std::string problemText(const std::string& message) {
    return message.rfind(failedWords, 0) == 0 ? message.substr(failedWords.size()) : message;
}

// A failure's line in the player's language. The reason after the common words comes
// from the network or the system and stays as it was said.
std::string failureText(const std::string& message, const Translator& words) {
    if (message.rfind(failedWords, 0) != 0)
        return message;
    return fillText(words.translate("Downloads", "Download failed: %1"), {problemText(message)});
}

// Free bytes on the volume of `folder`, as the download engine asks them.
std::optional<uint64_t> freeBytes(const DownloadContext& context, const std::string& folder) {
    if (context.freeSpace)
        return context.freeSpace(folder);
    std::error_code ec;
    auto info = std::filesystem::space(platform::toPath(folder), ec);
    if (ec)
        return std::nullopt;
    return info.available;
}

} // namespace

DownloadCoordinator::DownloadCoordinator(LauncherEngine& engine, const WindowView& view, const Timing& timing,
                                         RowStore& rows, std::mutex& stateMu, TaskGroup& tasks,
                                         const std::atomic<bool>& shuttingDown, Hooks hooks)
    : engine(engine), view(view), timing(timing), rows(rows), mu(stateMu), tasks(tasks), shuttingDown(shuttingDown),
      hooks(std::move(hooks)) {}

void DownloadCoordinator::scheduleAuto(std::vector<std::string> files, bool add) {
    std::shared_ptr<const PatchRegister> document = engine.patchRegister().document();
    std::vector<int64_t> sizes;
    sizes.reserve(files.size());
    std::chrono::milliseconds delay{};
    for (const auto& name : files)
        sizes.push_back(registerBytes(*document, name));
    {
        std::lock_guard lock(mu);
        if (!add)
            for (size_t i = autoNext; i < autoFetch.size(); ++i)
                if (!queue.contains(autoFetch[i]))
                    overall.forget(autoFetch[i]);
        // What waits to be queued is as much left to fetch as what the queue holds.
        for (size_t i = 0; i < files.size(); ++i)
            if (!queue.contains(files[i]) && queue.failures(files[i]) < maxAutomaticAttempts)
                overall.expect(files[i], sizes[i]);
        // Only the newest list counts, and one timer at most waits for it: however
        // often the list is rebuilt, automatic queuing stays one small piece of work.
        if (add) {
            autoFetch.append(files);
        } else {
            autoFetch = NameList(files);
            autoNext = 0;
        }
        if (autoNext >= autoFetch.size() || autoScheduled)
            return;
        autoScheduled = true;
        // A file added back after a failure always waits the pause, also when the list
        // never queued anything before (the player picked the row).
        delay = autoQueuedBefore || add ? timing.autoDownloadDelay : timing.firstAutoDownloadDelay;
        autoQueuedBefore = true;
    }
    tasks.after(delay, [this] { autoDownload(); });
}

void DownloadCoordinator::autoDownload() {
    std::vector<std::string> files;
    {
        std::lock_guard lock(mu);
        autoScheduled = false;
        // The queue is topped up to a bounded length; the rest wait here for it to
        // drain, so queue and log grow by batches, never by the whole register at once.
        size_t room = queue.waiting().size() < maxAutoQueued ? maxAutoQueued - queue.waiting().size() : 0;
        while (files.size() < room && autoNext < autoFetch.size()) {
            const std::string_view name = autoFetch[autoNext++];
            // Checked again now: a file may have been queued, fetched or have failed
            // too often since the list was built.
            auto state = rows.state(name);
            auto why = failed.find(name);
            bool waitsForSpace = why != failed.end() && isSpaceFailure(why->second);
            if ((state == PatchState::Missing || state == PatchState::Failed) && !queue.contains(name) &&
                queue.failures(name) < maxAutomaticAttempts && !waitsForSpace)
                files.emplace_back(name);
            else if (!queue.contains(name))
                overall.forget(name);
        }
        if (autoNext == autoFetch.size()) {
            autoFetch.clear();
            autoNext = 0;
        }
    }
    queueFiles(files);
}

void DownloadCoordinator::queueFiles(const std::vector<std::string>& files) {
    std::shared_ptr<const PatchRegister> document = engine.patchRegister().document();
    std::vector<std::string> added;
    {
        std::lock_guard lock(mu);
        for (const auto& name : files)
            if (queue.push(name)) {
                overall.expect(name, registerBytes(*document, name));
                added.push_back(name);
            }
    }
    for (const auto& name : added)
        logInfo("Queued: " + name);
    if (added.empty())
        return;
    processQueue();
    // A file queued behind a running download lengthens the run at once, even while
    // the running one is silent.
    showOverallProgress();
}

void DownloadCoordinator::showOverallProgress() {
    std::string text;
    {
        std::lock_guard lock(mu);
        if (!queue.running())
            return;
        text = overall.text(view.language);
    }
    view.setOverallProgress(text);
}

void DownloadCoordinator::setParallelDownloads(int count) {
    const int wanted = std::clamp(count, minParallelDownloads, maxParallelDownloads);
    {
        std::lock_guard lock(mu);
        parallelWanted = parallelLimit = wanted;
    }
    // When a server ends its HTTP/2 connection, the downloads waiting on it would each
    // open one of their own: no more than the player allows.
    http::setConnectionsPerServer(wanted + connectionsBesideDownloads);
    // More may start at once now.
    processQueue();
}

int DownloadCoordinator::parallelDownloads() const {
    std::lock_guard lock(mu);
    return parallelWanted;
}

void DownloadCoordinator::heedBusyServerHeld() {
    int64_t answers = engine.downloads().busyAnswers.load();
    const auto now = std::chrono::steady_clock::now();
    if (answers == busyAnswersSeen) {
        // A while without a busy answer: twice as many again, step by step, so a server
        // that was short of room for a moment does not cost the rest of the run.
        if (parallelLimit < parallelWanted && now - lastBusyChange >= timing.busyRecoveryPeriod) {
            parallelLimit = std::min(parallelWanted, parallelLimit * 2);
            lastBusyChange = now;
            logInfo(strf("The server takes more requests again: downloading at most %d file%s at once", parallelLimit,
                         parallelLimit == 1 ? "" : "s"));
        }
        return;
    }
    busyAnswersSeen = answers;
    lastBusyChange = now;
    int before = parallelLimit;
    // Halved for every batch of busy answers, down to one at a time: a server that is
    // short of room gets fewer requests, never more retries.
    parallelLimit = std::max(1, std::min<int>(parallelLimit, static_cast<int>(queue.runningCount())) / 2);
    if (parallelLimit < before && !toldBusy) {
        toldBusy = true;
        logWarning(strf("The server asks for fewer requests (HTTP 429 or 503): downloading at most %d file%s at once",
                        parallelLimit, parallelLimit == 1 ? "" : "s"));
    }
}

void DownloadCoordinator::processQueue() {
    std::shared_ptr<const PatchRegister> document = engine.patchRegister().document();
    std::vector<Job> started;
    bool first;
    {
        std::lock_guard lock(mu);
        if (shuttingDown || pausedFlag)
            return;
        heedBusyServerHeld();
        first = !queue.running();
        bool largeRunning = std::any_of(inFlight.begin(), inFlight.end(), [](const auto& f) { return f.second.large; });
        auto canStart = [&](const std::string& name) { return !largeRunning || registerBytes(*document, name) < largeFileBytes; };
        // Marked running in the same hold that takes them from the queue, so two
        // callers can never start the same file twice.
        int allowed = parallelLimit;
        if (engine.downloads().multiplexing) {
            allowed = std::min(maxTransfersAtOnce, parallelLimit * streamsPerConnection);
            if (!toldMultiplexing) {
                toldMultiplexing = true;
                logInfo(strf("The server carries several downloads on one connection (HTTP/2): downloading at most "
                             "%d files at once",
                             allowed));
            }
        }
        while (static_cast<int>(queue.runningCount()) < allowed) {
            auto next = queue.startNext(std::chrono::steady_clock::now(), canStart,
                                        largeRunning ? smallFileLookAhead : 1);
            if (!next)
                break;
            int64_t bytes = registerBytes(*document, *next);
            InFlight& f = inFlight[*next];
            f = InFlight{};
            f.bytes = bytes;
            f.large = bytes >= largeFileBytes;
            f.progress = DownloadProgress{*next, 0, -1};
            largeRunning = largeRunning || f.large;
            rows.setState(*next, PatchState::Downloading);
            rows.updateRow(*next, [](PatchRow& row) { row.paused = false; });
            started.push_back(Job{*next, queue.cancelSignal(*next)});
        }
    }
    if (started.empty())
        return;
    for (const Job& job : started) {
        // The version this download is for: a register that changes meanwhile does not
        // make the record claim a version the file does not have.
        std::string version = engine.patchRegister().versionOf(job.filename).value_or("");
        auto entry = document->patches.find(job.filename);
        bool bundle = entry != document->patches.end() && !entry->second.files.empty();
        std::lock_guard lock(mu);
        if (queue.isRunning(job.filename)) {
            queue.setStartedFor(job.filename, version, entryContent(*document, job.filename));
            overall.start(job.filename, registerBytes(*document, job.filename), bundle);
        }
    }
    view.refreshList();
    hooks.updateLaunchButton();
    showOverallProgress();
    if (first) {
        view.setProgress(0);
        if (view.setProgressText)
            view.setProgressText(overallBarText(0, std::nullopt, 0, view.language));
        view.setProgressVisible(true);
        view.setStatus(
            fillText(view.language.translate("Downloads", "Preparing to download %1..."), {started.front().filename}));
    }
    showProgressButton();
    bool more;
    {
        std::lock_guard lock(mu);
        if (shuttingDown)
            return;
        for (Job& job : started)
            jobs.push_back(std::move(job));
        // A worker more only while every one is busy, up to the limit: threads stay few.
        more = idleWorkers < jobs.size() && workers < static_cast<size_t>(maxTransfersAtOnce);
        if (more)
            ++workers;
    }
    jobReady.notify_all();
    if (more)
        tasks.spawn([this] { runWorker(); });
}

void DownloadCoordinator::runWorker() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mu);
            ++idleWorkers;
            jobReady.wait(lock, [&] { return shuttingDown || !jobs.empty(); });
            --idleWorkers;
            if (shuttingDown)
                return;
            job = std::move(jobs.front());
            jobs.pop_front();
            if (!jobs.empty() && idleWorkers == 0 && workers < static_cast<size_t>(maxTransfersAtOnce)) {
                ++workers;
                tasks.spawn([this] { runWorker(); });
            }
        }
        platform::keepSystemAwake(true);
        DownloadResult result = performDownload(job.filename, engine.patchRegister(), engine.downloads(),
                                                 channels.progress(), *job.cancel);
        platform::keepSystemAwake(false);
        // Recorded here, before the result waits for the listener: a launcher closed
        // in between still knows what the file in place or the staged copy is.
        std::optional<std::string> recorded =
            recordDownloaded(result, engine.patchRegister().versionOf(result.filename));
        {
            std::lock_guard lock(mu);
            recordedFor[result.filename] = recorded;
        }
        // Fails only once the channels are closed at shutdown.
        channels.results().send(std::move(result));
    }
}

void DownloadCoordinator::handleProgress(const DownloadProgress& prog) {
    std::string overallLine;
    {
        std::lock_guard lock(mu);
        // A late message of a finished download must not overwrite its result.
        auto it = inFlight.find(prog.filename);
        if (it == inFlight.end())
            return;
        // The speed is of this request's bytes: those kept from before it came at another time.
        it->second.progress = prog;
        it->second.since =
            prog.attemptStarted != std::chrono::steady_clock::time_point{} ? prog.attemptStarted
                                                                           : queue.startedAt(prog.filename);
        overall.progress(prog.filename, prog.downloaded, prog.total, prog.attemptFrom,
                         std::chrono::steady_clock::now());
        overallLine = overall.text(view.language);
    }
    view.setOverallProgress(overallLine);
    showRunningStatus();
}

void DownloadCoordinator::showRunningStatus() {
    DownloadProgress p;
    std::chrono::steady_clock::time_point started;
    std::optional<double> allSpeed; // bytes per second of every transfer, averaged
    double fraction;
    int64_t left;
    {
        std::lock_guard lock(mu);
        // The status names the largest file in flight.
        auto shown = inFlight.end();
        for (auto f = inFlight.begin(); f != inFlight.end(); ++f)
            if (shown == inFlight.end() || f->second.size() > shown->second.size())
                shown = f;
        if (shown == inFlight.end())
            return;
        p = shown->second.progress;
        started = shown->second.since;
        allSpeed = overall.speed();
        fraction = overall.fraction();
        left = overall.bytesLeft();
    }
    const Translator& words = view.language;
    // A delta's counts are the delta's bytes, which the status says.
    std::string name = p.delta ? fillText(words.translate("Downloads", "%1 (delta)"), {p.filename}) : p.filename;
    if (p.total <= 0) {
        view.setStatus(fillText(words.translate("Downloads", "Downloading %1: %2 KB"),
                                {name, strf("%.0f", double(p.downloaded) / 1024)}));
        return;
    }
    // The bar is the whole queue's; the status line is the shown file's.
    view.setProgress(fraction);
    if (view.setProgressText)
        view.setProgressText(overallBarText(fraction, allSpeed, left, words));
    double frac = double(p.downloaded) / double(p.total);
    double elapsed = secondsSince(started);
    double dlMB = double(p.downloaded) / 1048576;
    double totalMB = double(p.total) / 1048576;
    int pct = static_cast<int>(frac * 100);
    // A file under a megabyte in kilobytes: "0.0/0.0 MB" says nothing.
    std::string counts = p.total < 1048576 ? strf("%s/%s", bytesText(p.downloaded).c_str(), bytesText(p.total).c_str())
                                           : strf("%.1f/%.1f MB", dlMB, totalMB);
    // Figures of speed need a second of this request's bytes: earlier, one quick read
    // makes a speed many times the line's.
    if (elapsed >= 1 && started != std::chrono::steady_clock::time_point{} && p.downloaded < p.total) {
        // The time left is the shown file's, at its own pace; the speed is of every transfer.
        double own = double(p.downloaded - p.attemptFrom) / 1048576 / elapsed;
        double speed = allSpeed ? *allSpeed / 1048576 : own;
        double remaining = own > 0 ? std::max((totalMB - dlMB) / own, 1.0) : 0;
        std::string eta = remaining < 60 ? strf("%.0fs", remaining) : strf("%.1fm", remaining / 60);
        std::string text = fillText(words.translate("Downloads", "Downloading %1: %2 (%3%) \u2014 %4 MB/s"),
                                    {name, counts, std::to_string(pct), strf("%.1f", speed)});
        if (own > 0)
            text += fillText(words.translate("Downloads", " \u2014 ETA: %1"), {eta});
        view.setStatus(text);
    } else {
        view.setStatus(fillText(words.translate("Downloads", "Downloading %1: %2 (%3%)"),
                                {name, counts, std::to_string(pct)}));
    }
}

std::optional<std::string> DownloadCoordinator::recordDownloaded(const DownloadResult& result,
                                                            const std::optional<std::string>& now) {
    std::string startedFor;
    {
        std::lock_guard lock(mu);
        startedFor = queue.startedFor(result.filename);
    }
    std::optional<std::string> recorded;
    if (result.success && !startedFor.empty())
        recorded = startedFor;
    else if (result.success)
        recorded = now;
    // Recorded before the state changes, so no rebuild sees the file updated without its version.
    if (result.success && result.finalState == PatchState::Updated && recorded)
        engine.versions().recordVersion(result.filename, *recorded);
    // A staged copy remembers what it was downloaded for, and so do the staged members of a bundle.
    if (result.success && result.finalState == PatchState::Pending && recorded) {
        std::vector<std::string> names{result.filename};
        if (auto members = engine.patchRegister().bundleFiles(result.filename))
            for (const auto& m : *members)
                names.push_back(m.name);
        for (const auto& name : names)
            if (auto staged = stagingPath(engine.folder(), name); staged && fileExists(*staged))
                rememberStagedOrigin(engine.folder(), name, StagedOrigin{result.filename, *recorded});
    }
    return recorded;
}

bool DownloadCoordinator::holdPaused(const DownloadResult& result) {
    DownloadProgress got;
    {
        std::lock_guard lock(mu);
        // Stopped by the pause: back to the head of the queue, not counted as a failure.
        if (!pausedFlag || result.success || !queue.isRunning(result.filename))
            return false;
        got = inFlight[result.filename].progress;
        inFlight.erase(result.filename);
        rows.setState(result.filename, PatchState::Missing);
        rows.updateRow(result.filename, [](PatchRow& row) { row.paused = true; });
        queue.requeueAtFront(result.filename);
        overall.pause(result.filename);
    }
    view.refreshList();
    hooks.updateLaunchButton();
    std::string size = got.total > 0
                           ? strf("%.1f/%.1f MB", double(got.downloaded) / 1048576, double(got.total) / 1048576)
                           : strf("%.1f MB", double(got.downloaded) / 1048576);
    view.setStatus(fillText(view.language.translate("Downloads", "Paused: %1 (%2)"), {result.filename, size}));
    logInfo("Paused: " + result.filename);
    showProgressButton();
    return true;
}

void DownloadCoordinator::handleResult(const DownloadResult& result) {
    std::optional<std::string> now = engine.patchRegister().versionOf(result.filename);
    std::optional<std::string> recorded = takeRecorded(result, now);
    if (holdPaused(result))
        return;
    const ResultEffects effects = settleResult(result, recorded, now);
    showResultStatus(result, effects);
    refreshResultRow(result, effects, recorded);
    followUpResult(effects);
}

std::optional<std::string> DownloadCoordinator::takeRecorded(const DownloadResult& result,
                                                             const std::optional<std::string>& now) {
    {
        std::lock_guard lock(mu);
        // A worker that recorded its own download left the version here.
        if (auto it = recordedFor.find(result.filename); it != recordedFor.end()) {
            std::optional<std::string> recorded = std::move(it->second);
            recordedFor.erase(it);
            return recorded;
        }
    }
    return recordDownloaded(result, now);
}

DownloadCoordinator::ResultEffects DownloadCoordinator::settleResult(const DownloadResult& result,
                                                                     const std::optional<std::string>& recorded,
                                                                     const std::optional<std::string>& now) {
    ResultEffects e;
    // A download the player or the shutdown stopped has not failed.
    bool stopped;
    {
        std::lock_guard lock(mu);
        stopped =
            !result.success && queue.isRunning(result.filename) && queue.cancelSignal(result.filename)->cancelled();
    }
    e.failedNow = !result.success && !stopped;
    e.noSpace = e.failedNow && isSpaceFailure(result.message);
    e.state = result.success ? result.finalState : e.failedNow ? PatchState::Failed : PatchState::Missing;
    // The register moved on while this file was downloading: its row is rebuilt from
    // the newer register, which queues it again.
    bool outdated = result.success && recorded && now && *recorded != *now;
    std::lock_guard lock(mu);
    rows.setState(result.filename, e.state);
    queue.finish(result.filename, result.success);
    // A failure stays in its row and the alert until the file comes in or the player retries.
    e.alertChanged = e.failedNow || (result.success && failed.count(result.filename));
    if (e.failedNow)
        failed[result.filename] = problemText(result.message);
    else if (result.success)
        failed.erase(result.filename);
    if (e.noSpace && !watchingSpace)
        e.watchSpace = watchingSpace = true;
    overall.finish(result.filename, result.success);
    inFlight.erase(result.filename);
    e.idle = queue.idle();
    // The rebuild a newer register asks for waits until no download runs: it
    // reads the whole folder, which the others are still writing.
    bool rebuild = registerChangedWhileBusy || outdated;
    e.owed = rebuild && !queue.running();
    registerChangedWhileBusy = rebuild && queue.running();
    e.others = queue.running();
    e.topUp = !autoScheduled && autoNext < autoFetch.size() && queue.waiting().size() < maxAutoQueued / 4;
    downloadedSinceIdle = downloadedSinceIdle || result.success;
    e.done = e.idle && !e.topUp && downloadedSinceIdle && !pausedFlag;
    if (e.done)
        downloadedSinceIdle = false;
    return e;
}

void DownloadCoordinator::showResultStatus(const DownloadResult& result, const ResultEffects& e) {
    // While others still run, a success hands the status line to them; a failure is
    // said until their next progress.
    if (result.success && e.others)
        showRunningStatus();
    else if (e.noSpace)
        // The alert has the figures; the log has this file's.
        view.setStatus(view.language.translate("Downloads", "Waiting for disk space"));
    else
        view.setStatus(failureText(result.message, view.language));
    if (e.others)
        showOverallProgress();
    if (!hooks.verifying() && !e.others)
        view.setProgressVisible(false);
    showProgressButton();
}

void DownloadCoordinator::refreshResultRow(const DownloadResult& result, const ResultEffects& e,
                                           const std::optional<std::string>& recorded) {
    if (e.owed) {
        hooks.rebuildList();
        return;
    }
    // A finished download changes its own row: a success put one file in place, a
    // failure left the earlier copy as it was. Nothing else on disk changed, so a
    // register of any size costs nothing per file here.
    // A staged file is not installed yet: its row keeps showing the installed
    // version's step to the new one until the installation pass records it.
    std::string installedVersion =
        e.state == PatchState::Pending ? engine.versions().version(result.filename) : std::string();
    rows.updateRow(result.filename, [&](PatchRow& row) {
        if (result.success && recorded)
            row.versionText = versionText(e.state == PatchState::Pending ? installedVersion : *recorded, *recorded);
        row.problem = e.failedNow ? problemText(result.message) : std::string();
    });
    view.refreshList();
    hooks.updateLaunchButton();
    // A failed file is tried again after the pause, at the back of the queue, while
    // it has failed fewer than three times in a row; one short of disk space waits
    // for the room instead.
    if (!result.success && !e.noSpace)
        scheduleAuto({result.filename}, true);
}

void DownloadCoordinator::followUpResult(const ResultEffects& e) {
    if (e.noSpace) {
        std::optional<uint64_t> free = freeBytes(engine.downloads(), engine.folder().path());
        std::lock_guard lock(mu);
        lastFree = free;
    }
    if (e.alertChanged && hooks.showAlert)
        hooks.showAlert();
    if (e.watchSpace)
        tasks.after(timing.freeSpacePollPeriod, [this] { watchFreeSpace(); });
    saveVersionsSoon(e.idle);
    if (e.topUp)
        autoDownload();
    processQueue();
    if (e.done) {
        std::string finished = hooks.finishedStatus ? hooks.finishedStatus() : std::string();
        if (!finished.empty())
            view.setStatus(finished);
        if (hooks.finished)
            hooks.finished();
    }
    if (e.done && view.notifyDone)
        view.notifyDone();
    {
        std::lock_guard lock(mu);
        // Nothing started after this download: the next one counts from 1 again.
        if (!queue.running())
            overall.endRun();
    }
}

void DownloadCoordinator::saveVersionsSoon(bool queueIdle) {
    std::chrono::milliseconds wait{0};
    {
        std::lock_guard lock(mu);
        auto now = std::chrono::steady_clock::now();
        if (!queueIdle && lastVersionSave && now - *lastVersionSave < timing.versionSaveInterval) {
            if (versionSaveScheduled)
                return;
            versionSaveScheduled = true;
            wait = std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(
                                                              *lastVersionSave + timing.versionSaveInterval - now));
        } else {
            lastVersionSave = now;
        }
    }
    if (wait.count() == 0) {
        engine.versions().save();
        return;
    }
    tasks.after(wait, [this] {
        {
            std::lock_guard lock(mu);
            versionSaveScheduled = false;
            lastVersionSave = std::chrono::steady_clock::now();
        }
        engine.versions().save();
    });
}

bool DownloadCoordinator::retryFailed() {
    std::vector<std::string> names;
    {
        std::lock_guard lock(mu);
        for (const auto& [name, why] : failed)
            names.push_back(name);
    }
    if (names.empty())
        return false;
    logInfo(strf("Retrying %zu failed download%s", names.size(), names.size() == 1 ? "" : "s"));
    retry(names);
    return true;
}

void DownloadCoordinator::retry(const std::vector<std::string>& names) {
    {
        std::lock_guard lock(mu);
        for (const auto& name : names) {
            failed.erase(name);
            queue.forgiveFailures(name);
            if (rows.state(name) == PatchState::Failed)
                rows.setState(name, PatchState::Missing);
            rows.updateRow(name, [](PatchRow& row) { row.problem.clear(); });
        }
    }
    view.refreshList();
    if (hooks.showAlert)
        hooks.showAlert();
    queueFiles(names);
}

void DownloadCoordinator::watchFreeSpace() {
    if (shuttingDown)
        return;
    std::shared_ptr<const PatchRegister> document = engine.patchRegister().document();
    std::vector<std::string> waiting;
    int64_t needed;
    {
        std::lock_guard lock(mu);
        for (const auto& [name, why] : failed)
            if (isSpaceFailure(why))
                waiting.push_back(name);
        if (waiting.empty()) {
            watchingSpace = false;
            return;
        }
        needed = overall.bytesLeft();
    }
    for (const auto& name : waiting)
        needed += registerBytes(*document, name);
    std::optional<uint64_t> free = freeBytes(engine.downloads(), engine.folder().path());
    bool room = !free || *free >= static_cast<uint64_t>(std::max<int64_t>(needed, 0)) + spareBytes;
    {
        std::lock_guard lock(mu);
        lastFree = free;
        if (room)
            watchingSpace = false;
    }
    if (room) {
        logInfo("Enough disk space again: resuming downloads");
        retry(waiting);
        return;
    }
    if (hooks.showAlert)
        hooks.showAlert();
    tasks.after(timing.freeSpacePollPeriod, [this] { watchFreeSpace(); });
}

DownloadCoordinator::Alert DownloadCoordinator::alert() const {
    std::shared_ptr<const PatchRegister> document = engine.patchRegister().document();
    const Translator& words = view.language;
    const std::string retry = words.translate("Downloads", "Retry");
    std::lock_guard lock(mu);
    if (failed.empty())
        return {};
    int64_t spaceNeeded = 0;
    size_t shortOfSpace = 0;
    for (const auto& [name, why] : failed)
        if (isSpaceFailure(why)) {
            spaceNeeded += registerBytes(*document, name);
            ++shortOfSpace;
        }
    if (shortOfSpace > 0) {
        // One message for all of them: the files that wait and what the queue still holds.
        spaceNeeded += overall.bytesLeft();
        std::string free = lastFree ? fillText(words.translate("Downloads", "%1 free"),
                                               {bytesText(static_cast<int64_t>(*lastFree))})
                                    : words.translate("Downloads", "free space unknown");
        return {fillText(words.translate("Downloads", "Not enough disk space: %1 still to download, %2 (%3 kept spare). "
                                                      "Downloads go on by themselves once there is room."),
                         {bytesText(spaceNeeded), free, bytesText(static_cast<int64_t>(spareBytes))}),
                retry};
    }
    const auto& [name, why] = *failed.begin();
    if (failed.size() == 1)
        return {fillText(words.translate("Downloads", "Could not download %1: %2"), {name, why}), retry};
    const int count = static_cast<int>(failed.size());
    return {fillText(words.translate("Downloads", "%n files could not be downloaded. %1: %2 (and %3 more)", nullptr,
                                     count),
                     {name, why, std::to_string(failed.size() - 1)}),
            retry};
}

bool DownloadCoordinator::running() const {
    std::lock_guard lock(mu);
    return queue.running();
}

void DownloadCoordinator::cancel() {
    std::vector<std::shared_ptr<CancelSignal>> signals;
    {
        std::lock_guard lock(mu);
        signals = queue.cancelSignals();
    }
    for (const auto& signal : signals)
        signal->close();
}

std::vector<std::string> DownloadCoordinator::runningNames() const {
    std::lock_guard lock(mu);
    return queue.runningNames();
}

void DownloadCoordinator::stop() {
    cancel();
    channels.close();
    {
        std::lock_guard lock(mu);
        jobs.clear();
    }
    jobReady.notify_all();
}

void DownloadCoordinator::runListener() {
    channels.listen([this](const DownloadProgress& p) { handleProgress(p); },
                    [this](const DownloadResult& r) { handleResult(r); });
}

void DownloadCoordinator::showProgressButton() {
    if (!view.setProgressButton)
        return;
    bool checking = hooks.verifying();
    std::string text;
    {
        std::lock_guard lock(mu);
        if (checking)
            text = view.language.translate("Downloads", "Cancel");
        else if (pausedFlag)
            text = view.language.translate("Downloads", "Resume");
        else if (queue.running())
            text = view.language.translate("Downloads", "Pause");
    }
    view.setProgressButton(text);
}

void DownloadCoordinator::pause() {
    std::vector<std::shared_ptr<CancelSignal>> signals;
    {
        std::lock_guard lock(mu);
        if (pausedFlag || !queue.running())
            return;
        pausedFlag = true;
        signals = queue.cancelSignals();
    }
    for (const auto& signal : signals)
        signal->close();
    showProgressButton();
}

void DownloadCoordinator::resume() {
    {
        std::lock_guard lock(mu);
        if (!pausedFlag)
            return;
        pausedFlag = false;
    }
    logInfo("Resuming downloads");
    showProgressButton();
    processQueue();
    {
        std::lock_guard lock(mu);
        if (queue.running())
            return;
    }
    view.setProgressVisible(false);
}

bool DownloadCoordinator::paused() const {
    std::lock_guard lock(mu);
    return pausedFlag;
}

bool DownloadCoordinator::forgetUnlistedFailuresHeld(const std::map<std::string, std::string>& listed) {
    size_t before = failed.size();
    std::erase_if(failed, [&](const auto& entry) { return listed.find(entry.first) == listed.end(); });
    return failed.size() != before;
}

bool DownloadCoordinator::owedRebuildIfRunningHeld() {
    if (queue.running())
        registerChangedWhileBusy = true;
    return queue.running();
}

void DownloadCoordinator::markDownloadingForTesting(const std::string& filename,
                                                    std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(mu);
    queue.markRunningForTesting(filename, at);
    overall.start(filename, 0, false);
    InFlight& f = inFlight[filename];
    f = InFlight{};
    f.progress = DownloadProgress{filename, 0, -1};
    rows.setState(filename, PatchState::Downloading);
}

} // namespace brantock
