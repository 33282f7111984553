/*
 * Checks the bitness test for PE images and the removal of an installed extension, both run
 * against real files in temporary folders. The removal cases depend on the bitness check: a
 * d3d9.dll is deleted only when is32BitPE accepts it, so the header tests come first and feed it
 * damaged images. Each removal case builds a folder, calls removeKazrune, then compares three
 * results that must agree: the returned lists, the captured log and what is left on disk. Several
 * cases call it again on the same folder, because a repeated run must find nothing new or retry
 * what failed.
 */
#include "core/launcher/legacy_removal.h"
#include "game_files.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace brantock;
using testsupport::LockedFile;
using testsupport::LogCapture;
using testsupport::machineAMD64;
using testsupport::machineI386;
using testsupport::peImage;
using testsupport::putLittle;
using testsupport::TempAppDir;

namespace fs = std::filesystem;

namespace {

// Each call reuses the name image.dll, so a shorter image must fully replace a longer one from an
// earlier call; the truncation loop relies on that.
bool pe32(const TempAppDir& app, const std::string& bytes) {
    app.write("image.dll", bytes);
    return is32BitPE(app.join("image.dll"));
}

} // namespace

TEST(PEBitness, MachineFieldDecides) {
    TempAppDir app;
    EXPECT_TRUE(pe32(app, peImage(machineI386)));
    EXPECT_TRUE(pe32(app, peImage(machineI386, 0x40))); // headers packed as tightly as they go
    // Moves the headers past 64 KiB, so an offset cut to 16 bits would miss them, and appends data
    // that must not affect the answer.
    EXPECT_TRUE(pe32(app, peImage(machineI386, 0x10000) + std::string(4096, 'x')));
    EXPECT_FALSE(pe32(app, peImage(machineAMD64)));
    // ARM is a 32-bit machine too, yet the answer is false: only the i386 value counts as 32-bit
    // here.
    EXPECT_FALSE(pe32(app, peImage(0x01C4))); // ARM
    EXPECT_FALSE(pe32(app, peImage(0)));
}

TEST(PEBitness, TruncatedImagesAreNotImages) {
    TempAppDir app;
    const uint32_t lfanew = 0x80;
    const std::string image = peImage(machineI386, lfanew);
    // The cuts fall at each boundary of the parse: inside the "MZ" mark, inside the four-byte
    // offset at 0x3C, right after the 64-byte MS-DOS header, and inside the signature, the machine
    // field and the rest of the COFF header. At lfanew + 6 the machine field is already complete,
    // but the image must still be refused.
    const size_t cuts[] = {0,      1,          2,          0x3C,       0x3E,       0x3F,       0x40,
                           lfanew, lfanew + 2, lfanew + 4, lfanew + 5, lfanew + 6, lfanew + 23};
    for (size_t cut : cuts)
        EXPECT_FALSE(pe32(app, image.substr(0, cut))) << "cut at " << cut;
    // The signature takes 4 bytes and the COFF header 20, so 0x80 + 24 = 152 bytes are enough; no
    // optional header or section is required.
    EXPECT_TRUE(pe32(app, image.substr(0, lfanew + 24))); // exactly the headers
}

