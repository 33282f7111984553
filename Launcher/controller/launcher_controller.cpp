// The controller's life, the list rebuild, the row selection and the launch button.

#include "controller/launcher_controller.h"

#include "controller/reconciliation.h"
#include "controller/row_builder.h"
#include "core/download/download_context.h"
#include "core/game/game_layout.h"
#include "core/net/http.h"
#include "core/launcher/launcher_engine.h"
#include "core/support/logger.h"
#include "core/register/patch_register.h"
#include "core/support/text.h"
#include "core/files/version_manager.h"
#include "platform/platform.h"

#include <condition_variable>
#include <thread>

namespace brantock {

LauncherController::LauncherController(LauncherEngine& engine, WindowView view, Timing timing)
    : engine(engine), view(std::move(view)), timing(timing),
      coordinator(engine, this->view, this->timing, *rowStore, mu, tasks, shuttingDown,
                  {[this] { rebuildList(); }, [this] { updateLaunchButton(); }, [this] { return verifying(); },
                   [this] { showAlert(); }, [this] { return finishedStatus(); }, [this] { queueFinished(); }}),
      installer(engine, this->view, [this] { return coordinator.runningNames(); }),
      verifyRun(engine.patchRegister(), this->view, shuttingDown) {}

LauncherController::~LauncherController() {
    shutdown();
}

void LauncherController::start() {
    LauncherSettings saved = loadSettings(engine.folder().path());
    engine.downloads().speedLimit.set(static_cast<int64_t>(saved.speedLimitMBps * 1048576));
    coordinator.setParallelDownloads(saved.parallelDownloads);
    const bool startWhenDoneTicked = saved.startGameWhenDone;
    {
        std::lock_guard lock(mu);
        settings = std::move(saved);
    }
    if (view.setStartWhenDone)
        view.setStartWhenDone(startWhenDoneTicked);
    tasks.spawn([this] { coordinator.runListener(); });
    tasks.after(timing.refreshDelay, [this] { refreshServerStatus(); });
    tasks.after(timing.installDelay, [this] { installPendingAtStart(); });
    tasks.every(timing.wowCheckPeriod, [this] { checkGameClosed(); });
    tasks.every(timing.patchCheckPeriod, [this] { checkRegister(); });
    logInfo(strf(
        "Periodic patch checks every %llds",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(timing.patchCheckPeriod).count())));
}

void LauncherController::shutdown() {
    // A second caller (the window closing while a signal closes the launcher) waits
    // until the first is done: nothing may be torn down under running work.
    std::lock_guard shutdownLock(shutdownMu);
    if (shuttingDown.exchange(true))
        return;
    // Whatever a task is doing (parsing a huge register, listing a huge folder), the
    // launcher ends within a second: past that the process ends without waiting. The
    // version record then misses at most files that are on disk, which the next start
    // downloads again.
    auto watchdog = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto finished = std::make_shared<bool>(false);
    std::thread([watchdog, finished] {
        std::unique_lock lock(watchdog->first);
        if (!watchdog->second.wait_for(lock, std::chrono::milliseconds(750), [&] { return *finished; })) {
            logWarning("Background work did not stop within a second; ending the launcher");
            platform::exitNow(0);
        }
    }).detach();
    // Nothing may keep a task waiting: transfers end, the download stops, the
    // listener and a download blocked on a full queue wake up.
    engine.network().abortAll();
    coordinator.stop();
    // Saved before the wait for the tasks as well: should one of them outlast the
    // second, what was recorded until now is on disk all the same.
    engine.versions().save();
    tasks.stop();
    // What the last downloads recorded is written before the process ends.
    engine.versions().save();
    {
        std::lock_guard lock(watchdog->first);
        *finished = true;
    }
    watchdog->second.notify_all();
}

