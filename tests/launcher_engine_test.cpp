/*
 * Runs the launcher engine inside the test process against throwaway game folders and checks what
 * it leaves behind: files, log lines, error texts and started processes. The fixture builds an
 * engine over an empty folder, and tests that need another game folder replace it before they
 * install a register or launch. Small shell scripts stand in for the game and for Wine; they write
 * a record of how they were started, which the tests wait for and parse. The environment, working
 * folder, umask and test server are shared by the whole process, so scoped helpers restore the
 * first three and set-up clears the server.
 */
#include "core/game/game_layout.h"
#include "core/game/game_process.h"
#include "core/launcher/launcher_engine.h"
#include "core/launcher/legacy_removal.h"
#include "core/register/patch_register.h"
#include "core/files/staging.h"
#include "core/files/version_manager.h"
#include "game_files.h"
#include "stand_in_game.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace brantock;
using testsupport::LockedFile;
using testsupport::LogCapture;
using testsupport::machineAMD64;
using testsupport::machineI386;
using testsupport::peImage;
using testsupport::server;
using testsupport::TempAppDir;
using testsupport::waitFor;

namespace fs = std::filesystem;

namespace {

// Passes when a launch started the game; otherwise shows why it did not.
testing::AssertionResult started(const Status& launch) {
    // The error text is read on the failing path alone, so a failed expectation prints the
    // engine's own reason instead of a bare false.
    if (launch)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the launch failed: " << launch.error();
}

// Sets an environment variable (nullopt: removes it) and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name(name) {
        // The old value is copied into a string before the variable changes, because the pointer
        // from getenv may not survive setenv or unsetenv.
        if (const char* old = std::getenv(name))
            previous = old;
        set(value);
    }
    // A variable that did not exist before has left `previous` empty, so it is removed again
    // rather than set to an empty text.
    ~ScopedEnv() { set(previous); }

private:
    void set(const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Only the pointer is kept, and the destructor uses it again: the name must outlive this
    // object, as a string literal does.
    const char* name;
    std::optional<std::string> previous;
};

// Changes the working folder of the whole process. Declare it after the folder object it enters:
// destruction runs in reverse, so the process has left the folder before that object goes.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir) : previous(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(previous); }

private:
    fs::path previous;
};

// A program that writes its working folder, its arguments and its process id to
// `record` (whole, by a rename) and, when asked to, stays until `release` exists
// or its folder is gone.
std::string recorderScript(const std::string& record, const std::string& release = "") {
    // The record holds one item per line: folder, argument count, the arguments, process id. The
    // rename makes it appear complete, so a test that sees the file can read it at once. The paths
    // stand in single quotes and must not contain one themselves. `$$` is the id of the shell,
    // which is the started process itself.
    std::string s = "#!/bin/sh\n"
                    "{ pwd -P; echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; echo $$; } > '" +
                    record + ".tmp'\n/bin/mv '" + record + ".tmp' '" + record + "'\n";
    if (!release.empty()) {
        // Watching the folder as well as the file ends the loop when a test fails before it writes
        // `release`; otherwise the script would run on after the test.
        std::string dir = fs::path(release).parent_path().string();
        s += "while [ -d '" + dir + "' ] && [ ! -e '" + release + "' ]; do sleep 0.02; done\n";
    }
    return s;
}

// The parsed form of what recorderScript writes. The process id stays text because it is just
// joined into a /proc path.
struct Record {
    std::string workDir;
    std::vector<std::string> args;
    std::string pid;
};

