#pragma once

// A stand-in for the running game: a "#!/bin/sh" script named "Wow.exe" (or another
// name), which the process list shows under that name, running until stop() ends and
// reaps it.

#include "platform/platform.h"

#include <optional>
#include <string>

namespace testsupport {

// The stand-in's script, for a game folder whose "Wow.exe" the launcher starts itself:
// it runs until a file named like it with ".stop" appended appears beside it.
std::string standInGameScript();

class StandInGame {
public:
    // Starts the script and returns once the launcher sees the game running (when
    // `expectSeen`, else once it runs).
    explicit StandInGame(const std::string& name = "Wow.exe", bool expectSeen = true);
    ~StandInGame();
    StandInGame(const StandInGame&) = delete;
    StandInGame& operator=(const StandInGame&) = delete;

    // Ends the script, reaps it and waits until the game no longer shows as running.
    void stop();

private:
    std::string dir;
    std::string name;
    bool seen = true;
    std::optional<brantock::platform::Process> process;
};

} // namespace testsupport