void LauncherController::rebuildList() {
    // One snapshot of the register for the whole rebuild.
    std::shared_ptr<const PatchRegister> document = engine.patchRegister().document();
    std::map<std::string, std::string> allFiles = listedFiles(*document, engine.patchRegister().sourceClientMode());

    bool running;
    std::vector<std::string> inTransfer;
    {
        std::lock_guard lock(mu);
        running = coordinator.queueHeld().running();
        inTransfer = coordinator.queueHeld().runningNames();
    }
    FolderFacts facts = reconcileFolder(engine, allFiles, running, inTransfer, &hashes, &shuttingDown);
    if (!facts.complete)
        return;

    QueueView queueView;
    bool alertChanged;
    {
        std::lock_guard lock(mu);
        DownloadQueue& queue = coordinator.queueHeld();
        ++rebuilds;
        // The rows below replace the recorded versions the list may have shown.
        offline = false;
        watch.setBaseline(allFiles);
        // A file the clean-up of the retired extension deleted would be deleted again
        // after every download: it is not fetched again by itself in this run.
        for (const auto& path : facts.removed)
            for (const auto& [name, version] : allFiles)
                if (installedPath(name, engine.folder().path()) == path && removedByCleanup.insert(name).second)
                    logInfo("Not downloading " + name +
                            " again: the 64-bit client's clean-up removes it (a 32-bit Kazrune file)");
        queueView.neverFetch = removedByCleanup;
        for (auto& name : queue.runningNames())
            queueView.running.insert(std::move(name));
        queueView.waiting.assign(queue.waiting().begin(), queue.waiting().end());
        // A file that failed for content the register has since changed (a fixed
        // version, other checksums) is fetched again by itself.
        queue.forgiveChangedContent([&](const std::string& name) { return entryContent(*document, name); });
        queueView.failures = queue.allFailures();
        // A file the register dropped has nothing left to retry.
        alertChanged = coordinator.forgetUnlistedFailuresHeld(allFiles);
        queueView.failed = coordinator.failedHeld();
    }
    const std::string noDescription = view.language.translate("Controller", "No description available.");
    BuiltRows built = buildRows({*document, allFiles, facts.files, facts.staged, queueView, noDescription});
    {
        // The rows carry the states: written under the state lock like every other state change.
        std::lock_guard lock(mu);
        // The folder knows nothing of a pause: a paused download, still missing, keeps its
        // marker. Read under the state lock, which a pause also takes to set it.
        std::set<std::string, std::less<>> paused = rowStore->pausedNames();
        if (!paused.empty())
            for (size_t i = 0; i < built.rows.size(); ++i)
                built.rows.setPaused(i, built.rows.state(i) == PatchState::Missing &&
                                            paused.count(built.rows.filename(i)) > 0);
        rowStore->setRows(std::move(built.rows));
    }
    // What the rebuild of a large register listed goes back to the system, not only
    // to the allocator, before the list is shown.
    allFiles = {};
    facts = {};
    platform::releaseFreeMemory();
    view.refreshList();
    updateLaunchButton();
    if (alertChanged)
        showAlert();
    coordinator.scheduleAuto(std::move(built.toFetch));
}

void LauncherController::selectRow(int64_t index) {
    auto row = rowStore->row(index);
    if (!row)
        return;
    view.setDescription(row->description);
    bool missing, failed;
    {
        std::lock_guard lock(mu);
        auto state = rowStore->state(row->filename);
        missing = state == PatchState::Missing;
        failed = state == PatchState::Failed;
        if (missing)
            coordinator.queueHeld().forgiveFailures(row->filename);
    }
    // The selection arrives on the GUI thread; queuing rebuilds the list, which
    // hashes files and lists folders, so it runs in the background.
    if (missing)
        tasks.spawn([this, name = row->filename] { queueDownload(name); });
    else if (failed)
        tasks.spawn([this, name = row->filename] { coordinator.retry({name}); });
}

void LauncherController::activateRow(int64_t index) {
    auto row = rowStore->row(index);
    if (!row)
        return;
    bool current;
    {
        std::lock_guard lock(mu);
        current = rowStore->state(row->filename) == PatchState::Updated;
    }
    if (!current) {
        selectRow(index);
        return;
    }
    // Enter on a file with nothing to do would otherwise look ignored. Said beside the
    // row's description, which stays while the row is selected; the status line is the
    // download's and would lose it within a second.
    const Translator& words = view.language;
    std::string note = row->versionText.empty()
                           ? fillText(words.translate("Controller", "%1 is up to date."), {row->filename})
                           : fillText(words.translate("Controller", "%1 is up to date (%2)."),
                                      {row->filename, row->versionText});
    view.setDescription(row->description + "\n\n" + note);
}

