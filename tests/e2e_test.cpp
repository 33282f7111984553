// The real launcher executable, offscreen, in a temporary game folder against the
// test server: it patches everything, a second start downloads nothing, and with a
// game running it stages the files and installs them once the game has closed.

#include "core/support/digest.h"
#include "download_support.h"
#include "launcher_process.h"
#include "platform/platform.h"
#include "stand_in_game.h"
#include "test_env.h"
#include "tls_nginx.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::md5Hex;
using testsupport::recordedVersions;
using testsupport::server;
using testsupport::TempAppDir;
using testsupport::waitFor;
namespace fs = std::filesystem;

namespace {

struct PatchSet {
    std::string mpq = testsupport::randomBytes(3 << 20, 7);
    std::string wow = "#!/bin/sh\nexit 0\n";
    std::string dll = testsupport::randomBytes(40000, 8);
    std::string host = testsupport::randomBytes(30000, 9);
    std::string lua = "-- kzr ui\nprint('hello')\n";
    int mpqVersion = 3, bundleVersion = 5;

    void serve() const {
        server().file("/MPQ/patch-A.MPQ", mpq);
        server().file("/EXE/Wow.exe", wow);
        server().file("/KZR/Kazrune.dll", dll);
        server().file("/KZR/KazruneHost.exe", host);
        server().file("/KZR/Extensions/kzr-ui/ui.lua", lua);
        nlohmann::json reg = {
            {"format_version", "2.0"},
            {"server_metadata", {{"build_number", 12}}},
            {"patches",
             {{"patch-A.MPQ",
               {{"name", "Core data"}, {"version", mpqVersion}, {"size_mb", double(mpq.size()) / 1048576}}},
              {"Wow.exe", {{"name", "Game client"}, {"version", 2}}},
              {"Kazrune",
               {{"version", bundleVersion},
                {"files",
                 {{{"name", "Kazrune.dll"}, {"checksum", md5Hex(dll)}},
                  {{"name", "KazruneHost.exe"}, {"checksum", md5Hex(host)}}}}}},
              {"Extensions/kzr-ui/ui.lua", {{"version", 1}}}}}};
        server().file("/patch_register.json", reg.dump());
    }
};

// The launcher copied into a game folder and run there, offscreen.
struct Launcher : testsupport::LauncherProcess {
    explicit Launcher(const TempAppDir& game, std::vector<std::string> args = {})
        : LauncherProcess(game, LAUNCHER_EXE, std::move(args)) {}
};

int fileRequests() {
    int n = 0;
    for (const auto& r : server().requests())
        n += r.path != "/patch_register.json";
    return n;
}

} // namespace