// Must follow the line order of recorderScript. For example "/tmp/g", "1", "/tmp/g/Wow.exe", "42"
// on four lines gives that folder, one argument and the id "42".
Record readRecord(const std::string& text) {
    std::istringstream in(text);
    Record r;
    std::string count;
    std::getline(in, r.workDir);
    std::getline(in, count);
    // The count tells where the arguments stop and the process id begins. A missing or unreadable
    // count makes atoi return 0, so an empty text yields no arguments.
    for (int i = 0, n = std::atoi(count.c_str()); i < n; ++i) {
        std::string arg;
        std::getline(in, arg);
        r.args.push_back(arg);
    }
    std::getline(in, r.pid);
    return r;
}

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        // Routes left by an earlier test would otherwise answer requests that a test expects to
        // fail.
        server().clear();
        engine = std::make_unique<LauncherEngine>(app.folder());
    }
    // Puts a register in place that distributes the 64-bit client.
    void useSourceClient() {
        // Works on the engine held at the time of the call, so a test that replaces the engine has
        // to do so first. It returns void because ASSERT_TRUE needs that, and a failed assertion
        // there leaves just this helper.
        PatchTable::Builder patches;
        PatchEntry client;
        client.version = 1;
        patches.put("WowClient64", client);
        PatchRegister source;
        source.patches = std::move(patches).finish();
        engine->patchRegister().install(std::move(source));
        ASSERT_TRUE(engine->patchRegister().sourceClientMode());
    }

    // Waits for the record a stand-in program leaves in the game folder.
    Record awaitRecord(const std::string& name) {
        // EXPECT is used since ASSERT cannot stand in a function that returns a value. After a
        // timeout the failure is recorded and the parsing still goes on.
        EXPECT_TRUE(waitFor([&] { return app.exists(name); })) << name << " was never written";
        return readRecord(app.read(name));
    }

    // Symbolic links are resolved to match `pwd -P` in the script; a temporary folder reached
    // through a link would otherwise compare unequal.
    std::string canonicalApp() const { return fs::canonical(app.path()).string(); }

    // The order of these members matters: the engine is destroyed first, then WINE is restored,
    // and the folder goes last.
    TempAppDir app;
    // A Wine from the system must never start here: a test that wants one names its own.
    ScopedEnv noWine{"WINE", "/nonexistent/wine"};
    std::unique_ptr<LauncherEngine> engine;
};

} // namespace

TEST_F(Engine, ConstructionCreatesTheFoldersAndLoadsTheStore) {
    EXPECT_EQ(engine->dataDir(), app.join("Data"));
    EXPECT_TRUE(fs::is_directory(app.join("Data")));
    EXPECT_TRUE(fs::is_directory(app.join("logs")));
    EXPECT_EQ(engine->versions().file(), app.join("Data/client_versions.json"));
    EXPECT_FALSE(engine->patchRegister().fetched());

    // The engine from SetUp already exists, so only a second one built over the same folder can
    // show that the store is read during construction.
    app.write("Data/client_versions.json", R"({"files": {"patch-A.MPQ": "26"}})");
    auto second = std::make_unique<LauncherEngine>(app.folder());
    EXPECT_EQ(second->versions().version("patch-A.MPQ"), "26");
}

TEST_F(Engine, FetchRegisterFetchesTheRegister) {
    EXPECT_FALSE(engine->fetchRegister()); // nothing served yet

    // The documents come in a deliberate order: one without the 64-bit client, then one with it,
    // then two different failures. The mode has to follow the newest good document.
    server().file("/patch_register.json", R"({"patches": {"patch-A.MPQ": {"version": 3}}})");
    EXPECT_TRUE(engine->fetchRegister());
    EXPECT_EQ(engine->patchRegister().allFiles().count("patch-A.MPQ"), 1u);
    EXPECT_FALSE(engine->patchRegister().sourceClientMode());

    server().file("/patch_register.json", R"({"patches": {"WowClient64": {"version": 1}}})");
    EXPECT_TRUE(engine->fetchRegister());
    EXPECT_TRUE(engine->patchRegister().sourceClientMode());

    // An HTTP error and a body that does not parse are separate ways to fail; the last check
    // covers both, since either could have replaced the register.
    server().route("/patch_register.json", testsupport::withStatus(500, "down"));
    EXPECT_FALSE(engine->fetchRegister());
    server().file("/patch_register.json", "{not json");
    EXPECT_FALSE(engine->fetchRegister());
    EXPECT_EQ(engine->patchRegister().allFiles().count("WowClient64"), 1u); // the last good document stays
}

