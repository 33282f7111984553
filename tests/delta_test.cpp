// Deltas end to end: the operator's builder makes them from its history folder, the
// launcher applies them to the installed file, and every way a delta can fail ends in
// the whole file, never in wrong bytes in the game folder.

#include "core/files/delta.h"
#include "core/support/digest.h"
#include "core/download/downloader.h"
#include "core/files/installed_files.h"
#include "core/register/patch_register.h"
#include "delta_maker.h"
#include "download_support.h"
#include "register_builder.h"
#include "stand_in_game.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace brantock;
using namespace testsupport;

namespace {

// 5242880 bytes. The sizes in the expected messages below derive from it: 5242884 is this plus the
// four bytes of "tail", and 5292880 is this plus the 50000 bytes that v2 has inserted.
constexpr size_t fileBytes = 5u << 20; // above the size whose SHA-256 is remembered

// `base` with `count` bytes rewritten at `at` and `inserted` put in at `insertAt`.
std::string edited(std::string base, size_t at, size_t count, unsigned seed, size_t insertAt = 0, size_t inserted = 0) {
    // As many bytes go in as come out, so the rewrite keeps the length and only the insertion can
    // change it.
    base.replace(at, count, randomBytes(count, seed));
    // insertAt counts in the string that has already been rewritten. The second seed keeps the
    // inserted bytes from repeating the rewritten ones, which a delta could otherwise copy.
    if (inserted)
        base.insert(insertAt, randomBytes(inserted, seed + 100));
    return base;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A patch server's folder, published with the builder and a history folder, and served
// by the test server as it stands.
class PublishedServer {
public:
    PublishedServer() {}

    // Calls on one object build on each other: the served file is overwritten while the history
    // folder stays, so the second call is the first that can make a delta. The register and the
    // deltas are served again before it returns.
    registerbuilder::Outcome publish(const std::string& content, int depth = 3) {
        dir.write("srv/MPQ/patch-A.MPQ", content);
        registerbuilder::Options options;
        options.serverDir = dir.join("srv");
        options.historyDir = dir.join("history");
        options.deltaDepth = depth;
        auto out = registerbuilder::buildRegister(options);
        // An EXPECT, because an ASSERT would need a function that returns nothing. The first
        // problem is printed only if there is one; front() of an empty list is undefined.
        EXPECT_TRUE(out.written) << (out.problems.empty() ? "" : out.problems.front());
        serve();
        return out;
    }
    void serve() const {
        // Files of an earlier publication must not linger, since a delta that is gone from the
        // folder has to answer 404. Tests that serve once per case also rely on the request count
        // starting again here.
        server().clear();
        fs::path root = dir.join("srv");
        for (auto& f : fs::recursive_directory_iterator(root))
            if (f.is_regular_file())
                server().file("/" + f.path().lexically_relative(root).generic_string(), readFile(f.path()));
    }
    // Parsed afresh at each call, so a test may edit the returned copy without changing the folder
    // or what the server hands out.
    nlohmann::json document() const { return nlohmann::json::parse(dir.read("srv/patch_register.json")); }
    std::vector<std::string> deltaFiles() const {
        std::vector<std::string> out;
        fs::path root = dir.join("srv");
        std::error_code ec;
        // The error_code forms turn a missing DELTA folder into an empty list, which is the
        // expected answer after a rewrite that got no delta.
        for (fs::recursive_directory_iterator it(root / "DELTA", ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file())
                out.push_back(it->path().lexically_relative(root).generic_string());
        // Directory iteration has no defined order; sorting lets tests compare the whole list.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string join(const std::string& relative) const { return dir.join(relative); }

private:
    TempAppDir dir;
};

// Compares the complete path, so a request for a delta does not count as one for the file it
// updates.
int requestsFor(const std::string& path) {
    int n = 0;
    for (const auto& r : server().requests())
        n += r.path == path;
    return n;
}

class Deltas : public ::testing::Test {
protected:
    void SetUp() override {
        server().clear();
        // Failed requests are part of these tests, and a short retry unit keeps their waits small.
        // The context outlives the fixture, which is why TearDown sets 1000 again.
        downloadContext().retryUnitMs = 10;
    }
    void TearDown() override { downloadContext().retryUnitMs = 1000; }

    std::vector<std::string> partials() const { return partialFiles(app.path()); }

    TempAppDir app;
    const std::string v1 = randomBytes(fileBytes, 1);
    // 70000 bytes are rewritten at 1000000 and 50000 inserted at 3000000, so v2 differs from v1 in
    // length as well as in content, and what follows the insertion has moved.
    const std::string v2 = edited(v1, 1000000, 70000, 2, 3000000, 50000);
};

} // namespace

TEST_F(Deltas, TheBuildersDeltaUpdatesTheInstalledFile) {
    PublishedServer srv;
    srv.publish(v1);
    auto out = srv.publish(v2);
    nlohmann::json entry = srv.document()["patches"]["patch-A.MPQ"];
    // One delta, because the history held nothing but v1 when v2 was published.
    ASSERT_EQ(entry["deltas"].size(), 1u);
    const nlohmann::json& d = entry["deltas"][0];
    EXPECT_EQ(d["from_sha256"], sha256Hex(v1));
    EXPECT_EQ(d["file"], "DELTA/patch-A.MPQ/" + sha256Hex(v1) + ".zst");
    // Random bytes do not compress: the 70000 rewritten and 50000 inserted ones cost about 120000,
    // which leaves 80000 for everything else in the frame.
    EXPECT_LT(d["size"].get<int64_t>(), 200000); // the changed bytes and little else

    app.write("Data/patch-A.MPQ", v1);
    LogCapture log;
    auto pr = registerWith(app.folder(), srv.document().dump());
    DownloadRun run("patch-A.MPQ", *pr);
    ASSERT_TRUE(run.result().success) << run.result().message;
    EXPECT_EQ(run.result().message, "Downloaded patch-A.MPQ (delta)");
    EXPECT_EQ(run.result().finalState, PatchState::Updated);
    // Compared inside EXPECT_TRUE so that a failure does not print two binary strings of five
    // megabytes.
    EXPECT_TRUE(app.read("Data/patch-A.MPQ") == v2);
    EXPECT_EQ(requestsFor("/MPQ/patch-A.MPQ"), 0);
    EXPECT_EQ(requestsFor("/" + d["file"].get<std::string>()), 1);
    ASSERT_FALSE(run.progress().empty());
    EXPECT_TRUE(run.progress().back().delta);
    // The total is the size of the transfer, thus of the delta, and not that of the file it makes.
    EXPECT_EQ(run.progress().back().total, d["size"].get<int64_t>());
    EXPECT_FALSE(log.has("Downloading all of"));
    EXPECT_TRUE(partials().empty());

    // The SHA-256 of what was installed is remembered, so the next delta needs no hashing
    // of the file; a third version then builds on the second.
    EXPECT_EQ(installedSha256(app.folder(), "patch-A.MPQ", app.join("Data/patch-A.MPQ")), sha256Hex(v2));
    const std::string v3 = edited(v2, 4000000, 1000, 3);
    srv.publish(v3);
    // The first client was made from the document that ended at v2, so it cannot know the delta to
    // v3. The installed file is v2 now, and the delta that starts there has to be picked.
    pr = registerWith(app.folder(), srv.document().dump());
    DownloadRun again("patch-A.MPQ", *pr);
    ASSERT_TRUE(again.result().success) << again.result().message;
    EXPECT_EQ(again.result().message, "Downloaded patch-A.MPQ (delta)");
    EXPECT_TRUE(app.read("Data/patch-A.MPQ") == v3);
}

// Each case spoils one thing about the delta or the installed file and then expects the same end:
// v2 in place, one log line with the reason, and one request for the whole file.
TEST_F(Deltas, EveryFailureFallsBackToTheWholeFileOnce) {
    PublishedServer srv;
    srv.publish(v1);
    srv.publish(v2);
    // A delta is named by the SHA-256 of the version it starts from. The string serves both as URL
    // path and, behind "srv", as path in the published folder.
    const std::string deltaPath = "/DELTA/patch-A.MPQ/" + sha256Hex(v1) + ".zst";
    const std::string goodDelta = readFile(srv.join("srv" + deltaPath));
    // A delta that applies cleanly to v1 but makes other bytes of the same size, and one
    // that makes a file of another size.
    auto deltaTo = [&](const std::string& target, const std::string& file) {
        TempAppDir scratch;
        scratch.write("old", v1);
        scratch.write("new", target);
        auto made = registerbuilder::makeDelta(scratch.join("old"), scratch.join("new"), scratch.join(file), 1u << 30);
        EXPECT_TRUE(made.written) << made.error;
        return scratch.read(file);
    };
    // Ten bytes of v2 changed in place: the result still has 5292880 bytes, so the size check
    // passes and only the SHA-256 of the result can tell it apart.
    const std::string otherBytes = deltaTo(edited(v2, 2000000, 10, 9), "other.zst");
    const std::string otherSize = deltaTo(v1 + "tail", "size.zst");
    std::string damaged = goodDelta;
    // XOR with a value other than zero is sure to change the byte. How zstd words the error is the
    // library's affair, so the expected text for this case stops after "zstd: ".
    damaged[damaged.size() / 2] ^= 0x55;
    // Flips bits in the last byte and keeps the length, so that the size check passes and the
    // checksum has to find the difference.
    auto otherBytesOfTheSameSize = [](std::string s) {
        s.back() ^= 0x55;
        return s;
    };

    // With listedWithServedSha256 set, the transfer passes its checks and the failure must come
    // from applying the delta or from checking its result. Without it the register still describes
    // the good delta, and the served bytes are measured against that.
    struct Case {
        const char* what;
        std::string served;          // at the delta's place; empty: not there (404)
        bool listedWithServedSha256; // the register lists the served bytes' SHA-256
        std::string installed;       // the file in Data/ before the update
        std::string logged;
    } cases[] = {
        {"a missing delta", "", false, v1, "the delta failed: Download failed: HTTP 404"},
        {"a delta that is not the listed one", otherBytesOfTheSameSize(goodDelta), false, v1,
         "the delta failed: Checksum mismatch for DELTA/"},
        {"a delta longer than listed", goodDelta + "x", false, v1,
         "the delta failed: Size mismatch for DELTA/patch-A.MPQ/" + sha256Hex(v1) + ".zst: the server declares " +
             std::to_string(goodDelta.size() + 1) + " bytes where the register allows " +
             std::to_string(goodDelta.size()) + " to " + std::to_string(goodDelta.size())},
        {"no zstd frame", std::string(300, 'z'), true, v1, "the delta cannot be applied: it is no zstd frame"},
        {"a frame cut short", goodDelta.substr(0, goodDelta.size() / 2), true, v1,
         "the delta cannot be applied: it ends before its frame does"},
        {"a damaged frame", damaged, true, v1, "the delta cannot be applied: zstd: "},
        {"other bytes", otherBytes, true, v1, "the file the delta made has the SHA-256 "},
        {"another size", otherSize, true, v1, "the delta makes 5242884 bytes where the register announces 5292880"},
        {"an installed file no delta starts from", goodDelta, false, edited(v1, 0, 1, 7),
         "no delta starts from the installed version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(app.join("temp_patches"));
        app.write("Data/patch-A.MPQ", c.installed);
        // No case may start with the record file that the one before it left for its installed v2.
        fs::remove(app.join("Data/installed_sha256.json"));
        nlohmann::json doc = srv.document();
        srv.serve();
        // serve() has just put up the good delta. For a missing one the server is emptied and
        // given the whole file alone; otherwise the case's bytes take the good delta's place.
        if (c.served.empty())
            server().clear(), server().file("/MPQ/patch-A.MPQ", v2);
        else
            server().file(deltaPath, c.served);
        if (c.listedWithServedSha256) {
            doc["patches"]["patch-A.MPQ"]["deltas"][0]["sha256"] = sha256Hex(c.served);
            // The size has to follow the bytes too: the frame cut short has half the good delta's
            // length and would fail the size check before anything tried to decode it.
            doc["patches"]["patch-A.MPQ"]["deltas"][0]["size"] = c.served.size();
        }
        LogCapture log;
        auto pr = registerWith(app.folder(), doc.dump());
        DownloadRun run("patch-A.MPQ", *pr);
        ASSERT_TRUE(run.result().success) << run.result().message;
        // The message lacks "(delta)", which shows that the installed bytes came from the whole
        // file.
        EXPECT_EQ(run.result().message, "Downloaded patch-A.MPQ");
        EXPECT_TRUE(app.read("Data/patch-A.MPQ") == v2);
        EXPECT_EQ(log.count("Downloading all of patch-A.MPQ: "), 1);
        EXPECT_TRUE(log.has(std::string("Downloading all of patch-A.MPQ: ") + c.logged)) << log.lines().back();
        EXPECT_EQ(requestsFor("/MPQ/patch-A.MPQ"), 1);
        EXPECT_TRUE(partials().empty());
    }
}

// "checksum" carries the MD5 beside the SHA-256 that the builder wrote. In the second case no
// served bytes can match it, so the delta is given up, the whole file fails as well, and v1 stays
// installed.
TEST_F(Deltas, AnEntryWithAnMd5AsWellUsesItsDeltaAndChecksBoth) {
    PublishedServer srv;
    srv.publish(v1);
    srv.publish(v2);
    struct Case {
        const char* what;
        std::string md5;
        bool viaDelta;
        std::string logged; // empty: nothing falls back
    } cases[] = {
        {"the MD5 of the new version", md5Hex(v2), true, ""},
        {"another MD5", md5Hex("other"), false,
         "Downloading all of patch-A.MPQ: the file the delta made has the MD5 " + md5Hex(v2) + ", not the register's " +
             md5Hex("other")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(app.join("temp_patches"));
        app.write("Data/patch-A.MPQ", v1);
        fs::remove(app.join("Data/installed_sha256.json"));
        srv.serve();
        nlohmann::json doc = srv.document();
        doc["patches"]["patch-A.MPQ"]["checksum"] = c.md5;
        LogCapture log;
        auto pr = registerWith(app.folder(), doc.dump());
        DownloadRun run("patch-A.MPQ", *pr);
        if (c.viaDelta) {
            ASSERT_TRUE(run.result().success) << run.result().message;
            EXPECT_EQ(run.result().message, "Downloaded patch-A.MPQ (delta)");
            EXPECT_TRUE(app.read("Data/patch-A.MPQ") == v2);
            EXPECT_EQ(requestsFor("/MPQ/patch-A.MPQ"), 0);
        } else {
            // Neither the delta's result nor the whole file has the listed MD5.
            EXPECT_EQ(run.result().message, "Checksum validation failed");
            EXPECT_TRUE(log.has(c.logged)) << c.logged;
            EXPECT_TRUE(app.read("Data/patch-A.MPQ") == v1);
            // The whole file was still tried, once, after the delta's result had been turned down.
            EXPECT_EQ(requestsFor("/MPQ/patch-A.MPQ"), 1);
        }
        EXPECT_TRUE(partials().empty());
    }
}

TEST_F(Deltas, WhileTheGameRunsTheResultIsStagedAndTheInstalledFileUntouched) {
    PublishedServer srv;
    srv.publish(v1);
    srv.publish(v2);
    app.write("Data/patch-A.MPQ", v1);
    // Has to run before the download begins and until it has ended, since the result's place
    // depends on the game. The delta then reads v1 from Data/ and writes v2 to the staging folder.
    StandInGame game;
    auto pr = registerWith(app.folder(), srv.document().dump());
    DownloadRun run("patch-A.MPQ", *pr);
    ASSERT_TRUE(run.result().success) << run.result().message;
    EXPECT_EQ(run.result().message, "Downloaded patch-A.MPQ (delta)");
    EXPECT_EQ(run.result().finalState, PatchState::Pending);
    EXPECT_TRUE(app.read("temp_patches/patch-A.MPQ") == v2);
    EXPECT_TRUE(app.read("Data/patch-A.MPQ") == v1);
    EXPECT_EQ(requestsFor("/MPQ/patch-A.MPQ"), 0);
}

TEST(DeltaRegister, UnusableDeltasAreIgnoredAndTheEntryKept) {
    // The second digest is in upper case on purpose; the loop below expects it back in lower case.
    const std::string sha = std::string(64, 'a'), other = std::string(64, 'B');
    auto entryWith = [&](nlohmann::json deltas, bool bundle = false) {
        // A size_mb of 1.0 is 1048576 bytes. The delta listed with exactly that size is therefore
        // not smaller than the file, while the default of 1000 is.
        nlohmann::json e = {{"version", 2}, {"sha256", sha}, {"size_mb", 1.0}, {"deltas", deltas}};
        if (bundle)
            e = {{"version", 2}, {"files", {{{"name", "a.dll"}}}}, {"deltas", deltas}};
        return nlohmann::json{{"patches", {{"patch-A.MPQ", e}}}}.dump();
    };
    auto good = [&](const std::string& file, int64_t size = 1000) {
        return nlohmann::json{{"from_sha256", other}, {"file", file}, {"size", size}, {"sha256", other}};
    };
    // The cases differ in how much is dropped: an unsafe name costs the whole list, including the
    // usable delta before it, while a delta that is too large costs just itself.
    struct Case {
        const char* what;
        std::string body;
        size_t kept;
        const char* warning;
    } cases[] = {
        {"usable", entryWith({good("DELTA/patch-A.MPQ/b.zst")}), 1, nullptr},
        {"an unsafe name drops the list", entryWith({good("DELTA/ok.zst"), good("../../outside.zst")}), 0,
         "Ignoring the deltas of patch-A.MPQ: the name \"../../outside.zst\" could leave the game folder"},
        {"not smaller than the file", entryWith({good("DELTA/a.zst", 1048576), good("DELTA/b.zst")}), 1,
         "Ignoring the delta DELTA/a.zst of patch-A.MPQ: it is not smaller than the file"},
        {"no SHA-256", entryWith({{{"from_sha256", "x"}, {"file", "DELTA/c.zst"}, {"size", 5}, {"sha256", other}}}), 0,
         "Ignoring the delta DELTA/c.zst of patch-A.MPQ: it needs"},
        {"a bundle", entryWith({good("DELTA/d.zst")}, true), 0, "Ignoring the deltas of patch-A.MPQ: the entry has"},
        {"not a list", entryWith("DELTA/e.zst"), 0, "Ignoring the deltas of patch-A.MPQ: not a list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto parsed = parseRegister(c.body);
        ASSERT_TRUE(parsed) << parsed.error();
        // The entry must outlive its bad deltas, as the whole file can still be downloaded from
        // it. Checked with ASSERT because at() would throw.
        ASSERT_EQ(parsed->document.patches.count("patch-A.MPQ"), 1u);
        const auto& deltas = parsed->document.patches.at("patch-A.MPQ").deltas;
        EXPECT_EQ(deltas.size(), c.kept);
        if (!deltas.empty()) {
            EXPECT_EQ(deltas[0].sha256, std::string(64, 'b')); // lower case
        }
        if (c.warning) {
            ASSERT_EQ(parsed->unsafeWarnings.size(), 1u);
            EXPECT_EQ(parsed->unsafeWarnings[0].rfind(c.warning, 0), 0u) << parsed->unsafeWarnings[0];
        } else {
            EXPECT_TRUE(parsed->unsafeWarnings.empty());
        }
    }
}

TEST(DeltaBuilder, TheHistoryKeepsTheDepthAndDeltasStayWhileTheyAreValid) {
    PublishedServer srv;
    std::vector<std::string> versions{randomBytes(fileBytes, 11)};
    // Version i has 5000 bytes rewritten at 100000 * i, for example at 200000 for version 2, and
    // the length stays the same throughout.
    for (unsigned i = 1; i < 4; ++i)
        versions.push_back(edited(versions.back(), 100000 * i, 5000, 11 + i));
    for (const auto& v : versions)
        srv.publish(v, 2);
    // Delta files are named by digest, so their sorted order has nothing to do with the order of
    // the versions; min and max below put the two expected names in order.
    auto sha = [&](size_t i) { return sha256Hex(versions[i]); };
    // The newest version has deltas from the two before it; the oldest is gone.
    EXPECT_EQ(srv.deltaFiles(), (std::vector<std::string>{
                                    "DELTA/patch-A.MPQ/" + std::min(sha(1), sha(2)) + ".zst",
                                    "DELTA/patch-A.MPQ/" + std::max(sha(1), sha(2)) + ".zst",
                                }));
    // A depth of 2 keeps three files: the two versions that deltas start from, and the current
    // one, from which the next delta will start.
    for (size_t i : {1, 2, 3})
        EXPECT_TRUE(fs::exists(srv.join("history/" + sha(i)))) << i;
    EXPECT_FALSE(fs::exists(srv.join("history/" + sha(0))));

    // Each listed delta makes the current file from its version.
    nlohmann::json deltas = srv.document()["patches"]["patch-A.MPQ"]["deltas"];
    ASSERT_EQ(deltas.size(), 2u);
    for (const auto& d : deltas) {
        TempAppDir scratch;
        std::string from = d["from_sha256"];
        auto applied = applyDelta(srv.join("history/" + from), srv.join("srv/" + d["file"].get<std::string>()),
                                  scratch.join("out"), fileBytes, nullptr);
        EXPECT_EQ(applied.error, "");
        EXPECT_EQ(applied.sha256, sha(3));
        // The listed sha256 is that of the delta file itself; the digest of the file it makes was
        // compared just above.
        EXPECT_EQ(sha256Hex(readFile(srv.join("srv/" + d["file"].get<std::string>()))), d["sha256"]);
    }

    // An unchanged build lists them again, but not one whose file was damaged.
    std::ofstream(srv.join("srv/" + deltas[0]["file"].get<std::string>()), std::ios::app) << "x";
    srv.publish(versions.back(), 2);
    nlohmann::json kept = srv.document()["patches"]["patch-A.MPQ"]["deltas"];
    // The damaged delta is dropped and not made again, although its starting version may still be
    // in the history; the intact one keeps its listing unchanged.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], deltas[1]);

    // A rewrite of the whole file gets no delta: it would not be smaller than half.
    auto out = srv.publish(randomBytes(fileBytes, 99), 2);
    // The key is absent altogether, not present with an empty list, and the old delta files go
    // with it.
    EXPECT_FALSE(srv.document()["patches"]["patch-A.MPQ"].contains("deltas"));
    EXPECT_TRUE(srv.deltaFiles().empty());
    EXPECT_NE(std::find_if(out.entries.begin(), out.entries.end(),
                           [](const std::string& l) { return l.rfind("no delta patch-A.MPQ from ", 0) == 0; }),
              out.entries.end());
}

TEST(InstalledFiles, TheRememberedSha256HoldsOnlyWhileTheFileIsUnchanged) {
    const std::string content = randomBytes(fileBytes, 21);
    struct Case {
        const char* what;
        std::string record;
    } cases[] = {
        {"no record", ""},
        {"a record that is no JSON", "{"},
        {"a record of other types", R"({"files": {"patch-A.MPQ": {"size": "x", "modified": [], "sha256": 5}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempAppDir app; // a game folder of its own: the record is read once per folder
        app.write("Data/patch-A.MPQ", content);
        if (!c.record.empty())
            app.write("Data/installed_sha256.json", c.record);
        const std::string path = app.join("Data/patch-A.MPQ");
        // A record that is missing or unusable must lead to hashing the file, not to an error.
        EXPECT_EQ(installedSha256(app.folder(), "patch-A.MPQ", path), sha256Hex(content));
        // Remembered now: a change that keeps the size and the time is not seen (that is
        // the point of remembering), one that changes either is.
        rememberInstalledSha256(app.folder(), "patch-A.MPQ", path, std::string(64, 'c'));
        // The digest is a false one, so getting it back proves that the file was not hashed again.
        EXPECT_EQ(installedSha256(app.folder(), "patch-A.MPQ", path), std::string(64, 'c'));
        EXPECT_NE(app.read("Data/installed_sha256.json").find(std::string(64, 'c')), std::string::npos);
        // One byte more changes the size, so the change is noticed even if both writes fall within
        // one tick of the file clock.
        app.write("Data/patch-A.MPQ", content + "x");
        EXPECT_EQ(installedSha256(app.folder(), "patch-A.MPQ", path), sha256Hex(content + "x"));
    }
}
