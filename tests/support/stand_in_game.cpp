/*
 * Writes a small shell script under the game's file name into a temporary folder and runs it, so
 * that the launcher's own check finds a running game. The constructor returns after that check has
 * answered, or after a short pause when the test expects no sighting. stop() creates the file the
 * script polls for, and the destructor calls it for tests that did not.
 */
#include "stand_in_game.h"

#include "core/game/game_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// The script ends when its stop file appears, and after ten minutes at the latest so
// that a crashed test leaves nothing running for long.
constexpr const char* script = R"(#!/bin/sh
i=0
while [ ! -e "$0.stop" ] && [ "$i" -lt 6000 ]; do sleep 0.1; i=$((i + 1)); done
)";

// Polls until the launcher's answer equals `running`, for up to ten seconds; it serves both the
// start and the end.
bool waitFor(bool running) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (brantock::isWowRunning() != running) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

std::string standInGameScript() {
    return script;
}

StandInGame::StandInGame(const std::string& exeName, bool expectSeen) : name(exeName), seen(expectSeen) {
    std::string tmpl = (fs::temp_directory_path() / "brantock-game-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("cannot create a folder for the stand-in game");
    dir = tmpl;
    std::string exe = (fs::path(dir) / name).string();
    // The temporary stream closes the file at the end of this statement; a script still open for
    // writing could fail to execute.
    std::ofstream(exe) << script;
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    std::string error;
    process = brantock::platform::startProcess(exe, {}, dir, &error);
    if (!process)
        throw std::runtime_error("cannot start the stand-in game: " + error);
    if (seen)
        EXPECT_TRUE(waitFor(true)) << "the stand-in game is not seen as running";
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // longer than an answer is kept
}

StandInGame::~StandInGame() {
    stop();
}

void StandInGame::stop() {
    if (!process)
        return;
    // This must come before wait(), which would otherwise block until the script's own time limit.
    // The folder is removed only after the script has ended, since it looks for the file there.
    std::ofstream((fs::path(dir) / (name + ".stop")).string()) << "stop";
    process->wait();
    process.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    EXPECT_TRUE(waitFor(false)) << "a game is still seen as running";
}

} // namespace testsupport
