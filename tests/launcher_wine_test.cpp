// The Windows launcher (brantock-launcher.exe) run under Wine the way a player runs it:
// copied into a game folder and started there, against the test server on 127.0.0.1,
// which Wine's sockets reach as the host's loopback. The game is a small Windows
// program that holds its archive open as the game does.

#include "download_support.h"
#include "launcher_process.h"
#include "test_env.h"
#include "tls_nginx.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using testsupport::md5Hex;
using testsupport::recordedVersions;
using testsupport::server;
using testsupport::TempAppDir;
using testsupport::waitFor;
namespace fs = std::filesystem;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Launcher : testsupport::LauncherProcess {
    explicit Launcher(const TempAppDir& game, std::vector<std::string> args = {},
                      const std::map<std::string, std::string>& env = {})
        : LauncherProcess(game, LAUNCHER_EXE, std::move(args), env) {}
};

// A program started under Wine with its own arguments, ended and reaped with the test.
class WineProgram {
public:
    explicit WineProgram(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
        args.insert(args.begin(), "wine");
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        child = ::fork();
        if (child == 0) {
            for (const auto& [name, value] : env)
                ::setenv(name.c_str(), value.c_str(), 1);
            ::execvp("wine", argv.data());
            ::_exit(127);
        }
    }
    ~WineProgram() {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
    WineProgram(const WineProgram&) = delete;
    WineProgram& operator=(const WineProgram&) = delete;

    // Its exit status once it ended by itself within `limit`, else -2.
    int wait(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        int raw = 0;
        while (::waitpid(child, &raw, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until)
                return -2;
            std::this_thread::sleep_for(10ms);
        }
        child = -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

private:
    pid_t child = -1;
};

// The stand-in game, installed by the launcher as the game folder's Wow.exe and started
// from there, holding `archive` open until it is told to close.
class StandInGame {
public:
    StandInGame(const TempAppDir& game, const std::string& archive)
        : folder(game), program({game.join("Wow.exe"), archive}) {
        ready = waitFor([&] { return folder.exists("Wow.exe.ready"); }, 60);
    }
    ~StandInGame() { close(); }
    bool holding() const { return ready; }
    // Tells it to close and waits until it has.
    int close() {
        if (closed)
            return 0;
        closed = true;
        folder.write("Wow.exe.stop", "stop");
        int rc = program.wait(30s);
        std::error_code ec;
        fs::remove(folder.join("Wow.exe.stop"), ec);
        fs::remove(folder.join("Wow.exe.ready"), ec);
        return rc;
    }

private:
    const TempAppDir& folder;
    WineProgram program;
    bool ready = false;
    bool closed = false;
};

// An X server of the test's own, so that the window is drawn by Windows' own platform
// plugin through Wine and can be photographed.
class VirtualScreen {
public:
    VirtualScreen() {
        // A display number of its own, free of another server's lock; Xvfb is ready once
        // its socket is there.
        for (int n = 90; n < 200 && display.empty(); ++n) {
            std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (fs::exists(lock) || fs::exists(socket))
                continue;
            std::string name = ":" + std::to_string(n);
            child = ::fork();
            if (child == 0) {
                ::execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1366x768x24", "-nolisten", "tcp",
                         static_cast<char*>(nullptr));
                ::_exit(127);
            }
            if (waitFor([&] { return fs::exists(socket) || ::waitpid(child, nullptr, WNOHANG) != 0; }, 10) &&
                fs::exists(socket)) {
                display = name;
                break;
            }
            ::kill(child, SIGTERM);
            ::waitpid(child, nullptr, 0);
            child = -1;
        }
        // Wine draws every window of a prefix through the desktop of the prefix's
        // running server, whatever screen the program was given: a server left from an
        // earlier test, started without a screen, is ended first.
        std::system("wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1");
    }
    ~VirtualScreen() {
        if (child > 0) {
            ::kill(child, SIGTERM);
            ::waitpid(child, nullptr, 0);
        }
    }
    VirtualScreen(const VirtualScreen&) = delete;
    VirtualScreen& operator=(const VirtualScreen&) = delete;

    const std::string& name() const { return display; }
    // The X window ids of the windows titled exactly `title`.
    std::vector<std::string> windowsTitled(const std::string& title) const {
        std::string command = "DISPLAY=" + display + " xdotool search --name '^" + title + "$' 2>/dev/null";
        std::vector<std::string> ids;
        if (FILE* out = ::popen(command.c_str(), "r")) {
            char line[64];
            while (std::fgets(line, sizeof line, out))
                ids.emplace_back(line, std::strcspn(line, "\n"));
            ::pclose(out);
        }
        return ids;
    }
    // Presses a key in window `id`, as a player would after clicking into it.
    bool press(const std::string& id, const std::string& key) const {
        std::string command =
            "DISPLAY=" + display + " xdotool windowfocus --sync " + id + " key " + key + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }
    // The whole screen as a PNG file at `path`.
    bool photograph(const std::string& path) const {
        fs::create_directories(fs::path(path).parent_path());
        std::string command = "xwd -root -silent -display " + display + " | xwdtopnm 2>/dev/null | pnmtopng > '" +
                              path + "' 2>/dev/null";
        return std::system(command.c_str()) == 0 && fs::file_size(path) > 0;
    }

private:
    pid_t child = -1;
    std::string display;
};

struct PatchSet {
    std::string mpq = testsupport::randomBytes(3 << 20, 31);
    std::string wow = readFile(STAND_IN_GAME_EXE);
    std::string dll = testsupport::randomBytes(40000, 32);
    std::string lua = "-- kzr ui\nprint('hello')\n";
    int mpqVersion = 3;