TEST(EndToEnd, PatchesTheGameFolderThenStagesWhileTheGameRuns) {
    server().clear();
    TempAppDir game;
    PatchSet set;
    set.serve();

    std::map<std::string, std::string> all = {
        {"patch-A.MPQ", "3"}, {"Wow.exe", "2"}, {"Kazrune", "5"}, {"Extensions/kzr-ui/ui.lua", "1"}};
    {
        Launcher launcher(game);
        ASSERT_TRUE(waitFor([&] { return recordedVersions(game) == all; }, 60)) << game.read("debug.log");
        EXPECT_EQ(launcher.stop(), 0);
    }
    EXPECT_EQ(game.read("Data/patch-A.MPQ"), set.mpq);
    EXPECT_EQ(game.read("Wow.exe"), set.wow);
    EXPECT_EQ(game.read("Kazrune.dll"), set.dll);
    EXPECT_EQ(game.read("Utils/KazruneHost.exe"), set.host);
    EXPECT_EQ(game.read("Extensions/kzr-ui/ui.lua"), set.lua);
    EXPECT_FALSE(game.exists("crash.log"));

    // A second start finds everything current.
    server().clear();
    set.serve();
    size_t logBefore = game.read("debug.log").size();
    {
        Launcher launcher(game);
        ASSERT_TRUE(
            waitFor([&] { return game.read("debug.log").find("Client: Wow.exe", logBefore) != std::string::npos; }));
        std::this_thread::sleep_for(2s); // past the automatic queuing that would follow a rebuild
        EXPECT_EQ(launcher.stop(), 0);
    }
    EXPECT_EQ(fileRequests(), 0);
    EXPECT_EQ(game.read("debug.log").find("Queued:", logBefore), std::string::npos);

    // New builds while the game runs are staged, then installed once it has closed.
    set.mpq = testsupport::randomBytes(2 << 20, 17);
    set.dll = testsupport::randomBytes(50000, 18);
    set.mpqVersion = 4;
    set.bundleVersion = 6;
    server().clear();
    set.serve();
    auto game2 = std::make_unique<testsupport::StandInGame>();
    {
        Launcher launcher(game);
        ASSERT_TRUE(waitFor(
            [&] { return game.exists("temp_patches/patch-A.MPQ") && game.exists("temp_patches/Kazrune.dll"); }, 60))
            << game.read("debug.log");
        EXPECT_EQ(recordedVersions(game)["patch-A.MPQ"], "3");
        game2.reset(); // the game closes
        all["patch-A.MPQ"] = "4";
        all["Kazrune"] = "6";
        ASSERT_TRUE(waitFor([&] { return recordedVersions(game) == all; }, 30)) << game.read("debug.log");
        EXPECT_EQ(launcher.stop(), 0);
    }
    EXPECT_EQ(game.read("Data/patch-A.MPQ"), set.mpq);
    EXPECT_EQ(game.read("Kazrune.dll"), set.dll);
    EXPECT_FALSE(game.exists("temp_patches/patch-A.MPQ"));
    EXPECT_FALSE(game.exists("crash.log"));
}

// Qt acts on options of its own (-platform, -style, -reverse, ...); the launcher hands
// it none of them. With a platform of that name Qt would end the launcher at once.
TEST(EndToEnd, QtOptionsOnTheCommandLineChangeNothing) {
    server().clear();
    TempAppDir game;
    PatchSet set;
    set.serve();
    {
        Launcher launcher(game, {"-platform", "brantock-no-such-platform", "-style", "brantock-no-such-style",
                                 "-reverse", "-stylesheet", game.join("missing.qss")});
        ASSERT_TRUE(waitFor([&] { return recordedVersions(game).size() == 4; }, 60)) << game.read("debug.log");
        EXPECT_EQ(launcher.stop(), 0);
    }
    EXPECT_FALSE(game.exists("crash.log")) << game.read("crash.log");
    EXPECT_EQ(game.read("Data/patch-A.MPQ"), set.mpq);
}

// After a self-update the new build is started with the launcher's own arguments and
// inherits none of its files, pipes or sockets: only the standard three.
TEST(EndToEnd, TheRestartedLauncherGetsTheArgumentsAndNoOpenFiles) {
    server().clear();
    TempAppDir game;
    // The "new build" writes down what it got, then ends.
    // The shell's own output goes to the file for good first: a redirection of one
    // command keeps the old output open on another descriptor meanwhile.
    const std::string newBuild = "#!/bin/sh\n"
                                 "exec > restart-fds.tmp\n"
                                 "ls -l /proc/$$/fd\n"
                                 "exec > restart-args.txt\n"
                                 "printf '%s\\n' \"$@\"\n"
                                 "mv restart-fds.tmp restart-fds.txt\n";
    server().file("/LAUNCHER/brantock-launcher-9.9.0", newBuild);
    nlohmann::json reg = {
        {"format_version", "2.0"},
        {"patches", nlohmann::json::object()},
        {"launcher",
         {{"version", "9.9.0"}, {"linux", {{"file", "brantock-launcher-9.9.0"}, {"checksum", md5Hex(newBuild)}}}}}};
    server().file("/patch_register.json", reg.dump());

    Launcher launcher(game, {"-reverse", "an argument with blanks"});
    ASSERT_TRUE(waitFor([&] { return game.exists("restart-fds.txt"); }, 60)) << game.read("debug.log");
    EXPECT_EQ(launcher.stop(), 0);
    EXPECT_EQ(game.read("restart-args.txt"), "-reverse\nan argument with blanks\n");

    // "... <fd> -> <target>" per open descriptor of the new build's shell; the shell
    // keeps its script open on a descriptor of its own.
    std::istringstream listing(game.read("restart-fds.txt"));
    std::string line, script = fs::canonical(game.join("brantock-launcher")).string();
    int listed = 0;
    while (std::getline(listing, line)) {
        size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        size_t space = line.rfind(' ', arrow - 1);
        int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
        std::string target = line.substr(arrow + 4);
        ++listed;
        if (fd > 2) {
            EXPECT_EQ(target, script) << "inherited descriptor " << fd;
        }
    }
    EXPECT_GE(listed, 3) << game.read("restart-fds.txt");
}

