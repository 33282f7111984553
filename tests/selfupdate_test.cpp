#include "core/launcher/selfupdate.h"
#include "core/support/config.h"
#include "core/support/digest.h"
#include "core/support/logger.h"
#include "core/support/paths.h"
#include "core/support/text.h"
#include "minisign_tool.h"
#include "platform/platform.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

using namespace brantock;
using testsupport::etagOf;
using testsupport::LogCapture;
using testsupport::md5Hex;
using testsupport::server;
using testsupport::TempAppDir;

namespace {

const std::string buildFile = "BrantockLauncher-3.3.0";
const std::string buildRoute = "/LAUNCHER/" + buildFile;
const std::string windowsRoute = "/LAUNCHER/BrantockLauncher-3.3.0.exe";

// The new build: records its working folder and its arguments beside itself, then ends.
const std::string recordingBuild = "#!/bin/sh\n"
                                   "{ pwd -P; printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; }"
                                   " > \"$0.tmp\" && mv \"$0.tmp\" \"$0.ran\"\n";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);)
        lines.push_back(line);
    return lines;
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

bool waitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

const std::string& hostBytes() {
    static const std::string bytes = readFile(SELFUPDATE_HOST);
    return bytes;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// A register that announces `version`; the Windows build is never served, so a
// launcher that picked it would fail to download. The default size allows up to 5348
// bytes, room for every small build here.
void serveRegister(const std::string& version, const std::string& checksum, double sizeMB = 0.0001,
                   const std::vector<std::string>& mirrors = {}) {
    nlohmann::json doc = {
        {"format_version", "1.0"},
        {"patches", nlohmann::json::object()},
        {"launcher",
         {{"version", version},
          {"windows", {{"file", "BrantockLauncher-3.3.0.exe"}, {"checksum", "00000000000000000000000000000000"}}},
          {"linux", {{"file", buildFile}, {"checksum", checksum}, {"size_mb", sizeMB}}}}}};
    if (!mirrors.empty())
        doc["mirrors"] = mirrors;
    server().file("/patch_register.json", doc.dump());
}

// A game folder holding a copy of the stand-in launcher under a name with a blank.
class HostFolder {
public:
    HostFolder() {
        ::umask(022);
        server().clear();
        dir = platform::fromPath(fs::canonical(app.path()));
        self = joinPath(dir, "Brantock Launcher");
        fs::copy_file(SELFUPDATE_HOST, self);
        fs::permissions(self, fs::perms(0755));
        elsewhere = joinPath(dir, "elsewhere");
        fs::create_directories(elsewhere);
    }

    // Starts the launcher from another working folder and waits for it to end.
    int run(const std::vector<std::string>& args = {}) {
        std::string error;
        auto process = platform::startProcess(self, args, elsewhere, &error);
        EXPECT_TRUE(process) << error;
        return process ? process->wait() : -1;
    }

    std::vector<std::string> lines(const std::string& name) const { return splitLines(readFile(joinPath(dir, name))); }

    // Whether debug.log holds a line with exactly this level and message.
    bool logged(std::string_view level, std::string_view message) const {
        std::string tail = " - " + std::string(level) + " - " + std::string(message);
        for (const auto& l : lines("debug.log"))
            if (l.size() == 8 + tail.size() && l.compare(8, std::string::npos, tail) == 0)
                return true;
        return false;
    }
    int loggedCount(std::string_view text) const {
        int n = 0;
        for (const auto& l : lines("debug.log"))
            n += l.find(text) != std::string::npos;
        return n;
    }

    TempAppDir app;
    std::string dir, self, elsewhere;
};

LauncherRelease release(const std::string& version, const std::string& file) {
    LauncherRelease rel;
    rel.version = version;
    LauncherAsset a{file, md5Hex("a build"), 0.1, ""};
#ifdef _WIN32
    rel.windowsAsset = a;
#else
    rel.linuxAsset = a;
#endif
    return rel;
}

} // namespace