    void serve() const {
        server().file("/MPQ/patch-A.MPQ", mpq);
        server().file("/EXE/Wow.exe", wow);
        server().file("/KZR/Kazrune.dll", dll);
        server().file("/KZR/Extensions/kzr-ui/ui.lua", lua);
        nlohmann::json reg = {
            {"format_version", "2.0"},
            {"server_metadata", {{"build_number", 12}}},
            {"patches",
             {{"patch-A.MPQ",
               {{"name", "Core data"}, {"version", mpqVersion}, {"size_mb", double(mpq.size()) / 1048576}}},
              {"Wow.exe", {{"name", "Game client"}, {"version", 2}, {"checksum", md5Hex(wow)}}},
              {"Kazrune", {{"version", 5}, {"files", {{{"name", "Kazrune.dll"}, {"checksum", md5Hex(dll)}}}}}},
              {"Extensions/kzr-ui/ui.lua", {{"version", 1}}}}}};
        server().file("/patch_register.json", reg.dump());
    }
    std::map<std::string, std::string> versions() const {
        return {{"patch-A.MPQ", std::to_string(mpqVersion)},
                {"Wow.exe", "2"},
                {"Kazrune", "5"},
                {"Extensions/kzr-ui/ui.lua", "1"}};
    }
};

} // namespace

