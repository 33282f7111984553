#include "core/support/game_folder.h"
#include "core/support/paths.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace brantock;
using testsupport::TempAppDir;

TEST(Paths, TheGameFolderIsTheExecutablesFolder) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    buf[n] = 0;
    EXPECT_EQ(GameFolder::ofExecutable().path(), std::filesystem::path(buf).parent_path().string());
}

TEST(Paths, DirectoriesAndFilesInTheGameFolder) {
    TempAppDir app;
    const GameFolder folder = app.folder();
    EXPECT_EQ(folder.path(), app.path());
    auto [data, logs] = folder.makeFolders();
    EXPECT_EQ(data, app.join("Data"));
    EXPECT_EQ(logs, app.join("logs"));
    EXPECT_TRUE(std::filesystem::is_directory(data));
    EXPECT_TRUE(std::filesystem::is_directory(logs));
    EXPECT_FALSE(fileExists(data)); // a folder is no file

    std::string temp = folder.temp();
    EXPECT_EQ(temp, app.join("temp_patches"));
    std::filesystem::remove_all(temp);
    EXPECT_EQ(folder.temp(), temp);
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

// What Windows opens for a name decides whether it is safe and which names are one file.
TEST(Paths, WindowsMeaningsOfNames) {
    struct Case {
        std::string name;
        std::string meaning;
        bool safe;
    } cases[] = {
        {"Wow.exe", "wow.exe", true},
        {"WOW.EXE", "wow.exe", true},
        {"wOw.ExE", "wow.exe", true},
        {"Extensions\\KZR-UI\\ui.LUA", "extensions/kzr-ui/ui.lua", true},
        {"Data/Patch-A.MPQ", "data/patch-a.mpq", true},
        // Windows drops dots and blanks at the end of every part of a path.
        {"Wow.exe.", "wow.exe", false},
        {"Wow.exe ", "wow.exe", false},
        {"Wow.exe. . ", "wow.exe", false},
        {"Extensions./kzr-ui /ui.lua", "extensions/kzr-ui/ui.lua", false},
        {"brantock-launcher.EXE.", "brantock-launcher.exe", false},
        {" leading blank.mpq", " leading blank.mpq", true},
        {"a..b.mpq", "a..b.mpq", true},
        // Short 8.3 names may be aliases of any long name.
        {"BRANTO~1.EXE", "branto~1.exe", false},
        {"branto~1.exe", "branto~1.exe", false},
        {"WOW~1", "wow~1", false},
        {"Data/PATCH-~12.MPQ", "data/patch-~12.mpq", false},
        {"A~123456789", "a~123456789", false},
        {"\xC3\x84\xC3\x96\xC3\x9C~1.MPQ", "\xC3\xA4\xC3\xB6\xC3\xBC~1.mpq", false}, // characters, not bytes
        {"Extensions/KZRUI~1/ui.lua", "extensions/kzrui~1/ui.lua", false},
        {"BRANTOC~1.EXE", "brantoc~1.exe", true}, // seven letters before the "~"
        {"~1.mpq", "~1.mpq", true},
        {"PATCH~A.MPQ", "patch~a.mpq", true},
        {"PATCH~1.MPQQ", "patch~1.mpqq", true},
        {"PATCH~1.M.Q", "patch~1.m.q", true},
        {"A.B~1", "a.b~1", true},
        // NTFS streams stay refused by the ":" rule.
        {"Wow.exe::$DATA", "wow.exe::$data", false},
        {"patch-A.MPQ:hidden", "patch-a.mpq:hidden", false},
        // Letters beyond ASCII that differ only in case, and some that do not.
        {"patch-\xC3\x84.MPQ", "patch-\xC3\xA4.mpq", true},             // Ä
        {"patch-\xC3\xA4.mpq", "patch-\xC3\xA4.mpq", true},             // ä
        {"\xC3\x89T\xC3\x89.mpq", "\xC3\xA9t\xC3\xA9.mpq", true},       // ÉTÉ
        {"\xC3\x9E\xC3\x98\xC3\x97", "\xC3\xBE\xC3\xB8\xC3\x97", true}, // Þ Ø, the × stays
        {"stra\xC3\x9F.mpq", "stra\xC3\x9F.mpq", true},                 // ß has no capital of its own here
        {"\xC5\xB8\xC5\x81\xC5\xBD", "\xC3\xBF\xC5\x82\xC5\xBE", true}, // Ÿ Ł Ž
        {"\xC4\xB0\xC4\xB1", "\xC4\xB0\xC4\xB1", true},                 // dotted and dotless i stay apart
        {"\xCE\xA3\xCF\x82\xCF\x83", "\xCF\x83\xCF\x83\xCF\x83", true}, // Σ ς σ
        {"\xD0\x9F\xD0\x90\xD0\x9A\xD0\x81", "\xD0\xBF\xD0\xB0\xD0\xBA\xD1\x91", true}, // ПАКЁ
        {"\xC2\xB5", "\xCE\xBC", true},                                                 // the micro sign is mu
        {"\xE6\x97\xA5\xE6\x9C\xAC.mpq", "\xE6\x97\xA5\xE6\x9C\xAC.mpq", true},
        {"bad\xC3", "bad\xC3", true}, // a broken sequence is kept as it is
        // Devices keep one rule, with and without their trailing blanks.
        {"nul .mpq", "nul .mpq", false},
        {"CON", "con", false},
        {"COM\xC2\xB9.dll", "com\xC2\xB9.dll", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windowsMeaning(c.name), c.meaning) << c.name;
        EXPECT_EQ(isSafeName(c.name), c.safe) << c.name;
    }
    // Names that are two files on Linux and one on Windows.
    EXPECT_TRUE(sameWindowsFile("Wow.exe", "wow.EXE"));
    EXPECT_TRUE(sameWindowsFile("Extensions\\kzr-ui\\a.lua", "extensions/KZR-UI/A.LUA"));
    EXPECT_TRUE(sameWindowsFile("patch-\xC3\x89.mpq", "PATCH-\xC3\xA9.MPQ"));
    EXPECT_FALSE(sameWindowsFile("Wow.exe", "Wow.exe.bak"));
    EXPECT_FALSE(sameWindowsFile("patch-\xC3\xA9.mpq", "patch-e.mpq"));
    EXPECT_FALSE(sameWindowsFile("a/b", "a_b"));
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
    TempAppDir outside;
    TempAppDir app;
    std::filesystem::create_directory_symlink(outside.path(), app.join("Utils"));
    std::filesystem::create_directories(app.join("Data/inner"));
    std::filesystem::create_directory_symlink(app.join("Data/inner"), app.join("inside-link"));
    EXPECT_FALSE(app.folder().holds(app.join("Utils/KazruneHost.exe")));
    EXPECT_TRUE(app.folder().holds(app.join("inside-link/x.mpq"))); // a link that stays inside is fine
    EXPECT_TRUE(app.folder().holds(app.join("Data/new/deeper/x.mpq")));
    EXPECT_FALSE(app.folder().holds(app.join("../x.mpq")));

    // One of the launcher's own folders in the place of a link becomes a real folder.
    std::filesystem::create_directory_symlink(outside.path(), app.join("logs"));
    ASSERT_TRUE(makeOwnFolder(app.path(), app.join("logs")));
    EXPECT_FALSE(std::filesystem::is_symlink(app.join("logs")));
    EXPECT_TRUE(std::filesystem::is_directory(app.join("logs")));

    // A file of its own in the place of a link: the link goes, its target stays.
    outside.write("victim", "keep");
    std::filesystem::create_symlink(outside.join("victim"), app.join("logs/launcher_update_attempt"));
    auto f = openOwnFile(app.join("logs/launcher_update_attempt"), platform::File::Mode::Truncate, 0644, app.path());
    ASSERT_TRUE(f);
    f->writeAll("3.3.0", 5);
    f->close();
    EXPECT_EQ(outside.read("victim"), "keep");
    EXPECT_EQ(app.read("logs/launcher_update_attempt"), "3.3.0");
    auto refused = openOwnFile(app.join("Utils/x"), platform::File::Mode::Truncate, 0644, app.path());
    EXPECT_FALSE(refused);
    EXPECT_NE(refused.error().find("leads out of the game folder"), std::string::npos) << refused.error();
    EXPECT_FALSE(std::filesystem::exists(outside.join("x")));
}
