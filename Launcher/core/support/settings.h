#pragma once

// The player's settings, kept in "launcher_settings.json" in the game folder.

#include "core/support/result.h"

#include <cstdint>
#include <optional>
#include <string>

namespace brantock {

struct LauncherSettings {
    double speedLimitMBps = 0; // "speed_limit_mbps"; 0: no limit
    int parallelDownloads = 8; // "parallel_downloads": downloads that may run at once
    // "start_game_when_done": the game starts by itself once the updates have come in.
    bool startGameWhenDone = false;
    // "language": the window's language as a code such as "de"; empty for the system's.
    std::string language;
};

// Whether `code` can be a language's code ("de", "pt_BR"): letters, then an optional
// "_" or "-" and letters, eight characters at most.
bool isLanguageCode(const std::string& code);

// How many downloads may run at once: enough to hide a long round trip behind each
// other, few enough to stay polite to one server.
constexpr int minParallelDownloads = 1;
constexpr int maxParallelDownloads = 16;

// The speed limits the launcher can hold, in MB/s; 0 means no limit.
constexpr double minSpeedLimitMBps = 0.1;
constexpr double maxSpeedLimitMBps = 10000;

// `megabytesPerSecond` brought into that range: 0 stays "no limit", anything that is no
// speed (negative, not a number) becomes it, and a value outside the range its nearest
// end, logged once here.
double clampSpeedLimit(double megabytesPerSecond);

// "launcher_settings.json" in the game folder `app`.
std::string settingsFile(const std::string& app);

// The saved settings; defaults when there is no file. An unreadable file gives the
// defaults and one WARNING.
LauncherSettings loadSettings(const std::string& app);

// Writes the settings in one step, keeping the keys of the file on disk that this
// launcher does not know.
Status saveSettings(const std::string& app, const LauncherSettings& settings);

} // namespace brantock