// A fresh folder: every file downloaded, verified, installed where it belongs and
// recorded, with the window drawn by Windows' platform plugin.
TEST(WineLauncher, PatchesAFreshFolderWithItsWindowShown) {
    server().clear();
    TempAppDir game;
    PatchSet set;
    set.serve();
    VirtualScreen screen;
    ASSERT_FALSE(screen.name().empty()) << "Xvfb did not start";
    {
        Launcher launcher(game, {}, {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", screen.name()}});
        ASSERT_TRUE(waitFor([&] { return recordedVersions(game) == set.versions(); }, 120)) << game.read("debug.log");
        std::this_thread::sleep_for(1s); // the last repaint
        EXPECT_TRUE(screen.photograph(SCREENSHOT_DIR "/wine-window-1366x768.png"));
        launcher.kill();
    }
    EXPECT_EQ(game.read("Data/patch-A.MPQ"), set.mpq);
    EXPECT_EQ(game.read("Wow.exe"), set.wow);
    EXPECT_EQ(game.read("Kazrune.dll"), set.dll);
    EXPECT_EQ(game.read("Extensions/kzr-ui/ui.lua"), set.lua);
    std::string log = game.read("debug.log");
    EXPECT_NE(log.find("Installed patch-A.MPQ to Data/"), std::string::npos) << log;
    EXPECT_FALSE(game.exists("crash.log")) << game.read("crash.log");
}

// While the game holds its archive open, a newer one is staged and the open one left
// alone; once the game has closed, the staged one is installed and recorded.
TEST(WineLauncher, StagesWhileTheGameHoldsItsArchiveAndInstallsWhenItCloses) {
    server().clear();
    TempAppDir game;
    PatchSet set;
    set.serve();
    {
        Launcher launcher(game);
        ASSERT_TRUE(waitFor([&] { return recordedVersions(game) == set.versions(); }, 120)) << game.read("debug.log");
        launcher.kill();
    }
    const std::string old = set.mpq;
    set.mpq = testsupport::randomBytes(2 << 20, 33);
    set.mpqVersion = 4;
    server().clear();
    set.serve();

    StandInGame wow(game, "Data\\patch-A.MPQ");
    ASSERT_TRUE(wow.holding()) << "the stand-in game did not start";
    Launcher launcher(game);
    ASSERT_TRUE(waitFor([&] { return game.read("temp_patches/patch-A.MPQ") == set.mpq; }, 120))
        << game.read("debug.log");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(game.read("Data/patch-A.MPQ"), old) << "the archive the game holds is untouched";
    EXPECT_EQ(recordedVersions(game)["patch-A.MPQ"], "3");

    EXPECT_EQ(wow.close(), 0);
    ASSERT_TRUE(waitFor([&] { return recordedVersions(game)["patch-A.MPQ"] == "4"; }, 60)) << game.read("debug.log");
    launcher.kill();
    EXPECT_EQ(game.read("Data/patch-A.MPQ"), set.mpq);
    EXPECT_FALSE(game.exists("temp_patches/patch-A.MPQ"));
    EXPECT_FALSE(game.exists("crash.log")) << game.read("crash.log");
}

// One launcher per game folder: a second one in the same folder brings the first to
// the front, says so and ends.
TEST(WineLauncher, ASecondLauncherInTheFolderEndsWithItsMessage) {
    server().clear();
    TempAppDir game;
    server().file("/patch_register.json", R"({"patches": {}})");
    // Windows shows the message in a window of its own: both launchers on one screen.
    VirtualScreen screen;
    ASSERT_FALSE(screen.name().empty());
    const std::map<std::string, std::string> env{{"DISPLAY", screen.name()}};
    Launcher first(game, {}, env);
    // Logged once it answers knocks: on a busy machine a second launcher started
    // earlier would find nobody answering yet and wait out its patience instead.
    ASSERT_TRUE(
        waitFor([&] { return game.read("debug.log").find("Periodic patch checks every") != std::string::npos; }, 60));
    size_t before = game.read("debug.log").size();
    Launcher second(game, {}, env);
    std::vector<std::string> message;
    ASSERT_TRUE(waitFor([&] { return !(message = screen.windowsTitled("Brantock Craft Launcher")).empty(); }, 60))
        << game.read("debug.log");
    EXPECT_NE(game.read("debug.log").find("Another launcher is already running in this folder", before),
              std::string::npos)
        << game.read("debug.log");
    // The second knocked at the first through its pipe, and the first came forward.
    EXPECT_NE(game.read("debug.log").find("Another launcher asked for this window; bringing it to the front", before),
              std::string::npos)
        << game.read("debug.log");
    screen.photograph(SCREENSHOT_DIR "/wine-second-launcher-1366x768.png");
    EXPECT_EQ(second.wait(1s), -2) << "the second launcher ends only once its message is read";
    ASSERT_TRUE(screen.press(message.front(), "Return"));
    EXPECT_EQ(second.wait(30s), 0) << game.read("debug.log");
    EXPECT_EQ(first.wait(100ms), -2) << "the first launcher runs on";
    first.kill();
}

namespace {

// The bytes kept of the download running in `game`; 0 when none are.
size_t keptPartBytes(const TempAppDir& game) {
    for (const auto& name : testsupport::partialFiles(game.path()))
        if (name.size() > 5 && name.substr(name.size() - 5) == ".part")
            return static_cast<size_t>(fs::file_size(game.join("temp_patches/.partial/" + name)));
    return 0;
}

} // namespace

// The end of the Windows session (a logoff, a shutdown) during a download: the launcher
// closes without asking, keeps the bytes it has and the record of what it installed,
// and ends, as on SIGTERM elsewhere.
TEST(WineLauncher, TheEndOfTheSessionClosesWithoutAskingAndKeepsEverything) {
    server().clear();
    TempAppDir game;
    const std::string big = testsupport::randomBytes(24 << 20, 35);
    const size_t half = big.size() / 2;
    nlohmann::json reg = {{"patches",
                           {{"a.mpq", {{"version", 2}}},
                            {"patch-B.MPQ", {{"version", 1}, {"size_mb", 24}, {"checksum", md5Hex(big)}}}}}};
    server().file("/patch_register.json", reg.dump());
    server().file("/MPQ/a.mpq", "small archive");
    server().route("/MPQ/patch-B.MPQ", [&](const testsupport::Request&, testsupport::Connection& c) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
                           "\r\nETag: " + testsupport::etagOf(big) + "\r\nConnection: close\r\n\r\n";
        if (c.send(head) && c.send(std::string_view(big).substr(0, half)))
            c.hold();
    });
    // A desktop, as a player's Windows has: the end of the session is told to windows.
    VirtualScreen screen;
    ASSERT_FALSE(screen.name().empty()) << "Xvfb did not start";
    Launcher launcher(game, {}, {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", screen.name()}});
    ASSERT_TRUE(waitFor([&] { return game.exists("Data/a.mpq") && keptPartBytes(game) == half; }, 120))
        << game.read("debug.log");
    WineProgram endSession({"wineboot", "--end-session"}, {{"DISPLAY", screen.name()}});
    EXPECT_NE(launcher.wait(30s), -2) << "the launcher must end with the session";
    endSession.wait(30s);
    const std::string log = game.read("debug.log");
    EXPECT_NE(log.find("INFO - Asked by the system to close; closing without asking"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO - Download cancelled: patch-B.MPQ"), std::string::npos) << log;
    EXPECT_EQ(keptPartBytes(game), half) << "the bytes stay for the next start";
    EXPECT_EQ(recordedVersions(game), (std::map<std::string, std::string>{{"a.mpq", "2"}}));
    EXPECT_FALSE(game.exists("crash.log")) << game.read("crash.log");
}

// A launcher killed in the middle of a large download: the next start asks only for
// the bytes it does not have yet, and installs a whole, verified file.
TEST(WineLauncher, TheNextStartFetchesOnlyTheRestOfAKilledDownload) {
    server().clear();
    TempAppDir game;
    const std::string big = testsupport::randomBytes(24 << 20, 34);
    const size_t half = big.size() / 2;
    nlohmann::json reg = {
        {"patches", {{"patch-B.MPQ", {{"version", 1}, {"size_mb", 24}, {"checksum", md5Hex(big)}}}}}};
    server().file("/patch_register.json", reg.dump());
    server().route("/MPQ/patch-B.MPQ", [&](const testsupport::Request&, testsupport::Connection& c) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
                           "\r\nETag: " + testsupport::etagOf(big) + "\r\nConnection: close\r\n\r\n";
        if (c.send(head) && c.send(std::string_view(big).substr(0, half)))
            c.hold();
    });
    auto keptBytes = [&] { return keptPartBytes(game); };
    {
        Launcher launcher(game);
        ASSERT_TRUE(waitFor([&] { return keptBytes() == half; }, 120)) << game.read("debug.log");
        launcher.kill();
    }
    server().clear();
    server().file("/patch_register.json", reg.dump());
    server().file("/MPQ/patch-B.MPQ", big);
    {
        Launcher launcher(game);
        ASSERT_TRUE(waitFor([&] { return recordedVersions(game)["patch-B.MPQ"] == "1"; }, 120))
            << game.read("debug.log");
        launcher.kill();
    }
    std::vector<std::string> ranges;
    for (const auto& r : server().requests())
        if (r.path == "/MPQ/patch-B.MPQ")
            ranges.push_back(r.header("range"));
    EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string(half) + "-"});
    EXPECT_TRUE(game.read("Data/patch-B.MPQ") == big);
    EXPECT_FALSE(game.exists("crash.log")) << game.read("crash.log");
}

// The server announces a newer launcher: the running .exe, which Windows will not let
// anyone delete, is renamed aside, the new build takes its name and is started with the
// same arguments; the next start removes the old one.
TEST(WineLauncher, ASelfUpdateReplacesTheRunningExeAndRestartsIt) {
    server().clear();
    TempAppDir game;
    const std::string newBuild = readFile(NEW_BUILD_EXE);
    server().file("/LAUNCHER/brantock-launcher-9.9.0.exe", newBuild);
    nlohmann::json reg = {
        {"format_version", "2.0"},
        {"patches", nlohmann::json::object()},
        {"launcher",
         {{"version", "9.9.0"},
          {"windows", {{"file", "brantock-launcher-9.9.0.exe"}, {"checksum", md5Hex(newBuild)}}}}}};
    server().file("/patch_register.json", reg.dump());
    {
        Launcher launcher(game, {"-reverse", "an argument with blanks"});
        ASSERT_TRUE(waitFor([&] { return game.exists("restart-args.txt"); }, 120)) << game.read("debug.log");
        EXPECT_NE(launcher.wait(30s), -2) << "the old build ends after starting the new one";
    }
    EXPECT_EQ(game.read("restart-args.txt"), "-reverse\nan argument with blanks\n");
    EXPECT_TRUE(game.read("brantock-launcher.exe") == newBuild);
    EXPECT_TRUE(readFile(game.join("brantock-launcher.exe.old")) == readFile(LAUNCHER_EXE));

    // The next start, a real launcher again, with nothing newer announced.
    fs::copy_file(LAUNCHER_EXE, game.join("brantock-launcher.exe"), fs::copy_options::overwrite_existing);
    server().file("/patch_register.json", R"({"patches": {}})");
    size_t before = game.read("debug.log").size();
    Launcher launcher(game);
    ASSERT_TRUE(
        waitFor([&] { return game.read("debug.log").find("Brantock Launcher v", before) != std::string::npos; }, 60));
    EXPECT_TRUE(waitFor([&] { return !game.exists("brantock-launcher.exe.old"); }, 30));
    launcher.kill();
    EXPECT_FALSE(game.exists("crash.log")) << game.read("crash.log");
}

// The test CA trusted by Windows through its "ROOT" store for as long as it lives, as an
// operator's own CA is on a player's machine.
class TrustedRoot {
public:
    explicit TrustedRoot(std::string caPem) : pem(std::move(caPem)) {
        WineProgram add({TRUST_ROOT_EXE, "add", pem});
        trusted = add.wait(60s) == 0;
    }
    ~TrustedRoot() {
        if (trusted) {
            WineProgram remove({TRUST_ROOT_EXE, "remove", pem});
            remove.wait(60s);
        }
    }
    bool done() const { return trusted; }

private:
    std::string pem;
    bool trusted = false;
};

// Over HTTPS, a certificate from a CA that Windows does not trust stops the launcher
// before anything is fetched, and the log names the failure as on Linux. Once Windows
// trusts that CA, the same server's files are fetched and installed: the launcher reads
// Windows' own certificate store. The server speaks HTTP/2, and the register and every
// file come as streams of one connection.
TEST(WineLauncher, TrustsCertificatesAsWindowsDoes) {
    TempAppDir files;
    nlohmann::json patches = nlohmann::json::object();
    for (int i = 0; i < 6; ++i) {
        std::string content = "archive " + std::to_string(i);
        patches["a" + std::to_string(i) + ".mpq"] = {{"version", 1}, {"checksum", md5Hex(content)}};
        files.write("www/MPQ/a" + std::to_string(i) + ".mpq", content);
    }
    files.write("www/patch_register.json", nlohmann::json{{"patches", patches}}.dump());
    fs::create_directories(files.join("pki"));
    fs::create_directories(files.join("nginx"));
    ASSERT_EQ(testsupport::makeCertificates(files.join("pki")), "");
    testsupport::TlsNginx nginx(files.join("www"), files.join("pki"), files.join("nginx"));
    ASSERT_TRUE(nginx.running()) << files.read("nginx/error.log");
    const std::map<std::string, std::string> env{{"BRANTOCK_BASE_URL", nginx.url(testsupport::TlsNginx::Good, "/")}};

    {
        TempAppDir game;
        Launcher launcher(game, {}, env);
        ASSERT_TRUE(waitFor(
            [&] {
                return game.read("debug.log").find("the certificate of 127.0.0.1 is not trusted: ") !=
                       std::string::npos;
            },
            60))
            << game.read("debug.log");
        launcher.kill();
        EXPECT_FALSE(game.exists("Data/a0.mpq"));
        EXPECT_FALSE(game.exists("crash.log")) << game.read("crash.log");
    }
    const size_t refused = nginx.logged(testsupport::TlsNginx::Good).size();

    TrustedRoot root(files.join("pki/ca.pem"));
    ASSERT_TRUE(root.done());
    TempAppDir game;
    Launcher launcher(game, {}, env);
    EXPECT_TRUE(waitFor([&] { return game.read("Data/a5.mpq") == "archive 5"; }, 90)) << game.read("debug.log");
    EXPECT_TRUE(waitFor([&] { return recordedVersions(game).size() == 6; }, 30)) << game.read("debug.log");
    launcher.kill();
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(game.read("Data/a" + std::to_string(i) + ".mpq"), "archive " + std::to_string(i));
    const std::string log = game.read("debug.log");
    EXPECT_EQ(log.find("is not trusted"), std::string::npos) << log;
    EXPECT_NE(log.find("(HTTP/2): downloading at most"), std::string::npos) << log;
    EXPECT_FALSE(game.exists("crash.log")) << game.read("crash.log");

    auto logged = nginx.logged(testsupport::TlsNginx::Good);
    ASSERT_GE(logged.size(), refused + 7);
    std::set<std::string> connections, paths;
    for (size_t i = refused; i < logged.size(); ++i) {
        EXPECT_EQ(logged[i].protocol, "HTTP/2.0") << logged[i].path;
        connections.insert(logged[i].connection);
        paths.insert(logged[i].path);
    }
    EXPECT_TRUE(paths.count("/patch_register.json") && paths.count("/MPQ/a0.mpq") && paths.count("/MPQ/a5.mpq"));
    EXPECT_EQ(connections.size(), 1u) << "the register and the files shared one connection";
}

// A fault in the running launcher (an access violation on one of its threads) leaves
// crash.log with the fault named and the stack in the launcher's module offsets, and
// ends the process; the folder's next launcher starts as usual.
TEST(WineLauncher, AFaultLeavesACrashReport) {
    server().clear();
    TempAppDir game;
    server().file("/patch_register.json", R"({"patches": {}})");
    Launcher launcher(game);
    ASSERT_TRUE(waitFor([&] { return game.read("debug.log").find("Brantock Launcher v") != std::string::npos; }, 60));
    ASSERT_TRUE(waitFor([&] { return server().hits("/patch_register.json") > 0; }, 60));
    WineProgram fault({FAULT_IN_EXE, "brantock-launcher.exe"});
    ASSERT_EQ(fault.wait(60s), 0);
    ASSERT_TRUE(waitFor([&] { return launcher.wait(100ms) != -2; }, 60)) << "the launcher must end";
    std::string report = game.read("crash.log");
    EXPECT_EQ(report.rfind("FATAL PANIC: exception 0xC0000005\n", 0), 0u) << report;
    EXPECT_NE(report.find("brantock-launcher.exe+0x"), std::string::npos) << report;

    Launcher next(game);
    EXPECT_TRUE(waitFor([&] { return server().hits("/patch_register.json") > 1; }, 60)) << game.read("debug.log");
    next.kill();
}
