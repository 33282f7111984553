/*
 * Checks, over tables of file names, the rules that decide which server folder a file is fetched
 * from, what kind it is and where it is staged and installed. Nothing is downloaded: the rules are
 * called directly, and a temporary game folder only serves as the root of the expected paths.
 * classify() is the centre: its result goes into placementOf() and downloadURL(), and the
 * one-question helpers must agree with it. The tests share no state, so a new name needs a row in
 * each table whose rule it touches.
 */
#include "core/support/config.h"
#include "core/game/game_layout.h"
#include "core/net/http.h"
#include "core/support/paths.h"
#include "core/support/text.h"
#include "test_env.h"

#include <gtest/gtest.h>

using namespace brantock;
using testsupport::TempAppDir;

// The match ignores case and treats both slashes alike. A name that no rule claims falls back to
// the archive folder, which is why readme.txt expects the same URL as patch-A.MPQ.
TEST(GameLayout, ServerFolderOfAName) {
    struct Case {
        const char* name;
        // Bound to the string that the URL function returns by reference, so the row holds no
        // copy.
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
        {"readme.txt", mpqDownloadURL()},
        // Windows opens one file for each of these and its namesake above.
        {"WOWCLIENT64.EXE", exe64DownloadURL()},
        {"extensions/foo.dll", kzrDownloadURL()},
        {"EXTENSIONS\\Foo.dll", kzrDownloadURL()},
        {"kazrune.dll", kzrDownloadURL()},
        {"D3D9.DLL", kzrDownloadURL()},
        {"wow.exe", exeDownloadURL()},
        {"readme.TXT", mpqDownloadURL()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(downloadBaseURL(c.name), c.folder) << c.name;
}

// Only the whole name counts: "Kazrune.dll.bak" and "Utils/KazruneHost.exe" are no application
// binaries, although each contains the name of one. "Utils" is part of the answer, not of the name
// asked about.
TEST(GameLayout, ApplicationBinaries) {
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
        {"kazrune.dll", "", true},
        {"KAZRUNEHOST.EXE", "Utils", true},
        {"kazrunehost.exe", "Utils", true},
        {"wowclient64.exe", "", true},
        {"xviddecoder.DLL", "", true},
        {"extensions/kzr-ui/x.lua", "", true},
        {"Kazrune.dll.bak", "", false},
        {"Utils/KazruneHost.exe", "", false},
        {"patch-A.MPQ", "", false},
        {"Wow.exe", "", false},
        {"WOW.EXE", "", false},
    };
    for (const auto& c : cases) {
        auto subdir = appBinarySubdir(c.name);
        EXPECT_EQ(subdir.value_or(""), c.subdir) << c.name;
        // value_or("") above makes "no sub-folder" and "not an application binary" look the same.
        // This check tells them apart: Kazrune.dll has a value that is empty, patch-A.MPQ has
        // none.
        EXPECT_EQ(subdir.has_value(), c.isApp) << c.name;
    }
}

TEST(GameLayout, ExtensionNames) {
    EXPECT_TRUE(isKzrExtension("Extensions\\Foo.dll"));
    EXPECT_TRUE(isKzrExtension("Extensions/x"));
    EXPECT_TRUE(isKzrExtension("extensions\\Foo.dll")); // the same folder on Windows
    // The folder name must be followed by a slash and stand at the very start, so neither the bare
    // folder nor "MyExtensions/x" counts.
    EXPECT_FALSE(isKzrExtension("Extensions"));
    EXPECT_FALSE(isKzrExtension("MyExtensions/x"));
}

// Each spelling of a file must get the same four answers, or one file could be treated in two
// ways. The answers are independent of each other: "Kazrune" is a legacy entry only, while
// "Kazrune.dll" is staged and removed by the clean-up but is no legacy entry.
TEST(GameLayout, NamesOfOneFileAreOneKind) {
    struct Case {
        const char* name;
        bool gameExecutable, legacy, removedByCleanup, staged;
    } cases[] = {
        {"Wow.exe", true, true, false, true},
        {"WOW.EXE", true, true, false, true},
        {"wow.exe", true, true, false, true},
        {"wOw.ExE", true, true, false, true},
        {"Wow.exe.bak", false, false, false, false},
        {"Data/Wow.exe", false, false, false, true},
        {"Kazrune", false, true, false, false},
        {"KAZRUNE", false, true, false, false},
        {"Kazrune.dll", false, false, true, true},
        {"KAZRUNE.DLL", false, false, true, true},
        {"kazrunehost.exe", false, false, true, true},
        {"KZR-Assets", false, false, true, true},
        {"Extensions/kzr-ui/ui.lua", false, false, true, true},
        {"extensions\\KZR-UI\\ui.lua", false, false, true, true},
        {"Extensions/kzr-ui", false, false, false, true}, // a file, not the folder's contents
        {"Extensions/other/ui.lua", false, false, false, true},
        {"d3d9.dll", false, false, false, true}, // a 32-bit one is removed by its contents, not its name
        {"patch-a.MPQ", false, false, false, true},
        {"readme.txt", false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isGameExecutableName(c.name), c.gameExecutable) << c.name;
        EXPECT_EQ(legacyEntry(c.name), c.legacy) << c.name;
        EXPECT_EQ(removedBySourceClientCleanup(c.name), c.removedByCleanup) << c.name;
        EXPECT_EQ(isStagedKind(c.name), c.staged) << c.name;
    }
}

// The flag of gameExecutable() selects WowClient64.exe. That name is still classified as an
// application binary, not as FileKind::GameExecutable, so the two notions must not be swapped.
TEST(GameLayout, LegacyEntriesAndGameExecutable) {
    EXPECT_TRUE(legacyEntry("Wow.exe"));
    EXPECT_TRUE(legacyEntry("Kazrune"));
    EXPECT_FALSE(legacyEntry("Kazrune.dll"));
    EXPECT_EQ(gameExecutable(true), "WowClient64.exe");
    EXPECT_EQ(gameExecutable(false), "Wow.exe");
}

// A name that climbs out of the game folder gets neither path. "Extensions/../../x" goes down one
// level and up two, which ends above the root, so a harmless first folder does not help it.
TEST(GameLayout, InstalledAndStagingPaths) {
    TempAppDir app;
    struct Case {
        const char* name;
        const char* installed; // relative to the game folder; empty: refused
    } cases[] = {
        {"patch-A.MPQ", "Data/patch-A.MPQ"},
        {"Wow.exe", "Wow.exe"},
        {"WowClient64.exe", "WowClient64.exe"},
        {"KazruneHost.exe", "Utils/KazruneHost.exe"},
        {"Kazrune.dll", "Kazrune.dll"},
        {"Extensions\\kzr-ui\\ui.lua", "Extensions/kzr-ui/ui.lua"},
        {"readme.txt", "readme.txt"},
        {"../escape.mpq", ""},
        {"Extensions/../../x", ""},
    };
    for (const auto& c : cases) {
        auto installed = installedPath(c.name, app.path());
        auto staged = stagingPath(app.folder(), c.name);
        // An empty string in the table marks a refused name. The loop must move on here, because
        // the checks below dereference both results.
        if (!*c.installed) {
            EXPECT_FALSE(installed) << c.name;
            EXPECT_FALSE(staged) << c.name;
            continue;
        }
        ASSERT_TRUE(installed) << c.name;
        EXPECT_EQ(*installed, app.join(c.installed)) << c.name;
        ASSERT_TRUE(staged) << c.name;
        // Staging keeps the register's own name and ignores the install folder: KazruneHost.exe
        // waits directly in temp_patches, though it is installed in Utils.
        EXPECT_EQ(*staged, joinPath(app.join("temp_patches"), slashes(c.name))) << c.name;
    }
    EXPECT_EQ(appBinaryPath("KazruneHost.exe", app.path()), app.join("Utils/KazruneHost.exe"));
    EXPECT_EQ(appBinaryPath("patch-A.MPQ", app.path()),
              app.join("patch-A.MPQ")); // an application-folder name, whatever its kind
    // Refusal is an empty string here, where installedPath() returns no value.
    EXPECT_EQ(appBinaryPath("../evil.dll", app.path()), "");
    // A staged kind does not mean that the file will be staged: tool.exe passes by its ending, yet
    // placementOf() writes it straight into place even while the game runs.
    EXPECT_TRUE(isStagedKind("a.MPQ"));
    EXPECT_TRUE(isStagedKind("tool.EXE"));
    EXPECT_TRUE(isStagedKind("Extensions/x.lua"));
    EXPECT_FALSE(isStagedKind("readme.txt"));
}

// Kind, server folder and sub-folder are decided separately. "Extensions/a.mpq" is an archive by
// its ending, but its folder sends it to the Kzr server folder and gives it an empty sub-folder.
TEST(GameLayout, ClassifyGivesKindFolderAndSubfolder) {
    struct Case {
        const char* name;
        FileKind kind;
        ServerFolder folder;
        const char* subdir; // nullptr: no application sub-folder
    } cases[] = {
        {"patch-A.MPQ", FileKind::MpqArchive, ServerFolder::Mpq, nullptr},
        {"patch-a.mpq", FileKind::MpqArchive, ServerFolder::Mpq, nullptr},
        {"Extensions/a.mpq", FileKind::MpqArchive, ServerFolder::Kzr, ""}, // an archive first, installed by its folder
        {"WowClient64.exe", FileKind::AppBinary, ServerFolder::Exe64, ""},
        {"WOWCLIENT64.EXE", FileKind::AppBinary, ServerFolder::Exe64, ""},
        {"xviddecoder.DLL", FileKind::AppBinary, ServerFolder::Exe64, ""},
        {"KazruneHost.exe", FileKind::AppBinary, ServerFolder::Kzr, "Utils"},
        {"kazrunehost.EXE", FileKind::AppBinary, ServerFolder::Kzr, "Utils"},
        {"Kazrune.dll", FileKind::AppBinary, ServerFolder::Kzr, ""},
        {"EXTENSIONS\\Foo.dll", FileKind::AppBinary, ServerFolder::Kzr, ""},
        {"Extensions/tool.exe", FileKind::AppBinary, ServerFolder::Kzr, ""},
        {"Wow.exe", FileKind::GameExecutable, ServerFolder::Exe, nullptr},
        {"WOW.EXE", FileKind::GameExecutable, ServerFolder::Exe, nullptr},
        {"tool.EXE", FileKind::Program, ServerFolder::Exe, nullptr},
        {"readme.txt", FileKind::Other, ServerFolder::Mpq, nullptr},
        {"Kazrune.dll.bak", FileKind::Other, ServerFolder::Mpq, nullptr},
    };
    for (const auto& c : cases) {
        FileClass file = classify(c.name);
        EXPECT_EQ(file.kind, c.kind) << c.name;
        EXPECT_EQ(file.folder, c.folder) << c.name;
        EXPECT_EQ(file.appSubdir.has_value(), c.subdir != nullptr) << c.name;
        // Both sides must be present before they are compared; a mismatch has already been
        // reported by the line above.
        if (c.subdir && file.appSubdir) {
            EXPECT_EQ(*file.appSubdir, c.subdir) << c.name;
        }
        // The thin tests agree with the one classification.
        EXPECT_EQ(isMpqArchive(c.name), c.kind == FileKind::MpqArchive) << c.name;
        // Follows the sub-folder, not the kind: for "Extensions/a.mpq" isAppBinary() is true
        // although the kind is MpqArchive.
        EXPECT_EQ(isAppBinary(c.name), c.subdir != nullptr) << c.name;
        EXPECT_EQ(isStagedKind(c.name), c.kind != FileKind::Other) << c.name;
        // The form that takes a finished classification must give the same URL as the one that
        // gets only the name.
        EXPECT_EQ(downloadURL(c.name, file), downloadURL(c.name)) << c.name;
    }
}

// Archives are staged whether or not the game runs. KazruneHost.exe goes straight to Utils when
// the game is closed and to temp_patches when it runs. The installed path is the same in both
// cases, since it is where the file ends up.
TEST(GameLayout, PlacementDependsOnKindAndRunningGame) {
    TempAppDir app;
    struct Case {
        const char* name;
        bool running;
        const char* path; // relative to the game folder; empty: refused
        // forGame is true only where the running game is the reason for staging, so it stays false
        // for archives. asked tells whether placementOf() called the function that looks for the
        // game.
        bool staged, forGame, asked;
        const std::string& (*folder)(); // the server folder of the URL
        const char* installed;
    } cases[] = {
        {"patch-A.MPQ", false, "temp_patches/patch-A.MPQ", true, false, false, mpqDownloadURL, "Data/patch-A.MPQ"},
        {"patch-A.MPQ", true, "temp_patches/patch-A.MPQ", true, false, false, mpqDownloadURL, "Data/patch-A.MPQ"},
        {"KazruneHost.exe", false, "Utils/KazruneHost.exe", false, false, true, kzrDownloadURL,
         "Utils/KazruneHost.exe"},
        {"KazruneHost.exe", true, "temp_patches/KazruneHost.exe", true, true, true, kzrDownloadURL,
         "Utils/KazruneHost.exe"},
        {"WowClient64.exe", true, "temp_patches/WowClient64.exe", true, true, true, exe64DownloadURL,
         "WowClient64.exe"},
        {"Wow.exe", false, "Wow.exe", false, false, true, exeDownloadURL, "Wow.exe"},
        {"WOW.EXE", true, "temp_patches/WOW.EXE", true, true, true, exeDownloadURL, "WOW.EXE"},
        {"tool.exe", true, "tool.exe", false, false, false, exeDownloadURL, "tool.exe"},
        {"readme.txt", true, "readme.txt", false, false, false, mpqDownloadURL, "readme.txt"},
        {"../escape.mpq", false, "", false, false, false, mpqDownloadURL, ""},
    };
    for (const auto& c : cases) {
        bool asked = false;
        // The game's state is passed as a function so that it is looked up only when the answer
        // matters. A lookup for patch-A.MPQ fails the row even if the path is right.
        FilePlacement p = placementOf(app.folder(), c.name, classify(c.name), [&] {
            asked = true;
            return c.running;
        });
        std::string where = std::string(c.name) + (c.running ? " (game running)" : "");
        EXPECT_EQ(p.path, *c.path ? app.join(c.path) : std::string()) << where;
        EXPECT_EQ(p.staged, c.staged) << where;
        EXPECT_EQ(p.stagedForGame, c.forGame) << where;
        EXPECT_EQ(asked, c.asked) << where;
        // The URL is filled in even for the refused "../escape.mpq", so an empty path, not an
        // empty URL, is the sign of refusal.
        EXPECT_EQ(p.url, c.folder() + http::escapePath(slashes(c.name))) << where;
        // The register's spelling is kept: WOW.EXE is installed as WOW.EXE, not renamed to
        // Wow.exe.
        EXPECT_EQ(p.installed.value_or(""), *c.installed ? app.join(c.installed) : std::string()) << where;
    }
}
