// One launcher per game folder, whatever stands in the lock's place; a later one knocks
// at the running one.

#include "core/game/game_layout.h"
#include "core/launcher/single_instance.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

using namespace brantock;
using namespace std::chrono_literals;
using testsupport::TempAppDir;
namespace fs = std::filesystem;

// A FIFO, a link or a folder at "logs/launcher.lock" must not switch the lock off: it is
// replaced by a real lock file, so a second claim still finds the folder taken, and
// nothing a link leads to is touched.
TEST(SingleInstance, WhateverStandsInTheLocksPlaceCannotSwitchItOff) {
    struct Case {
        const char* what;
        std::function<void(const TempAppDir& game, const TempAppDir& outside)> make;
    } cases[] = {
        {"nothing", [](const TempAppDir&, const TempAppDir&) {}},
        {"a FIFO",
         [](const TempAppDir& g, const TempAppDir&) { ::mkfifo(g.join("logs/launcher.lock").c_str(), 0644); }},
        {"a folder with a file",
         [](const TempAppDir& g, const TempAppDir&) { g.write("logs/launcher.lock/inside", "x"); }},
        {"a link to a file outside",
         [](const TempAppDir& g, const TempAppDir& o) {
             fs::create_symlink(o.join("precious"), g.join("logs/launcher.lock"));
         }},
        {"a link to a folder outside",
         [](const TempAppDir& g, const TempAppDir& o) {
             fs::create_directory_symlink(o.join("folder"), g.join("logs/launcher.lock"));
         }},
        {"a dangling link",
         [](const TempAppDir& g, const TempAppDir&) {
             fs::create_symlink("/nonexistent/x", g.join("logs/launcher.lock"));
         }},
        {"a read-only lock file",
         [](const TempAppDir& g, const TempAppDir&) {
             g.write("logs/launcher.lock", "");
             fs::permissions(g.join("logs/launcher.lock"), fs::perms::owner_read);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempAppDir outside;
        outside.write("precious", "someone else's file");
        outside.write("folder/kept", "someone else's folder");
        TempAppDir game;
        fs::create_directories(game.join("logs"));
        c.make(game, outside);

        InstanceClaim first = claimGameFolder(game.folder(), 0ms);
        EXPECT_EQ(first.result, InstanceClaim::Result::First);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(game.join("logs/launcher.lock"))));
        EXPECT_EQ(claimGameFolder(game.folder(), 100ms).result, InstanceClaim::Result::AnotherRuns);
        EXPECT_EQ(outside.read("precious"), "someone else's file");
        EXPECT_EQ(outside.read("folder/kept"), "someone else's folder");
    }
}

TEST(SingleInstance, NoRegisterEntryMayWriteTheLock) {
    TempAppDir game;
    EXPECT_TRUE(LauncherOwnFiles(game.path()).covers("logs/launcher.lock"));
    EXPECT_TRUE(LauncherOwnFiles(game.path()).covers("LOGS/Launcher.lock"));
}

// A folder whose lock is held: when its launcher answers the knock, the claim ends at
// once as answered; when nobody answers (a launcher that is ending, or one whose answer
// closed before its restart), the claim waits out its patience.
TEST(SingleInstance, AnAnsweringLauncherEndsTheClaimAtOnce) {
    const struct Case {
        const char* what;
        bool listening;
        bool closedBefore;
        bool answered;
    } cases[] = {
        {"the holder answers", true, false, true},
        {"the holder's answer was closed", true, true, false},
        {"the holder never answered", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempAppDir game;
        InstanceClaim first = claimGameFolder(game.folder(), 0ms);
        ASSERT_EQ(first.result, InstanceClaim::Result::First);
        std::atomic<int> knocks{0};
        std::optional<platform::KnockListener> listener;
        if (c.listening)
            listener = answerKnocks(game.folder(), [&] { ++knocks; });
        if (c.closedBefore)
            listener->close();

        auto start = std::chrono::steady_clock::now();
        InstanceClaim second = claimGameFolder(game.folder(), 700ms);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(second.result, InstanceClaim::Result::AnotherRuns);
        EXPECT_EQ(second.answered, c.answered);
        EXPECT_EQ(knocks, c.answered ? 1 : 0);
        if (c.answered)
            EXPECT_LT(took, 300ms);
        else
            EXPECT_GE(took, 700ms);
    }
}
