#pragma once

#include <functional>
#include <memory>
#include <string>

namespace testsupport {

// A stand-in for the game: a shell script named "Wow.exe" that sleeps until it is
// stopped. The kernel lists it under that name, so the launcher sees a game running.
class StandInGame {
public:
    // Writes the script into `folder` (created when missing) and starts it.
    explicit StandInGame(const std::string& folder, const std::string& name = "Wow.exe");
    ~StandInGame();
    void stop();

private:
    int pid = -1;
    std::string script;
};

// Waits up to `seconds` for `condition`; true when it became true.
bool waitFor(const std::function<bool()>& condition, double seconds = 10);

} // namespace testsupport
