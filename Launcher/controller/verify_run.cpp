/*
 * Carries one verification of the installed files from its claim to its closing status line. A
 * caller claims the run with begin() and then calls run(), which hashes the register's files,
 * gives the claim back and reports. The flag pointer is the whole state: while it is non-null a
 * run is claimed. The mutex guards the pointer, and the atomic behind it is polled without the
 * lock while files are hashed.
 */
#include "controller/verify_run.h"

#include "core/files/verify.h"
#include "core/game/game_process.h"
#include "core/register/patch_register.h"
#include "core/support/logger.h"
#include "core/support/text.h"

#include <chrono>

namespace brantock {

VerifyRun::VerifyRun(const PatchRegisterClient& pr, const WindowView& view, const std::atomic<bool>& shuttingDown)
    : pr(pr), view(view), shuttingDown(shuttingDown) {}

bool VerifyRun::begin() {
    std::lock_guard lock(mu);
    if (cancelFlag)
        return false;
    // A fresh flag for each claim, so a cancel meant for an earlier run cannot reach this one.
    cancelFlag = std::make_shared<std::atomic<bool>>(false);
    return true;
}

void VerifyRun::cancel() {
    std::lock_guard lock(mu);
    // With no run claimed the request is dropped; it is not remembered for the next run.
    if (cancelFlag)
        cancelFlag->store(true);
}

bool VerifyRun::running() const {
    std::lock_guard lock(mu);
    return cancelFlag != nullptr;
}

std::optional<VerifyReport> VerifyRun::run() {
    std::shared_ptr<std::atomic<bool>> cancelled;
    {
        std::lock_guard lock(mu);
        // The copy shares ownership of the flag, so hashing can poll it without the lock, and a
        // cancel() made between begin() and this point still counts.
        cancelled = cancelFlag;
    }
    if (!cancelled)
        return VerifyReport{}; // not claimed with begin()
    std::vector<std::string> entries;
    for (const auto& [name, version] : pr.allFiles())
        entries.push_back(name);
    const auto began = std::chrono::steady_clock::now();
    auto progress = [&](const VerifyProgress& p) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        // 52428800 bytes after 2 seconds show as 25 MB/s; the test avoids a division by zero when
        // no time has passed.
        double speed = seconds > 0 ? double(p.bytesDone) / 1048576 / seconds : 0;
        view.setProgress(p.filesTotal ? double(p.filesDone) / double(p.filesTotal) : 1);
        view.setStatus(fillText(view.language.translate("Verify", "Verifying %1/%2 files \u2014 %3 MB/s"),
                                {std::to_string(p.filesDone), std::to_string(p.filesTotal), strf("%.0f", speed)}));
    };
    VerifyReport report = verifyInstalledFiles(
        pr, entries, progress, [&] { return cancelled->load() || shuttingDown.load(); }, isWowRunning());
    {
        std::lock_guard lock(mu);
        // Released before the shutdown check, so that path gives up the claim too. From here
        // begin() can succeed again, even though this run has yet to write its closing line.
        cancelFlag.reset();
    }
    if (shuttingDown)
        return std::nullopt;
    if (!report.skipped.empty())
        logInfo("Not verified, the game holds them open: " + listText(report.skipped));
    if (report.cancelled) {
        logInfo("Verification cancelled");
        view.setStatus(view.language.translate("Verify", "Verification cancelled"));
    } else {
        std::string line = strf("Verified %zu files (%.2f GB) in %.1f s: %zu to repair", report.files,
                                double(report.bytes) / (1024.0 * 1024 * 1024), report.seconds, report.toRepair.size());
        logInfo(line);
        view.setStatus(fillText(view.language.translate("Verify", "Verified %1 files (%2 GB) in %3 s: %4 to repair"),
                                {std::to_string(report.files), strf("%.2f", double(report.bytes) / (1024.0 * 1024 * 1024)),
                                 strf("%.1f", report.seconds), std::to_string(report.toRepair.size())}));
    }
    return report;
}

} // namespace brantock
