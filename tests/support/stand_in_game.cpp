#include "stand_in_game.h"

#include "process.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

StandInGame::StandInGame(const std::string& folder, const std::string& name) {
    std::filesystem::create_directories(folder);
    script = (std::filesystem::path(folder) / name).string();
    {
        std::ofstream out(script);
        // exec would rename the process after sleep; a loop keeps the script's name.
        out << "#!/bin/sh\nwhile :; do sleep 1; done\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    pid = ::fork();
    if (pid == 0) {
        ::execl(script.c_str(), script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (!waitFor([] { return brantock::isWowRunning(); }))
        throw std::runtime_error("the stand-in game is not seen running");
}

StandInGame::~StandInGame() { stop(); }

void StandInGame::stop() {
    if (pid <= 0)
        return;
    // The script's own children (sleep) end with their next second.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    waitFor([] { return !brantock::isWowRunning(); });
}

bool waitFor(const std::function<bool()>& condition, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

} // namespace testsupport
