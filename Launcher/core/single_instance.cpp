#include "core/single_instance.h"

#include "core/logger.h"
#include "core/paths.h"

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace brantock {

namespace {

// Anything in the lock's place that is no file (a link, a FIFO, a folder) would keep
// the lock from being taken and so let a second launcher in. The name is the
// launcher's own, in its own folder: whatever stands there goes, a link itself and
// never what it leads to. Whether something was removed.
bool clearLockPlace(const std::string& path) {
    std::error_code ec;
    fs::path p = platform::toPath(path);
    fs::file_type type = fs::symlink_status(p, ec).type();
    if (ec || type == fs::file_type::regular || type == fs::file_type::not_found)
        return false;
    fs::remove_all(p, ec);
    if (ec) {
        logWarning("Cannot remove " + path + ", which is no lock file: " + ec.message());
        return false;
    }
    logWarning("Removed " + path + ", which was no lock file");
    return true;
}

} // namespace

InstanceClaim claimGameFolder(std::chrono::milliseconds patience) {
    InstanceClaim claim;
    std::string logs = joinPath(getAppDirectory(), "logs");
    std::string path = joinPath(logs, "launcher.lock");
    auto deadline = std::chrono::steady_clock::now() + patience;
    std::string error;
    bool cleared = false;
    for (;;) {
        platform::FileLock::Outcome outcome = platform::FileLock::Outcome::Unavailable;
        if (makeOwnFolder(logs))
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
        if (std::chrono::steady_clock::now() >= deadline) {
            claim.result = InstanceClaim::Result::AnotherRuns;
            return claim;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace brantock
