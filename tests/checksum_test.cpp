/*
 * Checks how a file on disk is hashed and compared with what a patch register expects of it. The
 * tests write small files into a temporary game folder, build a register client straight from JSON
 * text, and ask the checksum functions for a digest, a verdict or a list of outdated bundle
 * members. Expected digests are fixed texts or are computed in memory from the same bytes. Where a
 * verdict should also leave a trace, a log capture has to be alive before the call under test.
 */
#include "core/files/checksum.h"
#include "core/support/digest.h"
#include "core/register/patch_register.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace brantock;
using testsupport::LogCapture;
using testsupport::md5Hex;
using testsupport::TempAppDir;

namespace {

// The document is moved into the client, so the parse result is spent afterwards. The caller keeps
// the returned pointer for as long as it uses a reference to the client.
std::unique_ptr<PatchRegisterClient> registerWith(const GameFolder& folder, const std::string& json) {
    auto parsed = parseRegister(json);
    EXPECT_TRUE(parsed) << parsed.error();
    auto pr = std::make_unique<PatchRegisterClient>(folder);
    pr->install(std::move(parsed->document));
    return pr;
}

// The digest, or the error in its place, so that a failure shows in a comparison.
std::string digestOr(const Result<std::string>& got) {
    return got ? *got : "error: " + got.error();
}

} // namespace