TEST_F(Engine, IsInstalledForEveryKind) {
    std::map<std::string, PatchEntry> entries;
    // An entry with several files counts as installed when all of them are present. The host is
    // listed here without a folder, yet the cases below expect it in "Utils".
    entries["Kazrune"].files = {{"Kazrune.dll", "", 0, ""}, {"KazruneHost.exe", "", 0, ""}};
    entries["patch-A.MPQ"].version = 1;
    PatchRegister doc;
    doc.patches = entries;
    // Just two names are registered. The others in the table, such as "patch-b.mpq" or
    // "readme.txt", have to be placed by the name alone.
    engine->patchRegister().install(doc);

    struct Case {
        std::vector<std::string> files; // present, relative to the game folder
        const char* name;
        bool present;
    } cases[] = {
        {{}, "Kazrune", false},
        {{"Kazrune.dll"}, "Kazrune", false},
        {{"Utils/KazruneHost.exe"}, "Kazrune", false},
        {{"Kazrune.dll", "KazruneHost.exe"}, "Kazrune", false}, // the host belongs in "Utils"
        {{"Kazrune.dll", "Utils/KazruneHost.exe"}, "Kazrune", true},
        {{"Data/patch-A.MPQ"}, "patch-A.MPQ", true},
        {{"patch-A.MPQ"}, "patch-A.MPQ", false},
        {{"Data/patch-b.mpq"}, "patch-b.mpq", true},
        {{"Utils/KazruneHost.exe"}, "KazruneHost.exe", true},
        {{"KazruneHost.exe"}, "KazruneHost.exe", false},
        {{"WowClient64.exe"}, "WowClient64.exe", true},
        {{"Extensions/kzr-ui/ui.lua"}, "Extensions/kzr-ui/ui.lua", true},
        {{"Extensions/kzr-ui/ui.lua"}, "Extensions\\kzr-ui\\ui.lua", true},
        {{"Wow.exe"}, "Wow.exe", true},
        {{"Data/Wow.exe"}, "Wow.exe", false},
        {{"readme.txt"}, "readme.txt", true},
        {{}, "readme.txt", false},
        {{"Data/patch-C.MPQ/inner"}, "patch-C.MPQ", false}, // a folder is no file
        {{"outside.txt"}, "Data/../outside.txt", false},    // a name that could leave its folder
    };
    for (const auto& c : cases) {
        // A new folder per case keeps files of one case out of the next. It is also not the
        // engine's own folder, so the answer must come from the path passed in.
        TempAppDir game;
        for (const auto& f : c.files)
            game.write(f, "x");
        EXPECT_EQ(engine->isInstalled(c.name, game.path()), c.present) << c.name << " with " << c.files.size() << " files";
    }
}

TEST_F(Engine, FindsTheGameInTheApplicationDirectoryFirst) {
    TempAppDir home;
    home.write("Desktop/World of Warcraft/Wow.exe", "x");
    TempAppDir game;
    engine = std::make_unique<LauncherEngine>(game.folder()); // the game folder from here on
    // HOME points to a temporary folder so that a game on the real desktop cannot influence the
    // search.
    ScopedEnv homeVar("HOME", home.path());
    EXPECT_EQ(engine->findGameFolder(), home.join("Desktop/World of Warcraft"));
    game.write("Wow.exe", "x");
    // The copy on the desktop is still there, so this shows precedence and not merely that the
    // folder is searched.
    EXPECT_EQ(engine->findGameFolder(), game.path());
}