TEST(PEBitness, BrokenHeadersAreNotImages) {
    TempAppDir app;
    const std::string image = peImage(machineI386);

    std::string noMZ = image;
    noMZ[0] = 'X';
    EXPECT_FALSE(pe32(app, noMZ));

    std::string badSignature = image;
    // Changes the last of the four signature bytes "PE\0\0", so comparing only the two letters
    // would wrongly accept it. The index relies on peImage placing the headers at 0x80 by default.
    badSignature[0x80 + 3] = 1;
    EXPECT_FALSE(pe32(app, badSignature));

    // The large offsets catch bounds checks that overflow: in 32 bits, 0xFFFFFFF0 + 24 wraps to 8,
    // which would seem to lie inside the file.
    for (uint32_t lfanew : {0x1000u, 0x7FFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
        std::string pastEnd = image;
        putLittle(pastEnd, 0x3C, lfanew, 4);
        EXPECT_FALSE(pe32(app, pastEnd)) << "e_lfanew " << lfanew;
    }

    // e_lfanew pointing at the MS-DOS header itself finds "MZ", not "PE".
    std::string selfPointing = image;
    putLittle(selfPointing, 0x3C, 0, 4);
    EXPECT_FALSE(pe32(app, selfPointing));

    // A bare COFF header for i386 without the MS-DOS header is an object file, not an image.
    EXPECT_FALSE(pe32(app, image.substr(0x80)));
}

TEST(PEBitness, RandomBytesMissingFilesAndFolders) {
    TempAppDir app;
    // Lengths run from 53 bytes, shorter than an MS-DOS header, to 2384. Forcing "MZ" for the
    // second check gets the same bytes past the first test, so the random offset at 0x3C is used
    // where the file is long enough.
    for (unsigned seed = 1; seed <= 64; ++seed) {
        std::string bytes = testsupport::randomBytes(16 + seed * 37, seed);
        EXPECT_FALSE(pe32(app, bytes)) << "seed " << seed;
        bytes[0] = 'M';
        bytes[1] = 'Z';
        EXPECT_FALSE(pe32(app, bytes)) << "seed " << seed;
    }
    EXPECT_FALSE(is32BitPE(app.join("missing.dll")));
    fs::create_directory(app.join("folder.dll"));
    EXPECT_FALSE(is32BitPE(app.join("folder.dll")));
    EXPECT_FALSE(is32BitPE(""));
}

namespace {

// Every path of the extension that a removal run deletes, and things it must leave.
void writeExtension(const TempAppDir& app) {
    app.write("d3d9.dll", peImage(machineI386));
    app.write("Kazrune.dll", "dll");
    app.write("Utils/KazruneHost.exe", "host");
    // Left empty on purpose: this folder is deleted without its contents, so a file inside would
    // turn the removal into a failure.
    fs::create_directory(app.join("kzr-assets"));
    // The upper-case prefix must match as well, and the nested file shows that extension folders
    // go with all their contents.
    app.write("Extensions/KZR-Big/a.dll", "a");
    app.write("Extensions/KZR-Big/sub/b.txt", "b");
    fs::create_directories(app.join("Extensions/kzr-small"));
    app.write("Extensions/kzr-file.dll", "a file with the prefix");
    // Only direct children of Extensions are candidates, so a matching name one level deeper
    // stays. The next entry has the prefix in the middle of its name, which is no match either.
    app.write("Extensions/other/kzr-inner/c.txt", "c");
    app.write("Extensions/akzr-x/d.txt", "d");
    app.write("Utils/keep.exe", "keep");
}

} // namespace

TEST(KazruneRemoval, NothingPresentNothingLogged) {
    TempAppDir app;
    app.write("Wow.exe", "game");
    fs::create_directories(app.join("Extensions/other"));
    LogCapture log;
    RemovalResult r = removeKazrune(app.path());
    EXPECT_TRUE(r.removed.empty());
    EXPECT_TRUE(r.failed.empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST(KazruneRemoval, RemovesEverythingInOrderOnce) {
    TempAppDir app;
    writeExtension(app);
    LogCapture log;
    RemovalResult r = removeKazrune(app.path());

    const std::vector<std::string> expected = {
        app.join("d3d9.dll"),   app.join("Kazrune.dll"),        app.join("Utils/KazruneHost.exe"),
        app.join("kzr-assets"), app.join("Extensions/KZR-Big"), app.join("Extensions/kzr-small"),
    };
    // Compares order as well as content: the fixed paths first, then the matching extension
    // folders.
    EXPECT_EQ(r.removed, expected);
    EXPECT_TRUE(r.failed.empty());
    std::vector<std::string> lines;
    // Drops the first eight characters of each line, which vary between runs, so the rest can be
    // compared exactly.
    for (const auto& line : log.lines())
        lines.push_back(line.substr(8));
    std::vector<std::string> expectedLines;
    for (const auto& path : expected)
        expectedLines.push_back(" - INFO - Kazrune removal: deleted " + path);
    EXPECT_EQ(lines, expectedLines);

    // symlink_status looks at the entry itself, so even a dangling link left behind would count as
    // still existing.
    for (const auto& path : expected)
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    for (const char* kept :
         {"Extensions/kzr-file.dll", "Extensions/other/kzr-inner/c.txt", "Extensions/akzr-x/d.txt", "Utils/keep.exe"})
        EXPECT_TRUE(app.exists(kept)) << kept;

    LogCapture second;
    RemovalResult again = removeKazrune(app.path());
    EXPECT_TRUE(again.removed.empty());
    EXPECT_TRUE(again.failed.empty());
    EXPECT_TRUE(second.lines().empty());
}

// A d3d9.dll that is not a 32-bit image is left alone silently: neither removed, failed nor
// logged. The truncated case keeps 0x82 bytes, ending halfway through the signature.
TEST(KazruneRemoval, OnlyA32BitD3d9IsTheExtensions) {
    struct Case {
        const char* what;
        std::string bytes;
        bool removed;
    } cases[] = {
        {"32-bit image", peImage(machineI386), true},
        {"64-bit image", peImage(machineAMD64), false},
        {"not an image", "just some text", false},
        {"truncated 32-bit image", peImage(machineI386).substr(0, 0x82), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        TempAppDir app;
        app.write("d3d9.dll", c.bytes);
        LogCapture log;
        RemovalResult r = removeKazrune(app.path());
        EXPECT_EQ(app.exists("d3d9.dll"), !c.removed) << c.what;
        EXPECT_EQ(r.removed.size(), c.removed ? 1u : 0u) << c.what;
        EXPECT_TRUE(r.failed.empty()) << c.what;
        EXPECT_EQ(log.lines().size(), c.removed ? 1u : 0u) << c.what;
    }
}

TEST(KazruneRemoval, LinksAreRemovedNotFollowed) {
    TempAppDir outside;
    outside.write("target.dll", "someone else's file");
    outside.write("tree/kept.txt", "someone else's folder");
    TempAppDir app;
    fs::create_symlink(outside.join("target.dll"), app.join("Kazrune.dll"));
    // A check that follows links would report this entry as absent and skip it; the link itself
    // has to be seen and deleted.
    fs::create_symlink(app.join("nowhere"), app.join("kzr-assets")); // dangling
    fs::create_directories(app.join("Extensions"));
    fs::create_directory_symlink(outside.join("tree"), app.join("Extensions/kzr-link"));

    RemovalResult r = removeKazrune(app.path());
    EXPECT_EQ(r.removed, (std::vector<std::string>{app.join("Kazrune.dll"), app.join("kzr-assets")}));
    EXPECT_TRUE(r.failed.empty());
    EXPECT_EQ(outside.read("target.dll"), "someone else's file");
    EXPECT_EQ(outside.read("tree/kept.txt"), "someone else's folder");
    // A link is no folder entry: it is not an extension folder to remove.
    EXPECT_TRUE(fs::is_symlink(app.join("Extensions/kzr-link")));
}

// Contrasts the two ways of deleting: kzr-assets goes only when empty, while Extensions/kzr-ui
// goes together with its file.
TEST(KazruneRemoval, FolderWithContentFailsInSingleModeOnEveryRun) {
    TempAppDir app;
    app.write("kzr-assets/texture.blp", "t");
    app.write("Kazrune.dll", "dll");
    app.write("Extensions/kzr-ui/ui.lua", "u");
    const std::string assets = app.join("kzr-assets");
    const std::string warning = "Kazrune removal: " + assets + ": Directory not empty";

    for (int run = 1; run <= 2; ++run) {
        LogCapture log;
        RemovalResult r = removeKazrune(app.path());
        EXPECT_EQ(r.failed, std::vector<std::string>{assets}) << "run " << run;
        EXPECT_TRUE(log.hasLine("WARNING", warning)) << "run " << run;
        if (run == 1) // the run goes on past the failure
            EXPECT_EQ(r.removed, (std::vector<std::string>{app.join("Kazrune.dll"), app.join("Extensions/kzr-ui")}));
        else
            EXPECT_TRUE(r.removed.empty());
    }
    // Once the folder is empty, the same call succeeds, so an earlier failure leaves no lasting
    // state.
    fs::remove(app.join("kzr-assets/texture.blp"));
    RemovalResult r = removeKazrune(app.path());
    EXPECT_EQ(r.removed, std::vector<std::string>{assets});
    EXPECT_TRUE(r.failed.empty());
}

TEST(KazruneRemoval, LockedFileIsReportedAndRetriedNextRun) {
    TempAppDir app;
    app.write("Utils/KazruneHost.exe", "host");
    app.write("Kazrune.dll", "dll");
    const std::string host = app.join("Utils/KazruneHost.exe");
    LockedFile lock(host);
    // GTEST_SKIP returns from the test, so nothing below runs without a working lock.
    if (!lock.locked())
        GTEST_SKIP() << "this system offers no way to make a file undeletable";

    LogCapture log;
    RemovalResult r = removeKazrune(app.path());
    EXPECT_EQ(r.removed, std::vector<std::string>{app.join("Kazrune.dll")});
    EXPECT_EQ(r.failed, std::vector<std::string>{host});
    EXPECT_TRUE(log.hasLine("WARNING", "Kazrune removal: " + host + ": " + lock.deletionError()));

    // Still locked, so the second run reports the host again; Kazrune.dll is already gone and
    // causes no failure.
    EXPECT_EQ(removeKazrune(app.path()).failed, std::vector<std::string>{host});
    lock.unlock();
    r = removeKazrune(app.path());
    EXPECT_EQ(r.removed, std::vector<std::string>{host});
    EXPECT_TRUE(r.failed.empty());
    EXPECT_FALSE(app.exists("Utils/KazruneHost.exe"));
}

// "Utils" or "Extensions" linked to another folder: nothing behind the link is deleted.
TEST(KazruneRemoval, NothingIsDeletedBehindAFolderLinkThatLeadsOut) {
    TempAppDir outside;
    outside.write("KazruneHost.exe", "someone else's host");
    outside.write("kzr-ui/a.lua", "someone else's extension");
    TempAppDir app;
    // Both links lead to the same folder, whose root holds a matching host file and a matching
    // extension folder. Both would therefore be reachable through the usual paths, and only
    // noticing the linked parent keeps them.
    fs::create_directory_symlink(outside.path(), app.join("Utils"));
    fs::create_directory_symlink(outside.path(), app.join("Extensions"));
    app.write("Kazrune.dll", "ours");
    RemovalResult r = removeKazrune(app.path());
    EXPECT_EQ(r.removed, std::vector<std::string>{app.join("Kazrune.dll")});
    EXPECT_EQ(outside.read("KazruneHost.exe"), "someone else's host");
    EXPECT_EQ(outside.read("kzr-ui/a.lua"), "someone else's extension");
}