// A launcher killed in the middle of a large download: the next start asks only for
// the bytes it does not have yet, and installs a whole, verified file.
TEST(EndToEnd, TheNextStartFetchesOnlyTheRestOfAKilledDownload) {
    server().clear();
    TempAppDir game;
    const std::string big = testsupport::randomBytes(48 << 20, 21);
    const size_t half = big.size() / 2;
    nlohmann::json reg = {
        {"patches", {{"patch-B.MPQ", {{"version", 1}, {"size_mb", 48}, {"sha256", brantock::sha256Hex(big)}}}}}};
    server().file("/patch_register.json", reg.dump());
    // The first answer delivers half of the file, then the server falls silent.
    server().route("/MPQ/patch-B.MPQ", [&](const testsupport::Request&, testsupport::Connection& c) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
                           "\r\nETag: " + testsupport::etagOf(big) + "\r\nConnection: close\r\n\r\n";
        if (c.send(head) && c.send(std::string_view(big).substr(0, half)))
            c.hold();
    });
    auto keptBytes = [&] {
        std::error_code ec;
        for (fs::directory_iterator it(game.join("temp_patches/.partial"), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".part")
                return static_cast<size_t>(fs::file_size(it->path(), ec));
        return size_t(0);
    };
    {
        Launcher launcher(game);
        ASSERT_TRUE(waitFor([&] { return keptBytes() == half; }, 60)) << game.read("debug.log");
        launcher.kill();
    }

    server().clear();
    server().file("/patch_register.json", reg.dump());
    server().file("/MPQ/patch-B.MPQ", big);
    {
        Launcher launcher(game);
        ASSERT_TRUE(waitFor([&] { return recordedVersions(game)["patch-B.MPQ"] == "1"; }, 60))
            << game.read("debug.log");
        EXPECT_EQ(launcher.stop(), 0);
    }
    std::vector<testsupport::Request> asked;
    for (const auto& r : server().requests())
        if (r.path == "/MPQ/patch-B.MPQ")
            asked.push_back(r);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("range"), "bytes=" + std::to_string(half) + "-");
    EXPECT_NE(game.read("debug.log")
                  .find("Resuming patch-B.MPQ at byte " + std::to_string(half) + " of " + std::to_string(big.size())),
              std::string::npos);
    EXPECT_TRUE(game.read("Data/patch-B.MPQ") == big);
    EXPECT_FALSE(game.exists("crash.log"));
}