TEST_F(Engine, CandidateFoldersInTheirOrder) {
    // The candidates are Windows paths; elsewhere they name folders below the working folder.
    TempAppDir home;
    TempAppDir cwd;
    ScopedEnv homeVar("HOME", home.path());
    // The candidates are relative names on this system: a backslash is an ordinary character in a
    // file name here, so "C:\Games\World of Warcraft" is a single folder below the working folder.
    ScopedCwd inside(cwd.path());
    const char* folders[] = {"C:\\Program Files\\World of Warcraft", "C:\\Program Files (x86)\\World of Warcraft",
                             "C:\\Games\\World of Warcraft", "D:\\Games\\World of Warcraft",
                             "E:\\Games\\World of Warcraft"};
    // All candidates exist at the start and the loop below removes the winner each round. The next
    // one can surface only if it really comes next, which proves the order and not just the set.
    for (const char* f : folders)
        cwd.write(std::string(f) + "/Wow.exe", "x");
    home.write("Desktop/World of Warcraft/Wow.exe", "x");

    for (const char* f : folders) {
        EXPECT_EQ(engine->findGameFolder(), f);
        fs::remove(cwd.join(std::string(f) + "/Wow.exe"));
    }
    // The desktop copy existed all along and is found once the five fixed folders are used up, so
    // it ranks behind them.
    EXPECT_EQ(engine->findGameFolder(), home.join("Desktop/World of Warcraft"));
    fs::remove(home.join("Desktop/World of Warcraft/Wow.exe"));
    EXPECT_EQ(engine->findGameFolder(), "");
}

TEST_F(Engine, SourceClientIsOnlyLookedForInTheApplicationDirectory) {
    TempAppDir home;
    TempAppDir cwd;
    TempAppDir game;
    engine = std::make_unique<LauncherEngine>(game.folder());
    ScopedEnv homeVar("HOME", home.path());
    ScopedCwd inside(cwd.path());
    home.write("Desktop/World of Warcraft/WowClient64.exe", "x");
    // Together with the desktop copy this is a decoy: both places would be accepted for "Wow.exe",
    // but must not be for the 64-bit client.
    cwd.write("C:\\Program Files\\World of Warcraft/WowClient64.exe", "x");
    // Comes after the engine was replaced, because the register belongs to the engine it is
    // installed into.
    useSourceClient();

    EXPECT_EQ(engine->findGameFolder(), "");
    LogCapture log;
    EXPECT_EQ(engine->launchGame().error(), "WowClient64.exe was not found in the game directory");
    EXPECT_TRUE(log.hasLine("ERROR", "WoW executable not found: WowClient64.exe"));

    game.write("WowClient64.exe", "x");
    EXPECT_EQ(engine->findGameFolder(), game.path());
}

TEST_F(Engine, NoGameNoLaunch) {
    LogCapture log;
    EXPECT_EQ(engine->launchGame().error(), "Wow.exe was not found in the game directory");
    EXPECT_TRUE(log.hasLine("ERROR", "WoW executable not found: Wow.exe"));
    // The executable is looked for before the realmlist is written, so a refused launch leaves the
    // folder untouched.
    EXPECT_FALSE(app.exists("Data/enUS/realmlist.wtf"));
}

