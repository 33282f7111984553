#include "core/paths.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace brantock;
using testsupport::TempAppDir;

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
