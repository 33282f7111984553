// The real launcher against game folders and registers that try to make it write
// where it must not, hang or fight a second copy of itself.

#include "launcher_process.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::LauncherProcess;
using testsupport::recordedVersions;
using testsupport::server;
using testsupport::TempAppDir;
using testsupport::waitFor;
namespace fs = std::filesystem;

namespace {

struct Launcher : LauncherProcess {
    explicit Launcher(const TempAppDir& game, std::vector<std::string> args = {})
        : LauncherProcess(game, LAUNCHER_EXE, std::move(args)) {}
};

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void serveRegister(const nlohmann::json& patches) {
    server().file("/patch_register.json", nlohmann::json{{"patches", patches}}.dump());
}

} // namespace

// Links that lead out of the game folder: the partial folder, the log and "Utils"
// (which the 64-bit client's clean-up empties). Nothing behind them is written or
// deleted; the launcher's own folder and log become real ones.
TEST(HostileFolder, LinksThatLeadOutAreNeverWrittenOrDeletedThrough) {
    server().clear();
    TempAppDir outside;
    outside.write("partials/0123456789abcdef-1.part", "looks like a leftover");
    outside.write("partials/keep.txt", "someone else's file");
    outside.write("log.txt", "someone else's log");
    outside.write("utils/KazruneHost.exe", "someone else's program");
    TempAppDir game;
    fs::create_directories(game.join("temp_patches"));
    fs::create_directory_symlink(outside.join("partials"), game.join("temp_patches/.partial"));
    fs::create_symlink(outside.join("log.txt"), game.join("debug.log"));
    fs::create_directory_symlink(outside.join("utils"), game.join("Utils"));
    serveRegister({{"WowClient64", {{"version", 1}, {"files", {{{"name", "WowClient64.exe"}}}}}},
                   {"patch-A.MPQ", {{"version", 2}}}});
    server().file("/EXE64/WowClient64.exe", "client");
    server().file("/MPQ/patch-A.MPQ", "archive");
    {
        Launcher launcher(game);
        ASSERT_TRUE(waitFor([&] { return recordedVersions(game).size() == 2; }, 30));
        EXPECT_EQ(launcher.stop(), 0);
    }
    EXPECT_EQ(game.read("Data/patch-A.MPQ"), "archive");
    EXPECT_EQ(readFile(outside.join("partials/0123456789abcdef-1.part")), "looks like a leftover");
    EXPECT_EQ(readFile(outside.join("partials/keep.txt")), "someone else's file");
    EXPECT_EQ(readFile(outside.join("log.txt")), "someone else's log");
    EXPECT_EQ(readFile(outside.join("utils/KazruneHost.exe")), "someone else's program");
    EXPECT_FALSE(fs::is_symlink(game.join("debug.log")));
    EXPECT_NE(game.read("debug.log").find("Brantock Launcher v3.2.0 starting"), std::string::npos);
    EXPECT_FALSE(fs::is_symlink(game.join("temp_patches/.partial")));
}