TEST(SelfUpdate, VersionNewer) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    } cases[] = {
        {"3.10.0", "3.9.9", true},
        {"3.9.9", "3.10.0", false},
        {"3.2.1", "3.2", true},
        {"3.2.0", "3.2", false},
        {"3.2", "3.2.0", false},
        {"3.2.0", "3.2.0", false},
        {"4", "3.9.9", true},
        {"v3.3.0", "3.2.0", false}, // "v3" counts as 0
        {"v3.3.0", "0.2.0", true},
        {"3.x.1", "3.0.0", true}, // only the unreadable part counts as 0
        {"+4", "3", true},
        {"-1", "0", false},
        {"0", "-1", true},
        {"+-1", "-2", true}, // two signs are no number
        {"3.2.0 ", "3.2.0", false},
        {"3..1", "3.0.0", true},
        {"", "0", false},
        {"1", "", true},
        {"99999999999999999999", "9223372036854775806", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(versionNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(SelfUpdate, AssetIsTheBuildOfThisPlatform) {
    LauncherRelease rel;
    rel.windowsAsset = LauncherAsset{"launcher.exe", "", 0, ""};
    rel.linuxAsset = LauncherAsset{"launcher-linux", "", 0, ""};
#ifdef _WIN32
    EXPECT_EQ(rel.asset()->file, "launcher.exe");
#else
    EXPECT_EQ(rel.asset()->file, "launcher-linux");
#endif
}

TEST(SelfUpdate, OwnPathAndAttemptMarker) {
    TempAppDir app;
    EXPECT_EQ(updateAttemptFile(app.folder()), app.path() + "/logs/launcher_update_attempt");
    auto self = selfPath();
    ASSERT_TRUE(self);
    EXPECT_EQ(*self, platform::fromPath(fs::canonical("/proc/self/exe")));
}

// Every case returns before the running executable is looked up; nothing is served
// under LAUNCHER/, so even a wrong turn would end in a failed download.
TEST(SelfUpdate, ReleasesThatAreNotInstalled) {
    LauncherRelease otherPlatform;
    otherPlatform.version = "4.0.0";
#ifdef _WIN32
    otherPlatform.linuxAsset = LauncherAsset{buildFile, md5Hex("a build"), 0.1, ""};
#else
    otherPlatform.windowsAsset = LauncherAsset{buildFile, md5Hex("a build"), 0.1, ""};
#endif
    struct Case {
        const char* name;
        std::optional<LauncherRelease> rel;
        const char* marker;
        bool warns;
    } cases[] = {
        {"no release", std::nullopt, nullptr, false},
        {"no build for this platform", otherPlatform, nullptr, false},
        {"empty file name", release("4.0.0", ""), nullptr, false},
        {"same version", release("3.2.0", buildFile), nullptr, false},
        {"same version, shorter", release("3.2", buildFile), nullptr, false},
        {"older", release("3.1.9", buildFile), nullptr, false},
        {"letter v", release("v4.0.0", buildFile), nullptr, false},
        {"already attempted", release("3.3.0", buildFile), "3.3.0", true},
        {"already attempted, with newline", release("3.3.0", buildFile), "3.3.0\n", true},
        {"already attempted, padded", release("3.3.0", buildFile), " \t3.3.0\r\n", true},
        // The marker holds what was written for a padded register version; it must still stop a loop.
        {"already attempted, register version padded", release("3.3.0\n", buildFile), "3.3.0\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppDir app;
        server().clear();
        if (c.marker)
            app.write("logs/launcher_update_attempt", c.marker);
        LogCapture log;
        std::vector<std::string> statuses;
        selfUpdate(app.folder(), c.rel, [&](const std::string& text) { statuses.push_back(text); });

        EXPECT_TRUE(statuses.empty());
        EXPECT_TRUE(server().requests().empty());
        if (c.warns) {
            EXPECT_EQ(log.lines().size(), 1u);
            EXPECT_TRUE(log.has("was already attempted and this is still v3.2.0 - skipping"));
            EXPECT_EQ(app.read("logs/launcher_update_attempt"), c.marker);
        } else {
            EXPECT_TRUE(log.lines().empty());
            EXPECT_FALSE(app.exists("logs/launcher_update_attempt"));
        }
    }
}

TEST(SelfUpdate, InstallsTheVerifiedBuildAndRestartsIt) {
    HostFolder host;
    serveRegister("3.3.0", upper(md5Hex(recordingBuild)));
    server().file(buildRoute, recordingBuild);
    host.app.write("logs/launcher_update_attempt", "3.2.9\n"); // another release was tried before

    const std::vector<std::string> args = {"--realm", "two words", "", "\xc3\xbcn\xc3\xaf"};
    EXPECT_EQ(host.run(args), 0);
    ASSERT_TRUE(waitFor([&] { return fileExists(host.self + ".ran"); }));

    std::vector<std::string> recorded = {host.dir, "4"};
    recorded.insert(recorded.end(), args.begin(), args.end());
    EXPECT_EQ(splitLines(readFile(host.self + ".ran")), recorded);
    EXPECT_EQ(readFile(host.self), recordingBuild);
    EXPECT_EQ(modeOf(host.self), 0755u);
    EXPECT_EQ(readFile(host.self + ".old"), hostBytes());
    EXPECT_FALSE(fs::exists(host.self + ".new"));
    EXPECT_EQ(host.app.read("logs/launcher_update_attempt"), "3.3.0");
    EXPECT_EQ(modeOf(host.app.join("logs/launcher_update_attempt")), 0644u);

    EXPECT_EQ(host.lines("status.txt"), std::vector<std::string>{"Updating launcher to v3.3.0..."});
    EXPECT_TRUE(host.logged("INFO", "Launcher update: v3.2.0 -> v3.3.0 from " + launcherURL() + buildFile));
    auto log = host.lines("debug.log");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().substr(8), " - INFO - Launcher update: v3.3.0 installed, restarting");
    EXPECT_EQ(host.lines("runs.txt").size(), 1u); // never returned: the process ended in the update
    EXPECT_EQ(server().hits(buildRoute), 1);
    EXPECT_EQ(server().hits(windowsRoute), 0);
}

// The running launcher stops answering knocks before the new build starts, so the new
// build never takes its ending predecessor for a launcher that runs on: the new build
// finds no endpoint (its first argument) in place.
TEST(SelfUpdate, TheAnswerToKnocksClosesBeforeTheNewBuildStarts) {
    const std::string checkingBuild = "#!/bin/sh\n"
                                      "if [ -e \"$1\" ]; then echo answering; else echo closed; fi > \"$0.tmp\"\n"
                                      "mv \"$0.tmp\" \"$0.ran\"\n";
    HostFolder host;
    serveRegister("3.3.0", md5Hex(checkingBuild));
    server().file(buildRoute, checkingBuild);
    std::optional<std::string> endpoint = platform::knockEndpoint(host.dir);
    ASSERT_TRUE(endpoint);

    EXPECT_EQ(host.run({*endpoint}), 0) << "0: it answered knocks, then restarted";
    ASSERT_TRUE(waitFor([&] { return fileExists(host.self + ".ran"); }));
    EXPECT_EQ(readFile(host.self + ".ran"), "closed\n");
}

// The new build here is the stand-in launcher itself, still calling itself v3.2.0:
// its start removes the ".old" file, and the marker keeps it from updating again.
TEST(SelfUpdate, RestartedBuildCleansUpAndTheMarkerStopsALoop) {
    HostFolder host;
    serveRegister("3.3.0", md5Hex(hostBytes()), double(hostBytes().size()) / 1048576);
    server().file(buildRoute, hostBytes());

    EXPECT_EQ(host.run({"--flag", "a b"}), 0);
    ASSERT_TRUE(waitFor([&] {
        auto runs = host.lines("runs.txt");
        return !runs.empty() && runs.back() == "returned";
    }));

    EXPECT_EQ(host.lines("runs.txt"), (std::vector<std::string>{"start\t" + host.elsewhere + "\t--flag\ta b",
                                                                "start\t" + host.dir + "\t--flag\ta b", "returned"}));
    EXPECT_FALSE(fs::exists(host.self + ".old"));
    EXPECT_FALSE(fs::exists(host.self + ".new"));
    EXPECT_EQ(readFile(host.self), hostBytes());
    EXPECT_TRUE(host.logged("INFO", "Launcher update: v3.3.0 installed, restarting"));
    EXPECT_TRUE(
        host.logged("WARNING", "Launcher update to v3.3.0 was already attempted and this is still v3.2.0 - skipping"));
    EXPECT_EQ(host.lines("status.txt"), std::vector<std::string>{"Updating launcher to v3.3.0..."});
    EXPECT_EQ(server().hits(buildRoute), 1);
}

TEST(SelfUpdate, StartRemovesLeftoversOfAnEarlierUpdate) {
    HostFolder host;
    host.app.write("Brantock Launcher.old", "the build before", 0755);
    host.app.write("Brantock Launcher.new", "half a build", 0755);
    serveRegister("3.2.0", md5Hex(recordingBuild));
    server().file(buildRoute, recordingBuild);

    EXPECT_EQ(host.run(), 3);
    EXPECT_FALSE(fs::exists(host.self + ".old"));
    EXPECT_FALSE(fs::exists(host.self + ".new"));
    EXPECT_EQ(readFile(host.self), hostBytes());
    EXPECT_TRUE(host.lines("status.txt").empty());
    EXPECT_EQ(host.loggedCount("Launcher update"), 0);
    EXPECT_EQ(server().hits(buildRoute), 0);
}

// Whatever fails before the new build is in place, the running build stays as it was
// under its own name, and no downloaded file is left or started.
TEST(SelfUpdate, FailuresLeaveTheRunningBuildInPlace) {
    const std::string sum = md5Hex(recordingBuild);
    const std::string otherSum = md5Hex("another build");
    struct Case {
        const char* name;
        testsupport::Handler answer;
        std::string checksum;
        std::function<std::string(HostFolder&)> prepare; // returns the expected "%s: %v" part
        bool prefixOnly = false;
    } cases[] = {
        {"not found", testsupport::withStatus(404, "<html>not here</html>"), sum,
         [](HostFolder&) { return "download: HTTP 404 Not Found"; }},
        {"body cut short", testsupport::shortBody(recordingBuild.substr(0, 20), int64_t(recordingBuild.size())), sum,
         [](HostFolder&) { return "download: "; }, true},
        // The register's size bounds the build whatever the server announces or sends.
        {"a length above the register's size", testsupport::fileHandler(std::string(100000, 'b')), sum,
         [](HostFolder&) { return "size: the server declares 100000 bytes where the register allows 0 to 5348"; }},
        {"a body past the register's size", testsupport::withoutLength(std::string(100000, 'b')), sum,
         [](HostFolder&) { return "size: the server sent more than the 5348 bytes the register allows"; }},
        {"checksum mismatch", nullptr, otherSum,
         [&](HostFolder&) { return "checksum: got " + sum + ", register says " + otherSum; }},
        {"empty register checksum", nullptr, "",
         [&](HostFolder&) { return "checksum: got " + sum + ", register says "; }},
        // A folder that the start-up clean-up cannot remove stands in the way.
        {"target not creatable", nullptr, sum,
         [](HostFolder& h) {
             h.app.write("Brantock Launcher.new/keep", "");
             return "create " + h.self + ".new: open " + h.self + ".new: Is a directory";
         }},
        {"running build not renamable", nullptr, sum,
         [](HostFolder& h) {
             h.app.write("Brantock Launcher.old/keep", "");
             return "rename running launcher: rename " + h.self + " " + h.self + ".old: Is a directory";
         }},
        // The second rename fails for real: the new build vanishes after the running
        // one was moved aside, as when a virus scanner quarantines it.
        {"new build gone before install", nullptr, sum,
         [](HostFolder& h) {
             h.app.write("quarantine-new-build", "");
             return "install new launcher: rename " + h.self + ".new " + h.self + ": No such file or directory";
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostFolder host;
        std::string expected = "Launcher update: " + c.prepare(host);
        serveRegister("3.3.0", c.checksum);
        server().route(
            buildRoute, c.answer ? c.answer : [](const testsupport::Request& req, testsupport::Connection& conn) {
                conn.respond(req, 200, recordingBuild);
            });

        EXPECT_EQ(host.run({"--x"}), 3);
        EXPECT_EQ(readFile(host.self), hostBytes());
        EXPECT_EQ(modeOf(host.self), 0755u);
        EXPECT_FALSE(fs::is_regular_file(host.self + ".new"));
        EXPECT_FALSE(fs::is_regular_file(host.self + ".old"));
        EXPECT_FALSE(fs::exists(host.self + ".ran"));
        EXPECT_EQ(host.app.read("logs/launcher_update_attempt"), "3.3.0");
        EXPECT_EQ(host.lines("status.txt"),
                  (std::vector<std::string>{"Updating launcher to v3.3.0...", "Launcher update failed - see the log"}));
        if (c.prefixOnly)
            EXPECT_EQ(host.loggedCount(" - ERROR - " + expected), 1);
        else
            EXPECT_TRUE(host.logged("ERROR", expected));
        EXPECT_EQ(host.loggedCount(" - ERROR - "), 1);
        EXPECT_EQ(host.loggedCount("installed"), 0);
        EXPECT_EQ(host.lines("runs.txt").back(), "returned");
    }
}

TEST(SelfUpdate, FailedRestartKeepsTheNewBuildInPlace) {
    HostFolder host;
    // A build whose interpreter does not exist: the system refuses to start it.
    const std::string build = "#!/nonexistent/brantock-sh\nexit 0\n";
    serveRegister("3.3.0", md5Hex(build));
    server().file(buildRoute, build);

    EXPECT_EQ(host.run(), 3);
    EXPECT_EQ(readFile(host.self), build);
    EXPECT_EQ(modeOf(host.self), 0755u);
    EXPECT_EQ(readFile(host.self + ".old"), hostBytes());
    EXPECT_FALSE(fs::exists(host.self + ".new"));
    EXPECT_TRUE(host.logged("ERROR", "Launcher update: installed v3.3.0 but could not restart it: fork/exec " +
                                         host.self + ": No such file or directory"));
    EXPECT_EQ(host.loggedCount("installed, restarting"), 0);
    EXPECT_EQ(host.lines("status.txt"), (std::vector<std::string>{"Updating launcher to v3.3.0...",
                                                                  "Launcher updated to v3.3.0 - please restart it"}));
    EXPECT_EQ(host.lines("runs.txt").back(), "returned");
}

// With a trusted key the register is signed, and the build it names must carry a
// SHA-256 that matches the bytes as they stream in; nothing else is ever started.
TEST(SelfUpdate, ASignedRegistersBuildMustMatchItsSha256) {
    TempAppDir keys;
    testsupport::Minisign tool(keys.path());
    tool.generate("operator");
    ::setenv("BRANTOCK_REGISTER_KEYS", tool.publicKeyLine("operator").c_str(), 1);
    struct Case {
        const char* name;
        std::string sha256; // empty: none in the register
        int exit;
        std::string logged;
    } cases[] = {
        {"no SHA-256", "", 3, "Launcher update refused: no SHA-256 for the build"},
        {"another SHA-256", sha256Hex("another build"), 3,
         "Launcher update: checksum: SHA-256 " + sha256Hex(recordingBuild) + ", register says " +
             sha256Hex("another build")},
        {"its SHA-256", upper(sha256Hex(recordingBuild)), 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostFolder host;
        nlohmann::json build = {{"file", buildFile}, {"checksum", md5Hex(recordingBuild)}, {"size_mb", 0.0001}};
        if (!c.sha256.empty())
            build["sha256"] = c.sha256;
        const std::string doc = nlohmann::json{{"patches", nlohmann::json::object()},
                                               {"launcher", {{"version", "3.3.0"}, {"linux", build}}}}
                                    .dump();
        server().file("/patch_register.json", doc);
        server().file("/patch_register.json.minisig", tool.sign("operator", doc));
        server().file(buildRoute, recordingBuild);

        EXPECT_EQ(host.run(), c.exit);
        if (c.exit == 0) {
            EXPECT_TRUE(waitFor([&] { return fileExists(host.self + ".ran"); }));
            EXPECT_EQ(readFile(host.self), recordingBuild);
            continue;
        }
        EXPECT_TRUE(host.logged("ERROR", c.logged));
        EXPECT_EQ(readFile(host.self), hostBytes());
        EXPECT_FALSE(fs::exists(host.self + ".new"));
        EXPECT_FALSE(fs::exists(host.self + ".ran"));
        EXPECT_EQ(host.lines("status.txt").back(), "Launcher update failed - see the log");
        EXPECT_EQ(server().hits(buildRoute), c.sha256.empty() ? 0 : 1) << "a build without SHA-256 is not even fetched";
    }
    ::unsetenv("BRANTOCK_REGISTER_KEYS");
}

namespace {

// The recording build with one byte changed: the same length, another MD5.
std::string corruptBuild() {
    std::string bytes = recordingBuild;
    bytes[bytes.size() - 2] ^= 0x20;
    return bytes;
}

// Where a mirror serves the build: a folder of the test server, or nothing at all.
std::string mirrorURL(const std::string& name) {
    return server().url() + name + "/";
}

std::vector<testsupport::Request> buildRequests(const std::string& route) {
    std::vector<testsupport::Request> seen;
    for (const auto& r : server().requests())
        if (r.path == route)
            seen.push_back(r);
    return seen;
}

} // namespace

// A build whose transfer breaks off continues from the bytes it kept, and whatever the
// server answers to that range, the build that runs is the announced one or none.
TEST(SelfUpdate, ABrokenTransferResumesOrStartsOverCleanly) {
    const int64_t half = int64_t(recordingBuild.size() / 2);
    const std::string range = "bytes=" + std::to_string(half) + "-";
    testsupport::FileOptions sameEtag;
    sameEtag.etag = etagOf(recordingBuild);
    testsupport::FileOptions noRanges;
    noRanges.ranges = false;
    // Starts as the build does, announces more than the register allows.
    const std::string oversized = recordingBuild + std::string(10000, '#');
    struct Case {
        const char* name;
        std::vector<testsupport::Handler> answers; // in turn, the last for every later request
        std::vector<std::string> ranges;           // the Range of each request ("" for none)
        std::string failure;                       // the ERROR line's tail; empty: the build runs
    } cases[] = {
        {"the rest is sent",
         {testsupport::dropAfter(recordingBuild, half), testsupport::fileHandler(recordingBuild)},
         {"", range},
         ""},
        {"the server ignores the range",
         {testsupport::dropAfter(recordingBuild, half), testsupport::fileHandler(recordingBuild, noRanges)},
         {"", range},
         ""},
        {"the range is off by some bytes",
         {testsupport::dropAfter(recordingBuild, half), testsupport::wrongContentRange(recordingBuild, 3)},
         {"", range, ""},
         ""},
        // Same validator, other bytes: the resumed file fails its MD5 and is fetched anew once.
        {"the range holds other bytes once",
         {testsupport::dropAfter(recordingBuild, half), testsupport::fileHandler(corruptBuild(), sameEtag),
          testsupport::fileHandler(recordingBuild)},
         {"", range, ""},
         ""},
        {"the server has other bytes for good",
         {testsupport::dropAfter(recordingBuild, half), testsupport::fileHandler(corruptBuild(), sameEtag)},
         {"", range, ""},
         "checksum: got " + md5Hex(corruptBuild()) + ", register says " + md5Hex(recordingBuild)},
        {"the rest would pass the register's size",
         {testsupport::dropAfter(recordingBuild, half), testsupport::fileHandler(oversized, sameEtag)},
         {"", range},
         "size: the server declares " + std::to_string(oversized.size()) +
             " bytes where the register allows 0 to 5348"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostFolder host;
        serveRegister("3.3.0", md5Hex(recordingBuild));
        server().route(buildRoute, testsupport::inTurn(c.answers));

        EXPECT_EQ(host.run(), c.failure.empty() ? 0 : 3);
        auto seen = buildRequests(buildRoute);
        ASSERT_EQ(seen.size(), c.ranges.size());
        for (size_t i = 0; i < seen.size(); ++i)
            EXPECT_EQ(seen[i].header("Range"), c.ranges[i]) << "request " << i;
        EXPECT_EQ(seen[1].header("If-Range"), etagOf(recordingBuild));
        EXPECT_FALSE(fs::exists(host.self + ".new"));
        EXPECT_FALSE(fs::exists(host.self + ".new.meta"));
        if (c.failure.empty()) {
            ASSERT_TRUE(waitFor([&] { return fileExists(host.self + ".ran"); }));
            EXPECT_EQ(readFile(host.self), recordingBuild);
            EXPECT_EQ(modeOf(host.self), 0755u);
            EXPECT_EQ(host.loggedCount(" - ERROR - "), 0);
        } else {
            EXPECT_EQ(readFile(host.self), hostBytes());
            EXPECT_FALSE(fs::exists(host.self + ".ran"));
            EXPECT_TRUE(host.logged("ERROR", "Launcher update: " + c.failure));
            EXPECT_EQ(host.loggedCount(" - ERROR - "), 1);
            EXPECT_EQ(host.lines("status.txt").back(), "Launcher update failed - see the log");
        }
    }
}

// The build comes from the register's mirrors, in their order, when the base URL
// cannot give it; each source is retried a bounded number of times, and when none
// gives it the running build stays.
TEST(SelfUpdate, MirrorsAndBoundedRetries) {
    const std::string one = mirrorURL("one"), two = mirrorURL("two");
    const std::string oneRoute = "/one" + buildRoute, twoRoute = "/two" + buildRoute;
    auto failing = [](int status) { return testsupport::withStatus(status, "<html>no</html>"); };
    auto serving = testsupport::fileHandler(recordingBuild);
    // Headers and a few bytes, then a reset: without a validator nothing can be resumed.
    auto breaking = [](const testsupport::Request&, testsupport::Connection& conn) {
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n#!/bin");
        conn.reset();
    };
    struct Case {
        const char* name;
        std::vector<std::string> mirrors;
        testsupport::Handler base, first, second; // null: no route
        int baseHits, firstHits, secondHits;
        std::string failure; // the ERROR line's tail; empty: the build runs
    } cases[] = {
        {"base answers 500", {one}, failing(500), serving, nullptr, 4, 1, 0, ""},
        {"base breaks off every transfer", {one}, breaking, serving, nullptr, 4, 1, 0, ""},
        {"base has no such build", {one}, failing(404), serving, nullptr, 1, 1, 0, ""},
        {"first mirror refuses connections",
         {testsupport::unreachableURL(), two},
         failing(503),
         nullptr,
         serving,
         4,
         0,
         1,
         ""},
        {"base recovers", {one}, testsupport::failFirst(2, 502, serving), serving, nullptr, 3, 0, 0, ""},
        {"every source fails",
         {one, two},
         failing(500),
         failing(500),
         failing(500),
         4,
         4,
         4,
         "download: HTTP 500 Internal Server Error"},
        {"no mirrors", {}, failing(500), serving, nullptr, 4, 0, 0, "download: HTTP 500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostFolder host;
        serveRegister("3.3.0", md5Hex(recordingBuild), 0.0001, c.mirrors);
        server().route(buildRoute, c.base);
        if (c.first)
            server().route(oneRoute, c.first);
        if (c.second)
            server().route(twoRoute, c.second);

        EXPECT_EQ(host.run(), c.failure.empty() ? 0 : 3);
        EXPECT_EQ(server().hits(buildRoute), c.baseHits);
        EXPECT_EQ(server().hits(oneRoute), c.firstHits);
        EXPECT_EQ(server().hits(twoRoute), c.secondHits);
        EXPECT_FALSE(fs::exists(host.self + ".new"));
        if (c.failure.empty()) {
            ASSERT_TRUE(waitFor([&] { return fileExists(host.self + ".ran"); }));
            EXPECT_EQ(readFile(host.self), recordingBuild);
            EXPECT_EQ(host.loggedCount(" - ERROR - "), 0);
        } else {
            EXPECT_EQ(readFile(host.self), hostBytes());
            EXPECT_EQ(modeOf(host.self), 0755u);
            EXPECT_FALSE(fs::exists(host.self + ".old"));
            EXPECT_TRUE(host.logged("ERROR", "Launcher update: " + c.failure));
            EXPECT_EQ(host.loggedCount(" - ERROR - "), 1);
            EXPECT_EQ(host.lines("status.txt"), (std::vector<std::string>{"Updating launcher to v3.3.0...",
                                                                          "Launcher update failed - see the log"}));
            EXPECT_EQ(host.lines("runs.txt").back(), "returned");
        }
    }
}