TEST(RealmlistAddress, FromTheBaseURL) {
    struct Case {
        const char* url;
        const char* address;
    } cases[] = {
        {"http://127.0.0.1:8787/", "127.0.0.1"},
        {"http://patch.example.org:80/files/", "patch.example.org"},
        {"http://patch.example.org/files/", "patch.example.org/files"},
        {"http://patch.example.org/files///", "patch.example.org/files"},
        {"https://patch.example.org/", "patch.example.org"},
        {"patch.example.org/", "patch.example.org"},
        {"http://https://patch.example.org/", "patch.example.org"}, // "http://" goes first, then "https://"
        {"https://http://patch.example.org/", "http"},              // only one of each, in that order
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(realmlistAddress(c.url), c.address) << c.url;
}

TEST_F(Engine, RealmlistIsWrittenWithItsFolders) {
    // The modes checked below depend on the umask: 0666 without 022 gives 0644 for the file, and
    // 0777 without 022 gives 0755 for the folder. The destructor restores the old mask even when
    // an ASSERT leaves the test early.
    struct Umask {
        mode_t previous = ::umask(022);
        ~Umask() { ::umask(previous); }
    } usualMask;
    TempAppDir game;
    LogCapture log;
    engine->updateRealmlist(game.path());
    const std::string file = game.join("Data/enUS/realmlist.wtf");
    EXPECT_EQ(game.read("Data/enUS/realmlist.wtf"), "set realmlist 127.0.0.1\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(game.join("Data/enUS").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(log.hasLine("INFO", "Updated realmlist: 127.0.0.1"));

    // The old content is longer than the new one and has a second line, so a write that did not
    // cut the file first would leave a tail behind.
    game.write("Data/enUS/realmlist.wtf", "set realmlist some.other.server.with.a.long.name\nset patchlist x\n");
    engine->updateRealmlist(game.path());
    EXPECT_EQ(game.read("Data/enUS/realmlist.wtf"), "set realmlist 127.0.0.1\n");
}

TEST_F(Engine, RealmlistWriteFailureIsOnlyAWarning) {
    // A folder in the file's place makes opening it for writing fail for any user, root included,
    // which removing permissions would not.
    fs::create_directories(app.join("Data/enUS/realmlist.wtf"));
    app.write("Wow.exe", recorderScript(app.join("record")), 0755);
    LogCapture log;
    engine->updateRealmlist(app.path());
    EXPECT_TRUE(log.hasLine("WARNING", "Failed to update realmlist: open " + app.join("Data/enUS/realmlist.wtf") +
                                           ": Is a directory"));
    EXPECT_TRUE(started(engine->launchGame())); // the launch goes on
    // Waiting for the record lets the script finish its work in the folder before the test tears
    // it down.
    awaitRecord("record");
}

TEST_F(Engine, LaunchStartsTheGameInItsFolderAndReapsIt) {
    // The check looks at processes of the whole system, so a game started elsewhere would spoil
    // the expectations about this one.
    ASSERT_FALSE(isWowRunning()) << "another game runs; run this test alone (unshare -pf --mount-proc)";
    // The `release` file keeps the script alive, so there is time to observe the running game
    // before its end is tested.
    app.write("Wow.exe", recorderScript(app.join("record"), app.join("release")), 0755);
    LogCapture log;
    ASSERT_TRUE(started(engine->launchGame()));
    EXPECT_TRUE(log.hasLine("INFO", "Launching game: " + app.join("Wow.exe")));
    EXPECT_EQ(app.read("Data/enUS/realmlist.wtf"), "set realmlist 127.0.0.1\n");

    Record r = awaitRecord("record");
    EXPECT_EQ(r.workDir, canonicalApp());
    EXPECT_TRUE(r.args.empty());
    EXPECT_TRUE(waitFor([] { return isWowRunning(); })); // the started game carries its executable's name

    app.write("release", "");
    // Once the game ends the background task reaps it: no zombie stays in the list.
    const std::string proc = "/proc/" + r.pid;
    // An ended child keeps its /proc entry until its parent waits for it. The engine runs in this
    // process, so the entry disappears when the engine has collected the game.
    EXPECT_TRUE(waitFor([&] { return !fs::exists(proc); })) << "the game was never reaped";
    EXPECT_TRUE(waitFor([] { return !isWowRunning(); }));
}

TEST_F(Engine, AGameThatHasEndedButIsNotReapedIsNotRunning) {
    app.write("Wow.exe", "#!/bin/sh\nexit 0\n", 0755);
    // Built before the fork, so the child has nothing left to do but exec.
    std::string exe = app.join("Wow.exe");
    pid_t pid = ::fork();
    // The child leaves through _exit if exec fails; a plain return would let a second copy of the
    // test program run on.
    if (pid == 0) {
        ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Not waited for yet: the ended game stays in the process table as a zombie.
    std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    EXPECT_TRUE(waitFor([&] {
        std::string s;
        std::getline(std::ifstream(stat), s);
        // The state follows the closing bracket of the name, as in "4242 (Wow.exe) Z 4000".
        // Including the bracket in the search keeps a Z elsewhere in the line from matching.
        return s.find(") Z ") != std::string::npos;
    }));
    // The answer is read afresh within a quarter of a second; the zombie stays until waited for.
    EXPECT_TRUE(waitFor([] { return !isWowRunning(); }));
    ::waitpid(pid, nullptr, 0);
}

TEST_F(Engine, NativeProgramsStartDirectlyOthersUnderWine) {
    struct Case {
        const char* what;
        std::string game; // content of "Wow.exe"
        bool throughWine;
    } cases[] = {
        {"Windows executable", "MZ" + std::string(200, '\0'), true},
        {"32-bit PE image", peImage(machineI386), true},
        {"script", "", false},
    };
    for (const auto& c : cases) {
        TempAppDir game;
        engine = std::make_unique<LauncherEngine>(game.folder());
        const std::string record = game.join("record");
        game.write("wine-standin", recorderScript(record), 0755);
        // Overrides the fixture's unusable WINE for one round and restores it at the end of that
        // round.
        ScopedEnv wine("WINE", game.join("wine-standin"));
        if (c.throughWine)
            game.write("Wow.exe", c.game, 0644);
        else
            game.write("Wow.exe", recorderScript(record), 0755);

        ASSERT_TRUE(started(engine->launchGame())) << c.what;
        // awaitRecord looks in the fixture's folder, but this record is in the folder of the case,
        // so the wait is spelled out here.
        EXPECT_TRUE(waitFor([&] { return game.exists("record"); })) << c.what;
        Record r = readRecord(game.read("record"));
        EXPECT_EQ(r.workDir, fs::canonical(game.path()).string()) << c.what;
        if (c.throughWine)
            EXPECT_EQ(r.args, std::vector<std::string>{game.join("Wow.exe")}) << c.what;
        else
            EXPECT_TRUE(r.args.empty()) << c.what;
    }
}

TEST_F(Engine, NativeElfProgramStartsDirectly) {
    // WINE names no program here, so a launch through Wine would fail.
    fs::copy_file("/bin/true", app.join("Wow.exe"));
    fs::permissions(app.join("Wow.exe"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // This program leaves no record; that the launch reports success is the evidence.
    EXPECT_TRUE(started(engine->launchGame()));
}

TEST_F(Engine, ANativeGameInstalledWithoutExecutePermissionStarts) {
    // As the launcher places a downloaded "Wow.exe".
    app.write("Wow.exe", recorderScript(app.join("record")), 0644);
    // Executing a file of mode 0644 is refused even for root, so a successful start means the
    // launch dealt with the mode. The empty argument list then shows that Wine was not involved.
    ASSERT_TRUE(started(engine->launchGame()));
    Record r = awaitRecord("record");
    EXPECT_TRUE(r.args.empty());
}

TEST_F(Engine, WineFromThePath) {
    // With the variable gone the engine has to search PATH. Scopes unwind in reverse: this one
    // restores the fixture's value, and the fixture later restores the one from outside.
    ScopedEnv wine("WINE", std::nullopt);
    app.write("bin/wine", recorderScript(app.join("record")), 0755);
    const char* systemPath = std::getenv("PATH");
    ScopedEnv path("PATH", app.join("bin") + ":" + (systemPath ? systemPath : "/usr/bin:/bin"));
    app.write("Wow.exe", "MZ" + std::string(100, '\0'));
    ASSERT_TRUE(started(engine->launchGame()));
    Record r = awaitRecord("record");
    EXPECT_EQ(r.args, std::vector<std::string>{app.join("Wow.exe")});
    EXPECT_EQ(r.workDir, canonicalApp());
}

TEST_F(Engine, AWineThatCannotStartFailsTheLaunch) {
    app.write("Wow.exe", "MZ" + std::string(100, '\0'));
    LogCapture log;
    // The fixture's WINE names a program that does not exist. The failed start is reported by the
    // call itself, and the same reason appears in the returned error and the log behind different
    // prefixes.
    Status launch = engine->launchGame();
    const std::string why = "fork/exec /nonexistent/wine: No such file or directory";
    EXPECT_EQ(launch.error(), "could not start Wow.exe: " + why);
    EXPECT_TRUE(log.hasLine("ERROR", "Failed to launch game: " + why));
}

TEST_F(Engine, SourceClientClearsTheExtensionBeforeLaunch) {
    // The locked case stands last: where files cannot be locked the test is skipped from there,
    // after the other two have been checked.
    struct Case {
        const char* what;
        uint16_t machine;
        bool locked;
    } cases[] = {
        {"removable 32-bit d3d9.dll", machineI386, false},
        {"64-bit d3d9.dll", machineAMD64, false},
        {"32-bit d3d9.dll that cannot be removed", machineI386, true},
    };
    for (const auto& c : cases) {
        TempAppDir game;
        engine = std::make_unique<LauncherEngine>(game.folder());
        useSourceClient();
        game.write("WowClient64.exe", recorderScript(game.join("record")), 0755);
        game.write("Extensions/kzr-old/old.lua", "lua");
        game.write("d3d9.dll", peImage(c.machine));
        // Declared after the folder, so the lock is released before the folder object is
        // destroyed.
        std::optional<LockedFile> lock;
        if (c.locked) {
            lock.emplace(game.join("d3d9.dll"));
            if (!lock->locked())
                GTEST_SKIP() << "this system offers no way to make a file undeletable";
        }
        LogCapture log;
        Status launch = engine->launchGame();
        EXPECT_FALSE(game.exists("Extensions/kzr-old")) << c.what; // the removal ran
        // The 32-bit file is gone when it could be removed. The 64-bit one stays because it is not
        // the old extension's, and the locked one stays because removal failed.
        EXPECT_EQ(game.exists("d3d9.dll"), c.machine != machineI386 || c.locked) << c.what;
        if (c.locked) {
            EXPECT_EQ(launch.error(), "the old Kazrune d3d9.dll could not be removed from " + game.path() +
                                 "; delete it and launch again");
            EXPECT_TRUE(log.hasLine("ERROR", "32-bit d3d9.dll still present: " + game.join("d3d9.dll")));
            EXPECT_FALSE(log.has("Launching game"));
            EXPECT_FALSE(game.exists("Data/enUS/realmlist.wtf")); // refused before anything was written
            EXPECT_FALSE(game.exists("record"));
        } else {
            // A remaining 64-bit d3d9.dll does not block the launch; the refusal above concerns a
            // 32-bit one.
            EXPECT_TRUE(started(launch)) << c.what;
            EXPECT_TRUE(log.hasLine("INFO", "Launching game: " + game.join("WowClient64.exe")));
            EXPECT_TRUE(waitFor([&] { return game.exists("record"); })) << c.what;
        }
    }
}

// The game is seen under its executable's name in any letter case, and so is the
// 64-bit client; other programs are not the game.
TEST_F(Engine, TheGameIsSeenUnderEitherNameInAnyLetterCase) {
    // The names not to be seen are near misses: a suffix, a prefix and a missing "64". They
    // require comparing the whole name, not searching for a part of it.
    const struct {
        const char* name;
        bool seen;
    } cases[] = {{"WOW.EXE", true},      {"wow.exe", true},     {"WowClient64.exe", true}, {"wowclient64.EXE", true},
                 {"Wow.exe.bak", false}, {"NotWow.exe", false}, {"WowClient.exe", false}};
    for (const auto& c : cases) {
        testsupport::StandInGame game(c.name, c.seen);
        EXPECT_EQ(isWowRunning(), c.seen) << c.name;
    }
}
