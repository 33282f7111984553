#include "core/config.h"
#include "core/downloader.h"
#include "core/game_layout.h"
#include "core/paths.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace brantock;
using testsupport::TempAppDir;

TEST(Config, DerivedUrlsFollowTheBaseUrl) {
    const std::string& base = baseURL();
    ASSERT_FALSE(base.empty());
    EXPECT_EQ(base.back(), '/');
    EXPECT_EQ(patchRegisterURL(), base + "patch_register.json");
    EXPECT_EQ(mpqDownloadURL(), base + "MPQ/");
    EXPECT_EQ(exeDownloadURL(), base + "EXE/");
    EXPECT_EQ(exe64DownloadURL(), base + "EXE64/");
    EXPECT_EQ(kzrDownloadURL(), base + "KZR/");
    EXPECT_EQ(launcherURL(), base + "LAUNCHER/");
    EXPECT_EQ(normalizeBaseURL("http://host:1"), "http://host:1/");
    EXPECT_EQ(normalizeBaseURL("http://host:1/"), "http://host:1/");
    EXPECT_EQ(appVersion, "3.2.0");
}

TEST(Config, ServerFolderOfAName) {
    struct Case {
        const char* name;
        const std::string& folder;
    } cases[] = {
        {"WowClient64.exe", exe64DownloadURL()},
        {"XvidDecoder.dll", exe64DownloadURL()},
        {"KazruneHost.exe", kzrDownloadURL()},
        {"Kazrune.dll", kzrDownloadURL()},
        {"kzr-assets", kzrDownloadURL()},
        {"Extensions\\Foo.dll", kzrDownloadURL()},
        {"Extensions/a/b.dll", kzrDownloadURL()},
        {"Wow.EXE", exeDownloadURL()},
        {"Wow.exe", exeDownloadURL()},
        {"patch-A.MPQ", mpqDownloadURL()},
        {"extensions/foo.dll", mpqDownloadURL()},
        {"kazrune.dll", mpqDownloadURL()},
        {"readme.txt", mpqDownloadURL()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(downloadBaseURL(c.name), c.folder) << c.name;
}

TEST(Config, ApplicationBinaries) {
    struct Case {
        const char* name;
        const char* subdir;
        bool isApp;
    } cases[] = {
        {"WowClient64.exe", "", true},
        {"XvidDecoder.dll", "", true},
        {"KazruneHost.exe", "Utils", true},
        {"Kazrune.dll", "", true},
        {"d3d9.dll", "", true},
        {"kzr-assets", "", true},
        {"Extensions\\Foo.dll", "", true},
        {"kazrune.dll", "", false},
        {"patch-A.MPQ", "", false},
        {"Wow.exe", "", false},
        {"wowclient64.exe", "", false},
    };
    for (const auto& c : cases) {
        auto subdir = appBinarySubdir(c.name);
        EXPECT_EQ(subdir.value_or(""), c.subdir) << c.name;
        EXPECT_EQ(subdir.has_value(), c.isApp) << c.name;
    }
}

TEST(Config, ExtensionNames) {
    EXPECT_TRUE(isKzrExtension("Extensions\\Foo.dll"));
    EXPECT_TRUE(isKzrExtension("Extensions/x"));
    EXPECT_FALSE(isKzrExtension("extensions\\Foo.dll"));
    EXPECT_FALSE(isKzrExtension("Extensions"));
    EXPECT_FALSE(isKzrExtension("MyExtensions/x"));
}

TEST(Config, LegacyEntriesAndGameExecutable) {
    EXPECT_TRUE(legacyEntry("Wow.exe"));
    EXPECT_TRUE(legacyEntry("Kazrune"));
    EXPECT_FALSE(legacyEntry("wow.exe"));
    EXPECT_FALSE(legacyEntry("Kazrune.dll"));
    bool before = exchangeSourceClientMode(true);
    EXPECT_EQ(gameExecutable(), "WowClient64.exe");
    EXPECT_TRUE(exchangeSourceClientMode(false));
    EXPECT_EQ(gameExecutable(), "Wow.exe");
    exchangeSourceClientMode(before);
}

TEST(Paths, AppDirectoryIsTheExecutablesFolder) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    buf[n] = 0;
    EXPECT_EQ(getAppDirectory(), std::filesystem::path(buf).parent_path().string());
}

TEST(Paths, DirectoriesAndFilesInTheGameFolder) {
    TempAppDir app;
    EXPECT_EQ(getAppDirectory(), app.path());
    auto [data, logs] = ensureDirectories();
    EXPECT_EQ(data, app.join("Data"));
    EXPECT_EQ(logs, app.join("logs"));
    EXPECT_TRUE(std::filesystem::is_directory(data));
    EXPECT_TRUE(std::filesystem::is_directory(logs));
    EXPECT_FALSE(fileExists(data)); // a folder is no file

    std::string temp = getTempDownloadDir();
    EXPECT_EQ(temp, app.join("temp_patches"));
    std::filesystem::remove_all(temp);
    EXPECT_EQ(getTempDownloadDir(), temp);
    EXPECT_TRUE(std::filesystem::is_directory(temp)); // deleting it while running is harmless

    app.write("Wow.exe", "x");
    EXPECT_TRUE(fileExists(app.join("Wow.exe")));
    EXPECT_FALSE(fileExists(app.join("nothing")));

    EXPECT_EQ(kzrFilePath("KazruneHost.exe"), app.join("Utils/KazruneHost.exe"));
    EXPECT_EQ(kzrFilePath("Kazrune.dll"), app.join("Kazrune.dll"));
    EXPECT_EQ(kzrFilePath("Extensions\\kzr-ui\\a.lua"), app.join("Extensions/kzr-ui/a.lua"));
    EXPECT_EQ(kzrFilePath("patch-A.MPQ"), app.join("patch-A.MPQ"));
    EXPECT_EQ(kzrFilePath("../evil.dll"), "");
}

TEST(Paths, NamesThatCouldLeaveTheGameFolderAreRefused) {
    struct Case {
        std::string name;
        bool safe;
    } cases[] = {
        {"patch-A.MPQ", true},
        {"Extensions/kzr-ui/a.lua", true},
        {"Extensions\\kzr-ui\\a.lua", true},
        {"a..b.mpq", true},
        {"", false},
        {"/etc/passwd", false},
        {"\\Windows\\evil.dll", false},
        {"C:\\Windows\\evil.dll", false},
        {"C:evil.dll", false},
        {"a:b", false},
        {"..", false},
        {"../up.mpq", false},
        {"Extensions/../../up.mpq", false},
        {"Extensions\\..\\up.mpq", false},
        {"x/..", false},
        {"bad\nname", false},
        {std::string("nul\0x", 5), false},
        {"del\x7f", false},
        // Windows opens a device for these, in any letter case and with any extension.
        {"NUL", false},
        {"con.mpq", false},
        {"Extensions/aux/a.lua", false},
        {"COM1.dll", false},
        {"lpt9", false},
        {"console.mpq", true},
        {"COM0.mpq", true},
        {"nullbyte.mpq", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isSafeName(c.name), c.safe) << c.name;
        EXPECT_EQ(safeJoin("/game", c.name).has_value(), c.safe) << c.name;
    }
    EXPECT_EQ(safeJoin("/game", "Extensions\\a\\b.dll"), "/game/Extensions/a/b.dll");
}