void LauncherController::launchGame() {
    bool ask = false;
    {
        std::lock_guard lock(mu);
        // A second click, or one while the game runs, would start a second copy.
        if (gameRunning || launching)
            return;
        if (offline) {
            // One question at a time, however often the button is pressed meanwhile.
            if (askingToLaunch)
                return;
            askingToLaunch = ask = true;
        }
    }
    if (!ask) {
        {
            std::lock_guard lock(mu);
            launching = true;
        }
        updateLaunchButton();
        tasks.spawn([this] { startGame(); });
        return;
    }
    const Translator& words = view.language;
    if (engine.patchRegister().lastFetchOutcome().refused)
        view.confirm(words.translate("Controller", "Update List Refused"),
                     words.translate("Controller", "The update list from the server was refused, so updates could not "
                                                   "be checked. Start the game anyway?"),
                     [this](bool yes) { answerOfflineLaunch(yes); });
    else
        view.confirm(words.translate("Controller", "Patch Server Unreachable"),
                     words.translate("Controller", "The patch server cannot be reached, so updates could not be "
                                                   "checked. Start the game anyway?"),
                     [this](bool yes) { answerOfflineLaunch(yes); });
}

void LauncherController::answerOfflineLaunch(bool yes) {
    bool launch;
    {
        std::lock_guard lock(mu);
        askingToLaunch = false;
        // A register that arrived while the question was open decides by its own rule.
        launch = yes && !gameRunning && !launching && (offline ? offlineGamePresent : rowStore->allUpdated());
        launching = launching || launch;
    }
    if (!launch)
        return;
    updateLaunchButton();
    tasks.spawn([this] { startGame(); });
}

void LauncherController::alertActionPressed() {
    bool registerProblem;
    {
        std::lock_guard lock(mu);
        registerProblem = !registerAlert.empty();
    }
    if (registerProblem)
        tasks.spawn([this] { refreshServerStatus(); });
    else
        tasks.spawn([this] { coordinator.retryFailed(); });
}

void LauncherController::showAlert() {
    if (!view.setAlert)
        return;
    std::string text;
    {
        std::lock_guard lock(mu);
        text = registerAlert;
    }
    if (!text.empty()) {
        view.setAlert(text, view.language.translate("Controller", "Retry now"));
        return;
    }
    DownloadCoordinator::Alert alert = coordinator.alert();
    view.setAlert(alert.text, alert.action);
}

std::string LauncherController::finishedStatus() {
    std::map<std::string, PatchState> states = rowStore->states();
    std::lock_guard lock(mu);
    size_t staged = 0;
    bool allInPlace = !offline && coordinator.failedHeld().empty();
    for (const auto& [name, state] : states) {
        if (state == PatchState::Pending)
            ++staged;
        else if (state != PatchState::Updated)
            allInPlace = false;
    }
    // A repair that leaves every file installed ends ready too, though its own line is shown.
    endedReady = allInPlace && staged == 0;
    if (repair) {
        size_t repaired = 0;
        for (const auto& name : repair->names)
            if (auto it = states.find(name);
                it != states.end() && (it->second == PatchState::Updated || it->second == PatchState::Pending))
                ++repaired;
        std::string line = fillText(view.language.translate("Controller", "Checked %1 files (%2 GB): %3 repaired"),
                                    {std::to_string(repair->files),
                                     strf("%.2f", double(repair->bytes) / (1024.0 * 1024 * 1024)),
                                     std::to_string(repaired)});
        repair.reset();
        return line;
    }
    if (!allInPlace)
        return "";
    if (staged == 0)
        return view.language.translate("Controller", "Ready to play");
    // Staged updates wait only while the game runs; else the game watch installs them soon.
    if (!gameRunning)
        return "";
    const int count = static_cast<int>(staged);
    return view.language.translate("Controller", "%n update(s) downloaded. Installs when you close the game", nullptr,
                                   count);
}

