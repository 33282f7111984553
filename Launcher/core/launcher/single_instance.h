#pragma once

// One launcher per game folder: two would fight over the same downloads and files. A
// later launcher in the folder asks the running one to come forward, then ends.

#include "core/support/game_folder.h"
#include "platform/platform.h"

#include <chrono>
#include <functional>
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
    bool answered = false;                  // AnotherRuns: the running launcher answered the knock and comes forward
};

// Takes the operating-system lock "logs/launcher.lock" in the game folder. While another
// process holds it, knocks at the folder's launcher: one that answers runs on, and the
// claim ends at once. Without an answer it waits up to `patience` for a launcher that is
// about to end (the one that restarts itself after an update ends right after starting
// the new build, and stopped answering before).
InstanceClaim claimGameFolder(const GameFolder& folder, std::chrono::milliseconds patience);

// Answers the knocks of later launchers in the game folder: `onKnock` runs on the
// listener's thread for each. Close it before another launcher may start in this folder
// (the self-update's restart), or that one takes this one for a launcher that runs on.
// nullopt, with a warning in the log, when it cannot listen.
std::optional<platform::KnockListener> answerKnocks(const GameFolder& folder, std::function<void()> onKnock);

} // namespace brantock
