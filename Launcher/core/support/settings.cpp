/*
 * Loads, checks and saves the player's settings as one JSON object. Loading starts from the
 * defaults and replaces each field whose key holds a usable value, so a bad value costs only its
 * own field and a warning. Saving reads the file again, puts the known keys over what it finds and
 * replaces the file atomically. Loading passes the speed through clampSpeedLimit, while saving
 * writes the fields as they are given.
 */
#include "core/support/settings.h"

#include "core/support/logger.h"
#include "core/support/paths.h"
#include "core/support/text.h"
#include "platform/platform.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace brantock {

namespace {

constexpr size_t maxSettingsBytes = 1 << 20;
constexpr const char* speedKey = "speed_limit_mbps";
constexpr const char* parallelKey = "parallel_downloads";
constexpr const char* startWhenDoneKey = "start_game_when_done";
constexpr const char* languageKey = "language";

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

double clampSpeedLimit(double megabytesPerSecond) {
    // Written as a negation because every comparison with NaN is false: a plain "<= 0" test would
    // let NaN through to std::clamp.
    if (!(megabytesPerSecond > 0)) // also not a number
        return 0;
    double kept = std::clamp(megabytesPerSecond, minSpeedLimitMBps, maxSpeedLimitMBps);
    if (kept != megabytesPerSecond)
        logWarning(strf("Download speed limit %g MB/s is outside %g to %g MB/s; using %g MB/s", megabytesPerSecond,
                        minSpeedLimitMBps, maxSpeedLimitMBps, kept));
    return kept;
}

bool isLanguageCode(const std::string& code) {
    if (code.size() < 2 || code.size() > 8)
        return false;
    // For "pt_BR" the first run of letters ends at i = 2, region becomes 3 and the second run ends
    // at 5, the full length, with two letters after the separator. "de_" fails because nothing
    // follows the separator.
    size_t i = 0;
    while (i < code.size() && isLetter(code[i]))
        ++i;
    if (i < 2 || i > 3)
        return false;
    if (i == code.size())
        return true;
    if (code[i] != '_' && code[i] != '-')
        return false;
    size_t region = ++i;
    while (i < code.size() && isLetter(code[i]))
        ++i;
    return i == code.size() && i - region >= 2;
}

std::string settingsFile(const std::string& app) {
    return joinPath(app, "launcher_settings.json");
}

LauncherSettings loadSettings(const std::string& app) {
    LauncherSettings settings;
    const std::string path = settingsFile(app);
    if (!fileExists(path))
        return settings;
    std::string error;
    auto text = platform::readWholeFile(path, maxSettingsBytes, &error);
    if (!text) {
        logWarning("Failed to read settings, using defaults: " + error);
        return settings;
    }
    // With exceptions turned off, broken text yields a discarded value. That is no object either,
    // so the check below covers syntax errors as well as a wrong top level.
    auto root = nlohmann::json::parse(*text, nullptr, false);
    if (!root.is_object()) {
        logWarning("Failed to read settings, using defaults: " + path + " is not a JSON object");
        return settings;
    }
    if (auto it = root.find(parallelKey); it != root.end()) {
        // A number written with a fraction or an exponent is refused too: 8.0 is not an integer to
        // the parser.
        if (!it->is_number_integer()) {
            logWarning(std::string("Failed to read settings: \"") + parallelKey + "\" is not a count; using " +
                       std::to_string(settings.parallelDownloads));
        } else {
            int64_t n = it->get<int64_t>();
            // Clamped as 64 bits before narrowing, so 5000000000 becomes 16 rather than whatever
            // is left of it in an int.
            int clamped = static_cast<int>(std::clamp<int64_t>(n, minParallelDownloads, maxParallelDownloads));
            if (clamped != n)
                logWarning(strf("%lld parallel downloads is outside %d to %d; using %d", static_cast<long long>(n),
                                minParallelDownloads, maxParallelDownloads, clamped));
            settings.parallelDownloads = clamped;
        }
    }
    if (auto it = root.find(startWhenDoneKey); it != root.end()) {
        if (it->is_boolean())
            settings.startGameWhenDone = it->get<bool>();
        else
            logWarning(std::string("Failed to read settings: \"") + startWhenDoneKey + "\" is not true or false; false");
    }
    if (auto it = root.find(languageKey); it != root.end()) {
        // isLanguageCode refuses the empty string, which is a valid setting here, so it is let
        // through separately.
        if (it->is_string() && (it->get<std::string>().empty() || isLanguageCode(it->get<std::string>())))
            settings.language = it->get<std::string>();
        else
            logWarning(std::string("Failed to read settings: \"") + languageKey +
                       "\" is not a language; the system's language");
    }
    if (auto it = root.find(speedKey); it != root.end()) {
        // A negative speed is caught here because clampSpeedLimit would turn it into 0 without a
        // warning.
        if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < 0) {
            logWarning(std::string("Failed to read settings: \"") + speedKey + "\" is not a speed; no limit");
            // Leaving early skips nothing, as this is the last key read; a key handled further
            // down would be missed.
            return settings;
        }
        settings.speedLimitMBps = clampSpeedLimit(it->get<double>());
    }
    return settings;
}

Status saveSettings(const std::string& app, const LauncherSettings& settings) {
    const std::string path = settingsFile(app);
    // Also fails when the game folder does not exist, since its path cannot be resolved then.
    if (!staysInFolder(app, path))
        return Error{path + " leads out of the game folder"};
    // Read again now: keys of other versions of the launcher, and of the file as it is
    // on disk, survive.
    nlohmann::json root = nlohmann::json::object();
    // A file that is missing, unreadable or malformed leaves root empty, and the save then writes
    // the known keys alone.
    if (auto text = platform::readWholeFile(path, maxSettingsBytes)) {
        auto onDisk = nlohmann::json::parse(*text, nullptr, false);
        if (onDisk.is_object())
            root = std::move(onDisk);
    }
    root[speedKey] = settings.speedLimitMBps;
    root[parallelKey] = settings.parallelDownloads;
    root[startWhenDoneKey] = settings.startGameWhenDone;
    root[languageKey] = settings.language;
    std::string error;
    if (!platform::writeFileAtomically(path, root.dump(2) + "\n", 0644, &error))
        return Error{error};
    return {};
}

} // namespace brantock