void LauncherController::updateLaunchButton() {
    bool enabled, running;
    {
        std::lock_guard lock(mu);
        running = gameRunning || launching;
        enabled = !running && (offline ? offlineGamePresent : rowStore->allUpdated());
    }
    view.setLaunchEnabled(enabled);
    if (view.setLaunchText)
        view.setLaunchText(running ? view.language.translate("Controller", "Game running")
                                   : view.language.translate("Controller", "LAUNCH GAME"));
}

void LauncherController::showRecordedGame() {
    // Read before the lock: the version record and the game folder are on disk.
    RowTable recorded = recordedRows(engine.versions().allVersions(),
                                     view.language.translate("Controller", "No description available."));
    bool gamePresent = !engine.findGameFolder().empty();
    {
        std::lock_guard lock(mu);
        // A register that arrived meanwhile has the list; its rows are never replaced.
        if (engine.patchRegister().fetched())
            return;
        offline = true;
        offlineGamePresent = gamePresent;
        rowStore->setRows(std::move(recorded));
    }
    view.refreshList();
    updateLaunchButton();
    reportRegisterProblem();
}

void LauncherController::reportRegisterProblem() {
    const PatchRegisterClient& pr = engine.patchRegister();
    const FetchOutcome outcome = pr.lastFetchOutcome();
    const bool inUse = pr.fetched();
    const long long period =
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(timing.patchCheckPeriod).count());
    RegisterProblem problem = registerProblem(outcome, inUse, rowStore->size() == 0, period, view.language);
    if (problem.alert.empty())
        return;
    bool alertChanged, lineChanged, describe;
    {
        std::lock_guard lock(mu);
        // Nothing to explain yet: neither a register nor the recorded list is shown.
        if (!inUse && !offline)
            return;
        alertChanged = registerAlert != problem.alert;
        registerAlert = problem.alert;
        // Said once, not again with every failure of the same kind.
        lineChanged = registerLine != problem.status;
        registerLine = problem.status;
        describe = !problem.description.empty() && !emptyListExplained;
        emptyListExplained = emptyListExplained || describe;
    }
    if (alertChanged)
        showAlert();
    if (lineChanged)
        view.setStatus(problem.status);
    if (describe)
        view.setDescription(problem.description);
}

void LauncherController::clearRegisterProblem() {
    bool alerted, lineShown, described;
    {
        std::lock_guard lock(mu);
        alerted = !registerAlert.empty();
        lineShown = !registerLine.empty();
        described = emptyListExplained;
        registerAlert.clear();
        registerLine.clear();
        emptyListExplained = false;
    }
    if (alerted)
        showAlert();
    // The line about the server must not outlive the problem.
    if (lineShown)
        view.setStatus(view.language.translate("Controller", "Ready"));
    if (described)
        view.setDescription(view.language.translate("Controller", "Select a patch to view its description."));
}

LauncherController::Snapshot LauncherController::snapshotForTesting() const {
    std::lock_guard lock(mu);
    Snapshot s;
    const DownloadQueue& queue = coordinator.queueHeld();
    s.states = rowStore->states();
    s.waiting.assign(queue.waiting().begin(), queue.waiting().end());
    s.inFlight = queue.runningNames();
    if (!s.inFlight.empty())
        s.running = s.inFlight.front();
    s.failures = queue.allFailures();
    s.registerChecks = watch.checks();
    s.cancelRequested = queue.cancelRequested();
    s.rebuilds = rebuilds;
    s.paused = coordinator.pausedHeld();
    s.verifying = verifyRun.running();
    s.offline = offline;
    s.gameRunning = gameRunning;
    s.failed.insert(coordinator.failedHeld().begin(), coordinator.failedHeld().end());
    return s;
}

void LauncherController::markDownloadingForTesting(const std::string& filename,
                                                   std::chrono::steady_clock::time_point at) {
    coordinator.markDownloadingForTesting(filename, at);
}

void LauncherController::receiveForTesting(const DownloadProgress& progress) {
    coordinator.receive(progress);
}

void LauncherController::receiveForTesting(const DownloadResult& result) {
    coordinator.receive(result);
}

void LauncherController::queueDownload(const std::string& filename) {
    coordinator.queueFiles({filename});
}

bool LauncherController::downloadRunning() const {
    return coordinator.running();
}

void LauncherController::cancelDownload() {
    coordinator.cancel();
}

} // namespace brantock