// A logout or a system shutdown sends SIGTERM in the middle of a download: the launcher
// asks nothing, keeps the bytes it has, saves the version record and ends within a
// second.
TEST(EndToEnd, SigtermDuringADownloadClosesWithoutAskingAndKeepsEverything) {
    server().clear();
    TempAppDir game;
    const std::string big = testsupport::randomBytes(8 << 20, 23);
    const size_t part = big.size() / 4;
    nlohmann::json reg = {
        {"patches",
         {{"a.mpq", {{"version", 2}}}, {"patch-B.MPQ", {{"version", 1}, {"sha256", brantock::sha256Hex(big)}}}}}};
    server().file("/patch_register.json", reg.dump());
    server().file("/MPQ/a.mpq", "small archive");
    server().route("/MPQ/patch-B.MPQ", [&](const testsupport::Request&, testsupport::Connection& c) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
                           "\r\nETag: " + testsupport::etagOf(big) + "\r\nConnection: close\r\n\r\n";
        if (c.send(head) && c.send(std::string_view(big).substr(0, part)))
            c.hold();
    });
    auto keptBytes = [&] {
        size_t kept = 0;
        for (const auto& name : testsupport::partialFiles(game.path()))
            if (name.size() > 5 && name.substr(name.size() - 5) == ".part")
                kept = fs::file_size(game.join("temp_patches/.partial/" + name));
        return kept;
    };
    Launcher launcher(game);
    ASSERT_TRUE(waitFor([&] { return game.exists("Data/a.mpq") && keptBytes() == part; }, 60))
        << game.read("debug.log");
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(launcher.stop(3s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

    std::string log = game.read("debug.log");
    EXPECT_NE(log.find("INFO - Asked by the system to close; closing without asking"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO - Download cancelled: patch-B.MPQ"), std::string::npos) << log;
    EXPECT_EQ(log.find("within a second"), std::string::npos) << "nothing was cut short: " << log;
    EXPECT_EQ(keptBytes(), part) << "the bytes stay for the next start";
    EXPECT_EQ(recordedVersions(game), (std::map<std::string, std::string>{{"a.mpq", "2"}}));
    EXPECT_FALSE(game.exists("crash.log"));
}

// Files staged while the game ran wait for it to close; when the launcher next starts
// with the patch server out of reach, they were verified when they came and install as
// the versions they were downloaded for. Nothing is deleted and no record is lost.
TEST(EndToEnd, StagedFilesInstallWhenTheServerCannotBeReached) {
    server().clear();
    TempAppDir game;
    std::string mpq = testsupport::randomBytes(1 << 20, 31), wow = "#!/bin/sh\nexit 0\n";
    auto serve = [&](int mpqVersion, int wowVersion) {
        server().clear();
        server().file("/MPQ/patch-A.MPQ", mpq);
        server().file("/EXE/Wow.exe", wow);
        server().file("/patch_register.json", nlohmann::json{{"patches",
                                                              {{"patch-A.MPQ", {{"version", mpqVersion}}},
                                                               {"Wow.exe", {{"version", wowVersion}}}}}}
                                                  .dump());
    };
    serve(27, 4);
    {
        Launcher launcher(game);
        ASSERT_TRUE(waitFor(
            [&] {
                return recordedVersions(game) ==
                       std::map<std::string, std::string>{{"patch-A.MPQ", "27"}, {"Wow.exe", "4"}};
            },
            60))
            << game.read("debug.log");
        EXPECT_EQ(launcher.stop(), 0);
    }

    mpq = testsupport::randomBytes(1 << 20, 32);
    wow = "#!/bin/sh\n# build 5\nexit 0\n";
    serve(28, 5);
    auto running = std::make_unique<testsupport::StandInGame>();
    {
        Launcher launcher(game);
        // Staged and handled: each copy has the record of what it was downloaded for,
        // which is written once its download's result is taken in.
        ASSERT_TRUE(waitFor(
            [&] {
                return game.exists("temp_patches/patch-A.MPQ") && game.exists("temp_patches/Wow.exe") &&
                       game.exists("temp_patches/.origins/patch-A.MPQ") && game.exists("temp_patches/.origins/Wow.exe");
            },
            60))
            << game.read("debug.log");
        EXPECT_EQ(launcher.stop(), 0);
    }
    running.reset(); // the game closes while no launcher runs

    // The server is gone: nothing listens where the launcher looks for it.
    std::string serverURL = std::getenv("BRANTOCK_BASE_URL");
    ::setenv("BRANTOCK_BASE_URL", testsupport::unreachableURL().c_str(), 1);
    size_t logBefore = game.read("debug.log").size();
    {
        Launcher launcher(game);
        ASSERT_TRUE(waitFor(
            [&] {
                return recordedVersions(game) ==
                       std::map<std::string, std::string>{{"patch-A.MPQ", "28"}, {"Wow.exe", "5"}};
            },
            30))
            << game.read("debug.log").substr(logBefore);
        EXPECT_EQ(launcher.stop(), 0);
    }
    ::setenv("BRANTOCK_BASE_URL", serverURL.c_str(), 1);
    EXPECT_TRUE(game.read("Data/patch-A.MPQ") == mpq);
    EXPECT_EQ(game.read("Wow.exe"), wow);
    EXPECT_FALSE(game.exists("temp_patches/patch-A.MPQ"));
    EXPECT_FALSE(game.exists("temp_patches/Wow.exe"));
    EXPECT_EQ(game.read("debug.log").find("FAILED", logBefore), std::string::npos)
        << game.read("debug.log").substr(logBefore);
}

// An https server that speaks HTTP/2, on a CA the launcher trusts through SSL_CERT_FILE:
// the launcher runs more downloads at once than it has connections, all of them streams
// of the one connection it fetched the register on.
TEST(EndToEnd, OverHttp2TheDownloadsAreStreamsOfOneConnection) {
    TempAppDir files, game;
    std::filesystem::create_directories(files.join("pki"));
    std::filesystem::create_directories(files.join("nginx"));
    ASSERT_EQ(testsupport::makeCertificates(files.join("pki")), "");
    nlohmann::json patches = nlohmann::json::object();
    std::map<std::string, std::string> bodies, all;
    for (int i = 0; i < 40; ++i) {
        std::string name = "f" + std::to_string(i) + ".mpq";
        bodies[name] = testsupport::randomBytes(20000 + i, 300 + i);
        files.write("www/MPQ/" + name, bodies[name]);
        patches[name] = {{"version", 1}};
        all[name] = "1";
    }
    files.write("www/patch_register.json",
                nlohmann::json{{"server_metadata", {{"build_number", 3}}}, {"patches", patches}}.dump());
    testsupport::TlsNginx nginx(files.join("www"), files.join("pki"), files.join("nginx"));
    ASSERT_TRUE(nginx.running()) << files.read("nginx/error.log");
    {
        testsupport::LauncherProcess launcher(
            game, LAUNCHER_EXE, {},
            {{"BRANTOCK_BASE_URL", nginx.url(testsupport::TlsNginx::Good, "/")},
             {"SSL_CERT_FILE", files.join("pki/ca.pem")}});
        ASSERT_TRUE(waitFor([&] { return recordedVersions(game) == all; }, 60)) << game.read("debug.log");
        EXPECT_EQ(launcher.stop(), 0);
    }
    for (const auto& [name, body] : bodies)
        EXPECT_TRUE(game.read("Data/" + name) == body) << name;
    std::string log = game.read("debug.log");
    EXPECT_NE(log.find("Trusting the certificate authorities of " + files.join("pki/ca.pem")), std::string::npos);
    EXPECT_NE(log.find("The server carries several downloads on one connection (HTTP/2): downloading at most 32 "
                       "files at once"),
              std::string::npos)
        << log;

    std::set<std::string> connections;
    int downloads = 0;
    for (const auto& entry : nginx.logged(testsupport::TlsNginx::Good)) {
        EXPECT_EQ(entry.protocol, "HTTP/2.0") << entry.path;
        connections.insert(entry.connection);
        downloads += entry.path.rfind("/MPQ/", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(downloads, 40);
    EXPECT_EQ(connections.size(), 1u) << "the register and every download on one connection";
}
