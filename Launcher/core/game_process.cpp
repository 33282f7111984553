/*
 * Searches the running processes for the game by name, ignoring letter case; a list that cannot be
 * read is logged and counts as not running.
 */
#include "core/game_process.h"

#include "core/logger.h"
#include "core/text.h"
#include "platform/platform.h"

namespace brantock {

bool isWowRunning() {
    std::string error;
    auto names = platform::processNames(&error);
    if (!names) {
        logWarning("Failed to list processes: " + error);
        return false;
    }
    for (const auto& name : *names)
        if (equalsNoCase(name, "Wow.exe") || equalsNoCase(name, "WowClient64.exe"))
            return true;
    return false;
}

} // namespace brantock