// FIFOs where the launcher expects its record and its update marker: it neither
// hangs at start nor on the way out.
TEST(HostileFolder, FifosWhereFilesAreExpectedNeverHang) {
    server().clear();
    TempAppDir game;
    fs::create_directories(game.join("Data"));
    fs::create_directories(game.join("logs"));
    ASSERT_EQ(::mkfifo(game.join("Data/client_versions.json").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(game.join("logs/launcher_update_attempt").c_str(), 0644), 0);
    serveRegister({{"patch-A.MPQ", {{"version", 2}}}});
    server().file("/MPQ/patch-A.MPQ", "archive");
    // A newer launcher makes the self-update read its marker.
    server().file("/patch_register.json",
                  nlohmann::json{{"patches", {{"patch-A.MPQ", {{"version", 2}}}}},
                                 {"launcher", {{"version", "99.0"}, {"linux", {{"file", "gone"}}}}}}
                      .dump());
    Launcher launcher(game);
    ASSERT_TRUE(waitFor([&] { return game.exists("Data/patch-A.MPQ"); }, 30)) << game.read("debug.log");
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(launcher.stop(1s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_NE(game.read("debug.log")
                  .find("WARNING - Failed to parse versions: open " + game.join("Data/client_versions.json") +
                        ": not a regular file"),
              std::string::npos);
}

// A register entry named like the launcher would be written over it unverified: it
// is left out, and only the self-update ever replaces the launcher.
TEST(HostileFolder, ARegisterEntryCannotReplaceTheLauncher) {
    server().clear();
    TempAppDir game;
    serveRegister({{"brantock-launcher", {{"version", 1}}}, {"patch-A.MPQ", {{"version", 1}}}});
    server().file("/MPQ/brantock-launcher", "#!/bin/sh\necho not the launcher\n");
    server().file("/MPQ/patch-A.MPQ", "archive");
    {
        Launcher launcher(game);
        ASSERT_TRUE(waitFor([&] { return game.exists("Data/patch-A.MPQ"); }, 30));
        EXPECT_EQ(launcher.stop(), 0);
    }
    EXPECT_EQ(readFile(game.join("brantock-launcher")), readFile(LAUNCHER_EXE));
    EXPECT_EQ(server().hits("/MPQ/brantock-launcher"), 0);
    EXPECT_NE(game.read("debug.log")
                  .find("WARNING - Ignoring register entry brantock-launcher: "
                        "\"brantock-launcher\" is one of the launcher's own files"),
              std::string::npos);
}

// One launcher per game folder: a second start asks the running one to come forward,
// says so and ends, without waiting out its patience for a launcher that is ending
// (3 s). Once the first is gone, even killed, the next one runs and answers in its place.
TEST(HostileFolder, ASecondLauncherInTheSameFolderEnds) {
    server().clear();
    TempAppDir game;
    serveRegister({{"patch-A.MPQ", {{"version", 1}}}});
    server().file("/MPQ/patch-A.MPQ", "archive");
    auto askedToComeForward = [&] {
        std::string log = game.read("debug.log");
        size_t n = 0;
        for (size_t at = 0; (at = log.find("INFO - Another launcher asked for this window; bringing it to the front",
                                           at)) != std::string::npos;
             ++at)
            ++n;
        return n;
    };
    auto anotherEndsAtOnce = [&] {
        size_t before = askedToComeForward();
        auto started = std::chrono::steady_clock::now();
        {
            Launcher another(game);
            EXPECT_EQ(another.wait(10s), 0);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << game.read("debug.log");
        EXPECT_TRUE(waitFor([&] { return askedToComeForward() == before + 1; }, 5)) << game.read("debug.log");
    };
    Launcher first(game);
    ASSERT_TRUE(waitFor([&] { return game.exists("Data/patch-A.MPQ"); }, 30));
    anotherEndsAtOnce();
    EXPECT_NE(game.read("debug.log").find("INFO - Another launcher is already running in this folder"),
              std::string::npos);
    EXPECT_EQ(::kill(first.pid(), 0), 0) << "the first launcher must go on";
    first.kill(); // the system releases its lock
    Launcher third(game);
    EXPECT_EQ(third.wait(4s), -2) << "the next launcher must run, not end";
    anotherEndsAtOnce();
    EXPECT_EQ(third.stop(), 0);
}

// A register of half a million entries: SIGTERM still ends the launcher within a
// second, whatever it is busy with.
TEST(HostileFolder, SigtermEndsTheLauncherWithinASecondWithAHugeRegister) {
    server().clear();
    TempAppDir game;
    nlohmann::json patches = nlohmann::json::object();
    for (int i = 0; i < 500000; ++i)
        patches["Extensions/kzr-data/file" + std::to_string(i) + ".lua"] = {
            {"version", i % 7}, {"size_mb", 0.01}, {"description", "generated"}};
    serveRegister(patches);
    for (auto wait : {1500ms, 4000ms, 8000ms}) {
        Launcher launcher(game);
        std::this_thread::sleep_for(wait);
        auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(launcher.stop(3s), 0) << "after " << wait.count() << " ms";
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "after " << wait.count() << " ms";
    }
}

// The entry point's order, as a process: the start line comes first, leftovers of an
// earlier update are removed, and a game folder the launcher cannot write still
// brings the window up (the log then goes to standard output alone).
TEST(HostileFolder, TheEntryPointInItsOrder) {
    server().clear();
    serveRegister(nlohmann::json::object());
    {
        TempAppDir game;
        game.write("brantock-launcher.old", "old build");
        game.write("brantock-launcher.new", "half a build");
        Launcher launcher(game);
        ASSERT_TRUE(waitFor([&] { return game.read("debug.log").find("Periodic patch checks") != std::string::npos; }));
        EXPECT_EQ(launcher.stop(), 0);
        std::string log = game.read("debug.log");
        EXPECT_EQ(log.find(" - INFO - Brantock Launcher v3.2.0 starting"), 8u) << log;
        EXPECT_FALSE(game.exists("brantock-launcher.old"));
        EXPECT_FALSE(game.exists("brantock-launcher.new"));
    }
    {
        TempAppDir game;
        fs::copy_file(LAUNCHER_EXE, game.join("brantock-launcher"));
        ::chmod(game.path().c_str(), 0555);
        std::string out = game.path() + ".stdout";
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            for (int f = 3; f < 1024; ++f)
                ::close(f);
            // As root every folder is writable: play a player who may not write here.
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(126);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ::setenv("XDG_RUNTIME_DIR", "/tmp", 1);
            std::string exe = game.join("brantock-launcher");
            ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        bool up = waitFor([&] { return readFile(out).find("Periodic patch checks") != std::string::npos; });
        ::kill(pid, SIGTERM);
        int raw = 0;
        ::waitpid(pid, &raw, 0);
        ::chmod(game.path().c_str(), 0755);
        std::string stdoutText = readFile(out);
        fs::remove(out);
        EXPECT_TRUE(up) << stdoutText;
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << stdoutText;
        EXPECT_FALSE(game.exists("debug.log"));
    }
}
