#include "core/single_instance.h"

#include "core/logger.h"
#include "core/paths.h"

#include <thread>

namespace brantock {

InstanceClaim claimGameFolder(std::chrono::milliseconds patience) {
    InstanceClaim claim;
    std::string logs = joinPath(getAppDirectory(), "logs");
    std::string path = joinPath(logs, "launcher.lock");
    auto deadline = std::chrono::steady_clock::now() + patience;
    std::string error;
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