TEST(Checksum, FileDigests) {
    TempAppDir app;
    struct Case {
        std::string content;
        const char* md5;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file. An empty file still has a digest; it is not an
        // error.
        app.write("f", c.content);
        EXPECT_EQ(digestOr(fileMD5(app.join("f"))), c.md5);
    }
    // Larger than one read piece, and not a multiple of it.
    std::string big = testsupport::randomBytes((3 << 20) + 17);
    // 3145728 + 17 = 3145745 bytes, so the last read is a short one and its bytes must be counted
    // too.
    app.write("big", big);
    EXPECT_EQ(digestOr(fileMD5(app.join("big"))), md5Hex(big));

    auto missing = fileMD5(app.join("missing"));
    EXPECT_FALSE(missing);
    EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

TEST(Checksum, ExpectedChecksumsAndComparison) {
    TempAppDir app;
    app.write("Kazrune.dll", "abc");
    app.write("d3d9.dll", "abc");
    app.write("Utils/KazruneHost.exe", "host");
    app.write("patch-A.MPQ", "abc");
    // One bundle with four kinds of checksum text: upper case, padded with spaces, empty, and one
    // on an MPQ member. KazruneHost.exe is listed without the Utils folder it is stored in.
    auto owned = registerWith(app.folder(), R"({"patches": {
        "Kazrune": {"version": 1, "files": [
            {"name": "Kazrune.dll", "checksum": "900150983CD24FB0D6963F7D28E17F72"},
            {"name": "d3d9.dll", "checksum": " 900150983cd24fb0d6963f7d28e17f72 "},
            {"name": "KazruneHost.exe", "checksum": ""},
            {"name": "patch-A.MPQ", "checksum": "00000000000000000000000000000000"}]}}})");
    const PatchRegisterClient& pr = *owned;

    // The checksum comes back in lower case though the register has it in upper case. The name
    // gets no such leniency: "kazrune.dll" below finds nothing.
    EXPECT_EQ(pr.memberChecksum("Kazrune.dll"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(pr.memberChecksum("patch-A.MPQ"), ""); // plain patches are never verified
    EXPECT_EQ(pr.memberChecksum("kazrune.dll"), "");

    LogCapture log;
    EXPECT_TRUE(checksumMatches(pr, "Kazrune.dll", app.join("Kazrune.dll"))); // upper-case register text
    EXPECT_FALSE(checksumMatches(pr, "d3d9.dll", app.join("d3d9.dll")));      // spaces are not trimmed
    // The two spaces after "expected" are the message's own and the checksum's leading one; its
    // trailing space stands before the comma.
    EXPECT_TRUE(log.hasLine("WARNING", "Checksum mismatch for d3d9.dll: expected  900150983cd24fb0d6963f7d28e17f72 "
                                       ", got 900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_TRUE(checksumMatches(pr, "KazruneHost.exe", app.join("nothing"))); // empty checksum
    EXPECT_TRUE(checksumMatches(pr, "patch-A.MPQ", app.join("missing.mpq"))); // no checksum, even missing
    // The mismatch above has already logged a line, so silence is measured against this count.
    size_t before = log.lines().size();
    EXPECT_FALSE(checksumMatches(pr, "Kazrune.dll", app.join("missing.dll"))); // unreadable: false, silent
    EXPECT_EQ(log.lines().size(), before);
}

TEST(Checksum, StaleBundleMembers) {
    TempAppDir app;
    std::string good = "good build", bad = "other build";
    nlohmann::json files = nlohmann::json::array();
    for (const char* member : {"Kazrune.dll", "KazruneHost.exe", "Extensions/kzr-ui/a.lua"})
        files.push_back({{"name", member}, {"checksum", md5Hex(good)}});
    auto owned = registerWith(
        app.folder(),
        nlohmann::json{{"patches", {{"Kazrune", {{"version", 1}, {"files", files}}}, {"plain.mpq", {{"version", 1}}}}}}
            .dump());
    const PatchRegisterClient& pr = *owned;

    // A member is stale only when its file is there with other content; a missing one is not
    // reported.
    EXPECT_TRUE(staleBundleMembers(pr, "Kazrune").empty()); // all missing: none stale
    EXPECT_TRUE(staleBundleMembers(pr, "plain.mpq").empty());
    EXPECT_TRUE(staleBundleMembers(pr, "nothing").empty());

    app.write("Kazrune.dll", good);
    app.write("Utils/KazruneHost.exe", bad);
    app.write("Extensions/kzr-ui/a.lua", bad);
    LogCapture log;
    // The result holds register names in register order, not disk paths: the file at
    // Utils/KazruneHost.exe is reported as KazruneHost.exe.
    EXPECT_EQ(staleBundleMembers(pr, "Kazrune"),
              (std::vector<std::string>{"KazruneHost.exe", "Extensions/kzr-ui/a.lua"}));
    EXPECT_EQ(log.count("Checksum mismatch for "), 2);
}

TEST(Checksum, TheCacheHashesAFileAgainOnlyWhenItChanged) {
    TempAppDir app;
    app.write("a.dll", "first");
    std::string path = app.join("a.dll");
    HashCache cache;
    EXPECT_EQ(digestOr(cache.md5(path)), md5Hex("first"));
    // Same size and the same modification time: taken as unchanged, not read again.
    auto stamp = std::filesystem::last_write_time(path);
    // "first" and "other" are both five bytes, so once the time is put back nothing but the
    // content differs.
    app.write("a.dll", "other");
    std::filesystem::last_write_time(path, stamp);
    EXPECT_EQ(digestOr(cache.md5(path)), md5Hex("first"));
    // Another time or another size: hashed again.
    std::filesystem::last_write_time(path, stamp + std::chrono::seconds(1));
    EXPECT_EQ(digestOr(cache.md5(path)), md5Hex("other"));
    // The size goes from 5 to 14 bytes, which is enough even if the new modification time equalled
    // the cached one.
    app.write("a.dll", "longer content");
    EXPECT_EQ(digestOr(cache.md5(path)), md5Hex("longer content"));
    std::filesystem::remove(path);
    // A digest still held in the cache must not stand in for a file that is gone.
    EXPECT_FALSE(cache.md5(path));
}

TEST(Checksum, Sha256WhereTheRegisterGivesOne) {
    TempAppDir app;
    app.write("patch-A.MPQ", "abc");
    app.write("Kazrune.dll", "abc");
    const std::string abcSha = sha256Hex("abc");
    auto owned = registerWith(
        app.folder(),
        nlohmann::json{{"patches",
                        {{"patch-A.MPQ", {{"version", 1}, {"sha256", abcSha}}},
                         {"patch-B.MPQ", {{"version", 1}, {"sha256", sha256Hex("other")}}},
                         {"patch-C.MPQ", {{"version", 1}, {"sha256", "abc"}}},
                         {"Kazrune",
                          {{"version", 1},
                           {"files",
                            {{{"name", "Kazrune.dll"}, {"checksum", md5Hex("abc")}, {"sha256", sha256Hex("other")}},
                             {{"name", "d3d9.dll"}, {"checksum", md5Hex("abc")}, {"sha256", abcSha}}}}}}}}}
            .dump());
    const PatchRegisterClient& pr = *owned;
    struct Case {
        const char* name;
        bool matches;
        const char* logged;
    } cases[] = {
        {"patch-A.MPQ", true, nullptr},
        {"patch-B.MPQ", false, "Checksum mismatch for patch-B.MPQ: expected "},
        {"patch-C.MPQ", false, "Cannot verify patch-C.MPQ: its SHA-256 \"abc\" is not 64 hexadecimal digits"},
        // The member's MD5 matches, its SHA-256 does not: one failing check is enough.
        {"Kazrune.dll", false, "Checksum mismatch for Kazrune.dll: expected "},
        {"d3d9.dll", true, nullptr},
    };
    HashCache cache;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This holds for patch-C.MPQ too: a malformed SHA-256 counts as a checksum, so the file is
        // refused rather than passed as unverifiable.
        EXPECT_TRUE(hasChecksum(pr, c.name));
        LogCapture log;
        // Every case reads the same file, which contains "abc"; the name only selects the expected
        // digests. So patch-B.MPQ fails on its SHA-256, not because no such file was written.
        EXPECT_EQ(checksumMatches(pr, c.name, app.join("Kazrune.dll"), &cache), c.matches);
        if (c.logged) {
            EXPECT_TRUE(log.has(c.logged));
        }
    }
    EXPECT_FALSE(hasChecksum(pr, "patch-D.MPQ"));
    // The flag asks for the SHA-256; without it that field stays empty.
    EXPECT_EQ(fileDigests(app.join("patch-A.MPQ"), true)->sha256, abcSha);
    EXPECT_EQ(fileDigests(app.join("patch-A.MPQ"), false)->sha256, "");
}
