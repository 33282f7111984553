#pragma once

// The real launcher executable copied into a game folder and run there, offscreen,
// against the test server. A Windows build (a name ending in ".exe") runs under Wine,
// in the prefix that WINEPREFIX names.

#include "test_env.h"

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class LauncherProcess {
public:
    // Starts `exe` (the built launcher) from a copy in `game`, with `args`. `env` is set
    // in its environment on top of the test's; an empty value removes the variable (an
    // empty QT_QPA_PLATFORM: the system's own window platform instead of offscreen).
    LauncherProcess(const TempAppDir& game, const std::string& exe, std::vector<std::string> args = {},
                    const std::map<std::string, std::string>& env = {});
    ~LauncherProcess();
    LauncherProcess(const LauncherProcess&) = delete;
    LauncherProcess& operator=(const LauncherProcess&) = delete;

    // Asks it to close as a desktop session would (SIGTERM) and returns its exit status;
    // -2 when it did not end within `limit` (it is then killed).
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Ends it at once, as a crash or a power cut would.
    void kill();
    // Waits for it to end by itself; its exit status, or -2 after `limit`.
    int wait(std::chrono::milliseconds limit);
    pid_t pid() const { return child; }

private:
    pid_t child = -1;
    int status = -1;
};

// What Data/client_versions.json records, empty when it cannot be read.
std::map<std::string, std::string> recordedVersions(const TempAppDir& game);

} // namespace testsupport
