#pragma once

// One launcher per game folder: two would fight over the same downloads and files.

#include "platform/platform.h"

#include <chrono>
#include <optional>

namespace brantock {

struct InstanceClaim {
    enum class Result {
        First,       // this launcher holds the folder
        AnotherRuns, // another launcher holds it
        NotEnforced, // the lock cannot be taken here (a read-only folder): go on alone
    };
    Result result = Result::NotEnforced;
    std::optional<platform::FileLock> lock; // held for as long as the claim lives
};

// Takes the operating-system lock "logs/launcher.lock" in the game folder, waiting up
// to `patience` for a launcher that is about to end (the one that restarts itself
// after an update ends right after starting the new build).
InstanceClaim claimGameFolder(std::chrono::milliseconds patience);

} // namespace brantock
