#include "core/launcher/single_instance.h"

#include "core/support/logger.h"
#include "core/support/paths.h"

#include <thread>

namespace brantock {

namespace {

// Anything in the lock's place that is no file (a link, a FIFO, a folder) would keep
// the lock from being taken and so let a second launcher in. The name is the
// launcher's own, in its own folder: whatever stands there goes. Whether it went.
bool clearLockPlace(const std::string& path) {
    Result<bool> removed = clearOwnFilePlace(path);
    if (removed && *removed) {
        logWarning("Removed " + path + ", which was no lock file");
        return true;
    }
    if (!removed)
        logWarning("Cannot remove " + path + ", which is no lock file: " + removed.error());
    return false;
}

// Long enough for a launcher busy at start (its listener answers on a thread of its
// own), short enough that a peer that never answers costs little.
constexpr std::chrono::seconds knockTimeout{1};

} // namespace

InstanceClaim claimGameFolder(const GameFolder& folder, std::chrono::milliseconds patience) {
    InstanceClaim claim;
    std::string logs = folder.logs();
    std::string path = joinPath(logs, "launcher.lock");
    auto deadline = std::chrono::steady_clock::now() + patience;
    std::string error;
    bool cleared = false;
    for (;;) {
        platform::FileLock::Outcome outcome = platform::FileLock::Outcome::Unavailable;
        if (makeOwnFolder(folder.path(), logs))
            claim.lock = platform::FileLock::acquire(path, outcome, &error);
        else
            error = "the folder " + logs + " cannot be made";
        if (outcome == platform::FileLock::Outcome::Acquired) {
            claim.result = InstanceClaim::Result::First;
            return claim;
        }
        if (outcome == platform::FileLock::Outcome::Unavailable && !cleared && clearLockPlace(path)) {
            cleared = true;
            continue;
        }
        if (outcome == platform::FileLock::Outcome::Unavailable) {
            logWarning("Cannot lock the game folder against a second launcher: " + error);
            claim.result = InstanceClaim::Result::NotEnforced;
            return claim;
        }
        claim.answered = platform::knock(folder.path(), knockTimeout);
        if (claim.answered || std::chrono::steady_clock::now() >= deadline) {
            claim.result = InstanceClaim::Result::AnotherRuns;
            return claim;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::optional<platform::KnockListener> answerKnocks(const GameFolder& folder, std::function<void()> onKnock) {
    std::string error;
    auto listener = platform::KnockListener::listen(folder.path(), std::move(onKnock), &error);
    if (!listener)
        logWarning("Cannot listen for other launchers in this folder: " + error);
    return listener;
}

} // namespace brantock
