#include "core/paths.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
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
        {".", false},
        {"./a.mpq", false},
        {"Extensions/.", false},
        {"Utils/", false},
        {"a//b.mpq", false},
        {".hidden.mpq", true},
        {"bad\nname", false},
        {std::string("nul\0x", 5), false},
        {"del\x7f", false},
        // Windows opens a device for these, in any letter case and with any extension.
        {"NUL", false},
        {"con.mpq", false},
        {"Extensions/aux/a.lua", false},
        {"COM1.dll", false},
        {"lpt9", false},
        {"nul .mpq", false},
        {"Con  .txt", false},
        {"CONIN$", false},
        {"conout$.log", false},
        {"COM\xC2\xB9.dll", false},
        {"lpt\xC2\xB3", false},
        {"console.mpq", true},
        {"COM0.mpq", true},
        {"COM\xC2\xB4.dll", true}, // superscript four is no device
        {"nullbyte.mpq", true},
        {"conin.mpq", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isSafeName(c.name), c.safe) << c.name;
        EXPECT_EQ(safeJoin("/game", c.name).has_value(), c.safe) << c.name;
    }
    EXPECT_EQ(safeJoin("/game", "Extensions\\a\\b.dll"), "/game/Extensions/a/b.dll");
}

TEST(Paths, FoldersAreMadeWith0755WhateverTheUmask) {
    TempAppDir app;
    mode_t old = ::umask(002);
    ASSERT_TRUE(makeDirs(app.join("a/b/c")));
    ::umask(077);
    ASSERT_TRUE(makeDirs(app.join("d")));
    ::umask(old);
    for (const char* dir : {"a", "a/b", "a/b/c", "d"}) {
        struct stat st {};
        ASSERT_EQ(::stat(app.join(dir).c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 0777, 0755u) << dir;
    }
}

// A link in the game folder that leads out of it: nothing is written or deleted behind it.
TEST(Paths, LinksThatLeadOutOfTheGameFolder) {
    TempAppDir outside(TempAppDir::Role::Elsewhere);
    TempAppDir app;
    std::filesystem::create_directory_symlink(outside.path(), app.join("Utils"));
    std::filesystem::create_directories(app.join("Data/inner"));
    std::filesystem::create_directory_symlink(app.join("Data/inner"), app.join("inside-link"));
    EXPECT_FALSE(staysInGameFolder(app.join("Utils/KazruneHost.exe")));
    EXPECT_TRUE(staysInGameFolder(app.join("inside-link/x.mpq"))); // a link that stays inside is fine
    EXPECT_TRUE(staysInGameFolder(app.join("Data/new/deeper/x.mpq")));
    EXPECT_FALSE(staysInGameFolder(app.join("../x.mpq")));

    // One of the launcher's own folders in the place of a link becomes a real folder.
    std::filesystem::create_directory_symlink(outside.path(), app.join("logs"));
    ASSERT_TRUE(makeOwnFolder(app.join("logs")));
    EXPECT_FALSE(std::filesystem::is_symlink(app.join("logs")));
    EXPECT_TRUE(std::filesystem::is_directory(app.join("logs")));

    // A file of its own in the place of a link: the link goes, its target stays.
    outside.write("victim", "keep");
    std::filesystem::create_symlink(outside.join("victim"), app.join("logs/launcher_update_attempt"));
    auto f = openOwnFile(app.join("logs/launcher_update_attempt"), platform::File::Mode::Truncate, 0644);
    ASSERT_TRUE(f);
    f->writeAll("3.3.0", 5);
    f->close();
    EXPECT_EQ(outside.read("victim"), "keep");
    EXPECT_EQ(app.read("logs/launcher_update_attempt"), "3.3.0");
    std::string error;
    EXPECT_FALSE(openOwnFile(app.join("Utils/x"), platform::File::Mode::Truncate, 0644, &error));
    EXPECT_NE(error.find("leads out of the game folder"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(outside.join("x")));
}
