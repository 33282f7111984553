#include "core/game/game_process.h"

#include "core/support/logger.h"
#include "core/support/text.h"
#include "platform/platform.h"

#include <chrono>
#include <mutex>

namespace brantock {

namespace {

// Reading the process list costs a millisecond or more (a few hundred system calls);
// a stream of small downloads asks for every file. An answer is reused for this long:
// a game started within it finds its archives replaced in one rename, which Windows
// refuses for a file the game holds open (the file then waits in the staging folder).
constexpr auto maxAnswerAge = std::chrono::milliseconds(250);

bool readProcessList() {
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

} // namespace

bool isWowRunning() {
    static std::mutex mu;
    static std::chrono::steady_clock::time_point readAt;
    static bool answer = false;
    std::lock_guard lock(mu);
    auto now = std::chrono::steady_clock::now();
    if (readAt == std::chrono::steady_clock::time_point() || now - readAt >= maxAnswerAge) {
        answer = readProcessList();
        readAt = std::chrono::steady_clock::now();
    }
    return answer;
}

} // namespace brantock
