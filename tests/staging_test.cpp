/*
 * Checks what becomes of files waiting in temp_patches: which of them count as pending, how each
 * is verified and where it is moved. A test writes staged files into a fresh game folder, sets up
 * what the server and the register say about them, runs a pass with installPendingPatches, and
 * then compares the InstallResult, the log and the disk. A file that fails verification is
 * deleted, while one whose move fails stays for the next pass. A name passed to the pass shields
 * the download in transfer. The register client must be replaced before the pass, since
 * verification depends on what it holds.
 */
#include "core/support/digest.h"
#include "core/download/downloader.h"
#include "core/register/patch_register.h"
#include "core/files/staging.h"
#include "download_support.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace brantock;
using namespace testsupport;

namespace {

// `app` is declared before `pr` because members are initialised in that order and the client is
// built from app.folder(). `log` captures from the start of the test, so its checks see the lines
// of each pass made so far.
class Staged : public ::testing::Test {
protected:
    void SetUp() override { server().clear(); }

    // The size check asks the server with HEAD, so this count shows whether a staged file was
    // checked by size or settled without the server.
    int heads(const std::string& path) const {
        int n = 0;
        for (const auto& r : server().requests())
            n += r.method == "HEAD" && r.path == path;
        return n;
    }

    TempAppDir app;
    LogCapture log;
    std::unique_ptr<PatchRegisterClient> pr = std::make_unique<PatchRegisterClient>(app.folder());
};

using Names = std::vector<std::string>;

// Answers without a response, as a server that cannot be reached would.
void noAnswer(const Request&, Connection&) {}

} // namespace

// Covers which names are listed, which of them count as patches, and in what order they come.
TEST_F(Staged, NamesAndPendingPatches) {
    for (const char* f : {"b.MPQ", "a.exe", "notes.txt", "Kazrune.dll", "Extensions/z/1.dll", "Extensions/a.dll",
                          "Extensions/B/c.txt", "Other/x.mpq", ".partial/0-1.part"})
        app.write(std::string("temp_patches/") + f, "x");
    // Files at the top come first, then those under Extensions, each group in byte order: "K" is
    // 75 and "a" is 97, so Kazrune.dll precedes a.exe. Other folders, the .partial one included,
    // are not listed.
    EXPECT_EQ(stagedNames(app.join("temp_patches")),
              (Names{"Kazrune.dll", "a.exe", "b.MPQ", "notes.txt", "Extensions/B/c.txt", "Extensions/a.dll",
                     "Extensions/z/1.dll"}));
    Names all{"Kazrune.dll", "a.exe", "b.MPQ", "Extensions/B/c.txt", "Extensions/a.dll", "Extensions/z/1.dll"};
    EXPECT_EQ(getPendingPatches(app.folder(), ""), all);
    EXPECT_EQ(getPendingPatches(app.folder(), "b.mpq"), all); // the exclusion is exact
    EXPECT_EQ(getPendingPatches(app.folder(), "b.MPQ"),
              (Names{"Kazrune.dll", "a.exe", "Extensions/B/c.txt", "Extensions/a.dll", "Extensions/z/1.dll"}));
    // A staging folder that doesn't exist gives an empty list, not an error.
    EXPECT_TRUE(stagedNames(app.join("nowhere")).empty());
}

TEST_F(Staged, NothingStagedInstallsNothing) {
    EXPECT_TRUE(getPendingPatches(app.folder(), "").empty());
    InstallResult r = installPendingPatches(*pr);
    EXPECT_EQ(r.installedCount, 0);
    EXPECT_TRUE(r.failedPatches.empty());
    EXPECT_TRUE(r.validationFailed.empty());
    // The pass creates Data even when it has nothing to move into it.
    EXPECT_TRUE(fs::is_directory(app.join("Data")));
}

// The name alone decides both the address a file is checked against and its place in the game
// folder. Spaces in a name are percent-encoded for the server but kept on disk.
TEST_F(Staged, EachKindInstallsIntoItsPlace) {
    struct Case {
        std::string name, serverPath, target;
    };
    const std::vector<Case> cases = {
        {"patch-A.MPQ", "/MPQ/patch-A.MPQ", "Data/patch-A.MPQ"},
        {"Wow.exe", "/EXE/Wow.exe", "Wow.exe"},
        {"KazruneHost.exe", "/KZR/KazruneHost.exe", "Utils/KazruneHost.exe"},
        {"WowClient64.exe", "/EXE64/WowClient64.exe", "WowClient64.exe"},
        {"XvidDecoder.dll", "/EXE64/XvidDecoder.dll", "XvidDecoder.dll"},
        {"Extensions/kzr ui/deep/ui dll.dll", "/KZR/Extensions/kzr%20ui/deep/ui%20dll.dll",
         "Extensions/kzr ui/deep/ui dll.dll"},
    };
    // Each file gets its own size, from 1000 to 1005 bytes, and its own seed, so a file checked
    // against the wrong address or moved to the wrong place would show.
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string content = randomBytes(1000 + i, unsigned(i));
        app.write("temp_patches/" + cases[i].name, content);
        server().file(cases[i].serverPath, content);
    }
    // Two targets already exist, so the pass must replace files as well as create them.
    app.write("Data/patch-A.MPQ", "old archive");
    app.write("Wow.exe", "old client");
    app.write("temp_patches/notes.txt", "not a patch");

    InstallResult r = installPendingPatches(*pr);
    EXPECT_EQ(r.installedCount, int(cases.size()));
    EXPECT_TRUE(r.failedPatches.empty());
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The same size and seed give the same bytes again, so the contents needn't be kept from
        // the first loop.
        EXPECT_EQ(app.read(c.target), randomBytes(1000 + i, unsigned(i))) << c.name;
        EXPECT_FALSE(app.exists("temp_patches/" + c.name));
        // This client has no register, so each file is checked by size, with a single request.
        EXPECT_EQ(heads(c.serverPath), 1) << c.name;
        EXPECT_TRUE(log.hasLine("INFO", "Pending patch validation: PASSED for " + c.name));
        EXPECT_TRUE(log.hasLine("INFO", "Installed pending patch: " + c.name));
    }
    EXPECT_EQ(app.read("temp_patches/notes.txt"), "not a patch");
    EXPECT_TRUE(getPendingPatches(app.folder(), "").empty());
}

// A checksum in the register decides where there is one. Otherwise the staged size is compared
// with the server's, and when no size can be had the file is installed with a warning.
TEST_F(Staged, ValidationByChecksumOrServerSize) {
    std::string dll = "new dll", d3d9 = "wanted d3d9";
    nlohmann::json files = {{{"name", "Kazrune.dll"}, {"checksum", md5Hex(dll)}},
                            {{"name", "d3d9.dll"}, {"checksum", md5Hex(d3d9)}}};
    pr = registerWith(app.folder(),
                      nlohmann::json{{"patches", {{"Kazrune", {{"version", 2}, {"files", files}}}}}}.dump());
    app.write("temp_patches/Kazrune.dll", dll);
    // The register holds the MD5 of "wanted d3d9", so these bytes must fail.
    app.write("temp_patches/d3d9.dll", "other d3d9");
    app.write("temp_patches/same.mpq", "12345");
    app.write("temp_patches/differs.mpq", "12345");
    app.write("temp_patches/unreachable.mpq", "12345");
    app.write("temp_patches/nolength.mpq", "12345");
    app.write("Data/differs.mpq", "old archive");
    app.write("d3d9.dll", "old d3d9");
    // Five bytes like the staged "12345", but different ones: the size check compares lengths, so
    // this file passes.
    server().file("/MPQ/same.mpq", "abcde");
    server().file("/MPQ/differs.mpq", "0123456789");
    server().route("/MPQ/unreachable.mpq", noAnswer);
    server().route("/MPQ/nolength.mpq", withoutLength("abc"));

    InstallResult r = installPendingPatches(*pr);
    // The four are Kazrune.dll by its checksum, same.mpq by its size, and unreachable.mpq and
    // nolength.mpq, for which no size could be had.
    EXPECT_EQ(r.installedCount, 4);
    // A file that fails verification is named in both lists; one whose move fails is named in
    // failedPatches alone.
    EXPECT_EQ(r.failedPatches, (Names{"d3d9.dll", "differs.mpq"}));
    EXPECT_EQ(r.validationFailed, (Names{"d3d9.dll", "differs.mpq"}));
    EXPECT_TRUE(log.hasLine("INFO", "Pending patch checksum validation: true for Kazrune.dll"));
    EXPECT_TRUE(log.hasLine("INFO", "Pending patch checksum validation: false for d3d9.dll"));
    EXPECT_TRUE(log.hasLine("INFO", "Pending patch validation: PASSED for same.mpq"));
    EXPECT_TRUE(log.hasLine("ERROR", "Pending patch validation: FAILED for differs.mpq (expected 10, got 5)"));
    EXPECT_TRUE(log.hasLine("ERROR", "Pending patch validation failed: differs.mpq - removing"));
    EXPECT_TRUE(log.hasLine("ERROR", "Pending patch validation failed: d3d9.dll - removing"));
    EXPECT_TRUE(log.hasLine("WARNING", "Could not get server file size for unreachable.mpq - skipping validation"));
    EXPECT_TRUE(log.hasLine("WARNING", "Could not get server file size for nolength.mpq - skipping validation"));
    EXPECT_EQ(heads("/KZR/Kazrune.dll"), 0) << "a recorded checksum needs no server";
    EXPECT_EQ(app.read("Kazrune.dll"), dll);
    EXPECT_EQ(app.read("Data/same.mpq"), "12345");
    EXPECT_EQ(app.read("Data/unreachable.mpq"), "12345");
    EXPECT_EQ(app.read("Data/nolength.mpq"), "12345");
    // Verification comes before the target is touched, so a bad staged file costs the player
    // nothing that was installed.
    EXPECT_EQ(app.read("Data/differs.mpq"), "old archive");
    EXPECT_EQ(app.read("d3d9.dll"), "old d3d9");
    EXPECT_TRUE(getPendingPatches(app.folder(), "").empty()) << "files that failed validation are deleted";

    // Called directly with a path that doesn't exist: a staged file that can't be examined counts
    // as failed, even though the server has a size for its name.
    EXPECT_FALSE(validatePendingPatchFile(*pr, "same.mpq", app.join("temp_patches/gone.mpq")));
    EXPECT_TRUE(log.hasLine("ERROR", "Error stating pending patch same.mpq: No such file or directory"));
}

// The answer is the declared length, or -1 when the server declares none or gives no response.
// Callers must therefore treat -1 as unknown and not as a size.
TEST_F(Staged, ServerFileSize) {
    server().file("/MPQ/sized.mpq", std::string(1234, 'x'));
    server().route("/MPQ/nolength.mpq", withoutLength("abc"));
    server().route("/MPQ/silent.mpq", noAnswer);
    EXPECT_EQ(getServerFileSize(server().url() + "MPQ/sized.mpq"), 1234);
    EXPECT_EQ(getServerFileSize(server().url() + "MPQ/nolength.mpq"), -1);
    EXPECT_EQ(getServerFileSize(server().url() + "MPQ/silent.mpq"), -1);
    // The status is not looked at: a 404 page declares its own length.
    EXPECT_GT(getServerFileSize(server().url() + "MPQ/missing.mpq"), 0);

    EXPECT_EQ(getServerFileSize(unreachableURL() + "MPQ/x.mpq"), -1);
}

// Moving a file out of a folder needs write permission on that folder, so mode 0555 on
// temp_patches makes the rename fail although Data is writable.
TEST_F(Staged, AFailedMoveStaysPendingAndKeepsTheOldFile) {
    app.write("temp_patches/patch-A.MPQ", "new archive");
    app.write("Data/patch-A.MPQ", "old archive");
    server().file("/MPQ/patch-A.MPQ", "new archive");
    // The staging folder refuses the rename; the Data folder would allow a delete.
    ::chmod(app.path().c_str(), 0755);
    ::chmod(app.join("Data").c_str(), 0777);
    ::chmod(app.join("temp_patches").c_str(), 0555);
    InstallResult r;
    // Root ignores permission bits, so the pass runs without privileges; otherwise the rename
    // would succeed and the test would show nothing.
    withoutPrivileges([&] { r = installPendingPatches(*pr); });
    ::chmod(app.join("temp_patches").c_str(), 0755);
    EXPECT_EQ(r.installedCount, 0);
    EXPECT_EQ(r.failedPatches, Names{"patch-A.MPQ"});
    // The file itself was good, so it isn't reported as failed verification and isn't deleted.
    EXPECT_TRUE(r.validationFailed.empty());
    EXPECT_TRUE(log.has("Failed to install pending patch patch-A.MPQ: "));
    // Had the old archive been removed ahead of the move, the failure would have left the game
    // without either. Data allows such a delete, so this check would notice it.
    EXPECT_EQ(app.read("Data/patch-A.MPQ"), "old archive");
    EXPECT_EQ(app.read("temp_patches/patch-A.MPQ"), "new archive");
    EXPECT_EQ(getPendingPatches(app.folder(), ""), Names{"patch-A.MPQ"});

    // The next pass tries again.
    r = installPendingPatches(*pr);
    EXPECT_EQ(r.installedCount, 1);
    EXPECT_EQ(app.read("Data/patch-A.MPQ"), "new archive");
}

// The pass runs while a download of the same name is half done. It must install the other staged
// file and leave this one unread and unmoved.
TEST_F(Staged, APassLeavesThePatchInTransferAlone) {
    std::string fresh = randomBytes(300000);
    app.write("temp_patches/patch-A.MPQ", "earlier staged copy");
    app.write("temp_patches/patch-B.MPQ", "B");
    server().file("/MPQ/patch-B.MPQ", "B");

    // patch-A.MPQ is in transfer, held half-way until the pass has run.
    auto release = std::make_shared<std::atomic<bool>>(false);
    // `release` and `fresh` are captured by value, so the handler doesn't depend on the test's
    // locals.
    server().route("/MPQ/patch-A.MPQ", [release, fresh](const Request& req, Connection& c) {
        // HEAD is answered at once with the full size. A pass that wrongly checked this file would
        // then finish and show in heads() instead of hanging.
        if (req.method == "HEAD") {
            c.respond(req, 200, fresh);
            return;
        }
        // The header is written by hand because the body goes out in two parts. It announces all
        // 300000 bytes, so after the first 100000 the client knows that more is to come.
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(fresh.size()) + "\r\nConnection: close\r\n\r\n";
        if (!c.send(head) || !c.send(std::string_view(fresh).substr(0, 100000)))
            return;
        // Waits in steps of 10 ms for the test's signal; a false return from pause() ends the
        // handler, so it can't wait for ever.
        while (!*release)
            if (!c.pause(10))
                return;
        c.send(std::string_view(fresh).substr(100000));
    });
    DownloadRun run("patch-A.MPQ", *pr);
    // The pass may start only when bytes have arrived, or it could be over before the transfer
    // began.
    ASSERT_TRUE(run.waitForProgress());

    InstallResult r = installPendingPatches(*pr, "patch-A.MPQ");
    EXPECT_EQ(r.installedCount, 1);
    EXPECT_TRUE(r.failedPatches.empty());
    EXPECT_EQ(app.read("Data/patch-B.MPQ"), "B");
    // The staged copy from before the transfer is neither installed nor deleted, although its size
    // differs from the server's and would have failed the check.
    EXPECT_EQ(app.read("temp_patches/patch-A.MPQ"), "earlier staged copy");
    EXPECT_EQ(heads("/MPQ/patch-A.MPQ"), 0) << "the file in transfer was validated";

    *release = true;
    EXPECT_TRUE(run.result().success) << run.result().message;
    EXPECT_EQ(run.result().finalState, PatchState::Updated);
    // The finished download ends up in Data; the earlier staged copy does not.
    EXPECT_EQ(app.read("Data/patch-A.MPQ"), fresh);
}

// The name in transfer may be a bundle's entry in the register, which matches no staged file by
// itself. The pass has to look up the bundle's files and shield them.
TEST_F(Staged, ABundleInTransferShieldsEachOfItsMembers) {
    nlohmann::json files = {{{"name", "Kazrune.dll"}, {"checksum", md5Hex("new dll")}},
                            {{"name", "KazruneHost.exe"}, {"checksum", ""}}};
    pr = registerWith(app.folder(),
                      nlohmann::json{{"patches", {{"Kazrune", {{"version", 2}, {"files", files}}}}}}.dump());
    // These bytes don't match the MD5 in the register, so a pass that looked at the file would
    // delete it.
    app.write("temp_patches/Kazrune.dll", "not yet verified");
    app.write("temp_patches/KazruneHost.exe", "host");
    server().file("/KZR/KazruneHost.exe", "host");

    InstallResult r = installPendingPatches(*pr, "Kazrune");
    EXPECT_EQ(r.installedCount, 0);
    EXPECT_TRUE(r.failedPatches.empty());
    EXPECT_EQ(app.read("temp_patches/Kazrune.dll"), "not yet verified");
    EXPECT_EQ(app.read("temp_patches/KazruneHost.exe"), "host");
    // Shielded files are skipped before verification, so the log holds no line about them.
    EXPECT_FALSE(log.has("Pending patch"));

    // Once nothing is in transfer, the same pass deals with both.
    r = installPendingPatches(*pr);
    EXPECT_EQ(r.installedCount, 1);
    // With the shield gone the wrong bytes of Kazrune.dll are found, while its neighbour in the
    // bundle installs: members are judged one by one.
    EXPECT_EQ(r.validationFailed, Names{"Kazrune.dll"});
    EXPECT_EQ(app.read("Utils/KazruneHost.exe"), "host");
}

// Two passes start together on the same three files. The server's handlers count how many size
// requests are open at once, which can't exceed one if the passes take turns.
TEST_F(Staged, InstallationPassesNeverOverlap) {
    // The counters are held by shared_ptr and captured by value, so they live as long as the
    // handlers do.
    auto inFlight = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    const Names names{"a.mpq", "b.mpq", "c.mpq"};
    for (const auto& n : names) {
        app.write("temp_patches/" + n, "12345");
        server().route("/MPQ/" + n, [inFlight, most](const Request& req, Connection& c) {
            int now = ++*inFlight;
            int seen = most->load();
            // Keeps the highest count seen. A failed exchange loads the current value into `seen`,
            // so the loop ends as soon as another thread has stored one at least as high as `now`.
            while (now > seen && !most->compare_exchange_weak(seen, now)) {
            }
            // Holding each request for 150 ms gives passes that overlap ample time to be caught
            // together.
            c.pause(150);
            // The count drops before the answer is sent. The other way round, the next request
            // could arrive before the decrement and read as 2 without any overlap.
            --*inFlight;
            c.respond(req, 200, "12345");
        });
    }
    InstallResult first, second;
    std::thread a([&] { first = installPendingPatches(*pr); });
    std::thread b([&] { second = installPendingPatches(*pr); });
    a.join();
    b.join();
    EXPECT_EQ(most->load(), 1) << "two passes validated at the same time";
    // How the three files are shared out depends on timing, so only the sum is fixed. A pass that
    // comes late finds nothing staged and reports no failure.
    EXPECT_EQ(first.installedCount + second.installedCount, 3);
    EXPECT_TRUE(first.failedPatches.empty());
    EXPECT_TRUE(second.failedPatches.empty());
    for (const auto& n : names)
        EXPECT_EQ(app.read("Data/" + n), "12345");
}

// Staged files are dropped when the register has a checksum they don't match. Kazrune.dll goes and
// d3d9.dll matches, while patch-A.MPQ and Extensions/e.dll have no checksum to be compared with
// and stay.
TEST_F(Staged, StaleStagedFilesAreDiscarded) {
    pr = registerWith(app.folder(), R"({"patches": {"Kazrune": {"version": 2, "files": [
        {"name": "Kazrune.dll", "checksum": ")" +
                                        md5Hex("new dll") + R"("},
        {"name": "d3d9.dll", "checksum": ")" +
                                        md5Hex("good") + R"("}]}}})");
    app.write("temp_patches/Kazrune.dll", "old dll");
    app.write("temp_patches/d3d9.dll", "good");
    app.write("temp_patches/patch-A.MPQ", "anything");
    app.write("temp_patches/Extensions/e.dll", "anything");
    discardStaleStaged(*pr);
    EXPECT_TRUE(log.hasLine("INFO", "Discarding stale staged Kazrune.dll"));
    EXPECT_EQ(getPendingPatches(app.folder(), ""), (Names{"d3d9.dll", "patch-A.MPQ", "Extensions/e.dll"}));
}

// A download may start while a pass runs: the name in transfer is asked for every
// file, so the pass never moves the archive the download has just begun.
TEST_F(Staged, APassAsksForTheFileInTransferBeforeEveryMove) {
    pr = registerWith(app.folder(), R"({"patches": {"a.mpq": {"version": 1}, "b.mpq": {"version": 1}}})");
    server().file("/MPQ/a.mpq", "aaaa");
    server().file("/MPQ/b.mpq", "bbbb");
    app.write("temp_patches/a.mpq", "aaaa");
    app.write("temp_patches/b.mpq", "bbbb");
    // The first question is answered with no name, later ones with b.mpq. Files are taken in name
    // order, so a.mpq is moved after the first answer. A pass that asked once at the start would
    // move b.mpq too.
    int asked = 0;
    // Nothing in transfer when the pass begins; b.mpq's download starts after the first file.
    InstallResult r = installPendingPatches(*pr, [&] { return ++asked > 1 ? std::string("b.mpq") : std::string(); });
    EXPECT_EQ(r.installedCount, 1);
    EXPECT_EQ(app.read("Data/a.mpq"), "aaaa");
    EXPECT_TRUE(app.exists("temp_patches/b.mpq"));
    EXPECT_FALSE(app.exists("Data/b.mpq"));
}

// A copy staged for version 1 of an entry is not installed once the register offers
// version 2, even when both have the same size.
TEST_F(Staged, ACopyStagedForAnOlderVersionIsDiscarded) {
    pr = registerWith(app.folder(), R"({"patches": {"a.mpq": {"version": 2}, "b.mpq": {"version": 5}}})");
    // "two!" and the staged "one!" are both four bytes long, so the size check alone would let the
    // old copy through.
    server().file("/MPQ/a.mpq", "two!");
    server().file("/MPQ/b.mpq", "bbbb");
    app.write("temp_patches/a.mpq", "one!"); // same size as version 2
    app.write("temp_patches/b.mpq", "bbbb");
    // The origin is the register's entry and the version the copy was downloaded for. It is
    // compared with the register at install time: 1 against 2 fails for a.mpq, 5 against 5 passes
    // for b.mpq.
    rememberStagedOrigin(app.folder(), "a.mpq", {"a.mpq", "1"});
    rememberStagedOrigin(app.folder(), "b.mpq", {"b.mpq", "5"});
    EXPECT_EQ(stagedOrigin(app.folder(), "a.mpq"), (StagedOrigin{"a.mpq", "1"}));
    InstallResult r = installPendingPatches(*pr);
    EXPECT_EQ(r.installedCount, 1);
    EXPECT_EQ(r.validationFailed, Names{"a.mpq"});
    EXPECT_FALSE(app.exists("temp_patches/a.mpq"));
    EXPECT_FALSE(app.exists("Data/a.mpq"));
    EXPECT_TRUE(log.hasLine(
        "ERROR", "Pending patch validation: FAILED for a.mpq (downloaded for a.mpq v1, the register has v2)"));
    // The result carries the origin of what was installed, so a caller can still learn the version
    // after the stored record is gone.
    EXPECT_EQ(r.origins.at("b.mpq"), (StagedOrigin{"b.mpq", "5"}));
    EXPECT_FALSE(stagedOrigin(app.folder(), "a.mpq"));
    EXPECT_FALSE(stagedOrigin(app.folder(), "b.mpq")); // forgotten with its copy
}

// Without a register (the server cannot be reached), a copy this launcher staged was
// verified when it came: it installs as the version it was downloaded for, without
// asking the server for its size. A copy of unknown origin keeps the size check.
TEST_F(Staged, WithoutARegisterAStagedCopyInstallsAsTheVersionItWasDownloadedFor) {
    // The test means nothing if a register is loaded, hence ASSERT.
    ASSERT_FALSE(pr->fetched());
    app.write("Data/a.mpq", "old");
    app.write("temp_patches/a.mpq", "new a");
    app.write("temp_patches/b.mpq", "new b");
    // Of the two staged files a.mpq alone gets an origin; b.mpq stands for a copy put there by
    // someone else.
    rememberStagedOrigin(app.folder(), "a.mpq", {"a.mpq", "7"});
    server().route("/MPQ/b.mpq", noAnswer);
    InstallResult r = installPendingPatches(*pr);
    EXPECT_EQ(r.installedCount, 2);
    EXPECT_TRUE(r.failedPatches.empty());
    // b.mpq was installed too, but nothing tells its version, so it is missing from the origins.
    EXPECT_EQ(r.origins, (std::map<std::string, StagedOrigin>{{"a.mpq", {"a.mpq", "7"}}}));
    EXPECT_EQ(app.read("Data/a.mpq"), "new a");
    EXPECT_EQ(app.read("Data/b.mpq"), "new b");
    EXPECT_EQ(heads("/MPQ/a.mpq"), 0);
    // libcurl asks once more when a kept connection closes unanswered (an earlier test's).
    EXPECT_GE(heads("/MPQ/b.mpq"), 1);
    EXPECT_TRUE(log.hasLine(
        "INFO", "Pending patch validation: no register to compare with; installing a.mpq as downloaded for a.mpq v7"));
    EXPECT_TRUE(log.hasLine("WARNING", "Could not get server file size for b.mpq - skipping validation"));
}

// A staged "Extensions" folder that is a link leading out is never walked.
TEST_F(Staged, AStagedExtensionsLinkIsNotFollowed) {
    // The link leads to a folder whose contents look like a proper extension. Walked, they would
    // be listed, and the pass could move a file out of a folder that isn't the game's.
    TempAppDir outside;
    outside.write("kzr-ui/a.lua", "someone else's");
    fs::create_directories(app.join("temp_patches"));
    fs::create_directory_symlink(outside.path(), app.join("temp_patches/Extensions"));
    EXPECT_TRUE(stagedNames(app.join("temp_patches")).empty());
    // The result is of no interest here: what counts is that the outside file is still in place
    // and that no copy reached the game folder.
    installPendingPatches(*pr);
    EXPECT_EQ(outside.read("kzr-ui/a.lua"), "someone else's");
    EXPECT_FALSE(app.exists("Extensions/kzr-ui/a.lua"));
}

TEST_F(Staged, AStagedFileWithASha256IsCheckedByItNotByTheServersSize) {
    // The hash of bad.mpq is that of "54321", while "12345" is staged.
    pr = registerWith(app.folder(), nlohmann::json{{"patches",
                                                    {{"good.mpq", {{"version", 1}, {"sha256", sha256Hex("12345")}}},
                                                     {"bad.mpq", {{"version", 1}, {"sha256", sha256Hex("54321")}}}}}}
                                        .dump());
    app.write("temp_patches/good.mpq", "12345");
    app.write("temp_patches/bad.mpq", "12345"); // the size the server reports, but other bytes
    server().file("/MPQ/good.mpq", "12345");
    server().file("/MPQ/bad.mpq", "54321");

    InstallResult r = installPendingPatches(*pr);
    EXPECT_EQ(r.installedCount, 1);
    EXPECT_EQ(r.validationFailed, (Names{"bad.mpq"}));
    EXPECT_TRUE(log.hasLine("INFO", "Pending patch checksum validation: true for good.mpq"));
    EXPECT_TRUE(log.hasLine("INFO", "Pending patch checksum validation: false for bad.mpq"));
    EXPECT_EQ(app.read("Data/good.mpq"), "12345");
    EXPECT_FALSE(app.exists("Data/bad.mpq"));
    // The register's SHA-256 settles both files, so the server isn't asked for a size.
    EXPECT_EQ(heads("/MPQ/good.mpq") + heads("/MPQ/bad.mpq"), 0);
}

// On Windows the staging folder lists a name in the case it was first written in; the
// register's name of the same file decides where it goes and how it is verified.
TEST_F(Staged, ListedNamesMatchTheRegisterAsOnWindows) {
    // Two clients look at one folder with the same register and differ in the flag given to
    // GameFolder: false compares names exactly, true ignores case as Windows does. What is listed,
    // shielded and installed must follow the register's spelling in the second.
    const std::string wow = randomBytes(3000, 1), host = randomBytes(2000, 2), lua = "-- ui\n";
    std::map<std::string, PatchEntry> entries;
    entries["Wow.exe"].version = 3;
    entries["Wow.exe"].sha256 = sha256Hex(wow);
    entries["Extensions/kzr-ui/b.lua"].version = 2;
    entries["Extensions/kzr-ui/b.lua"].sha256 = sha256Hex(lua);
    entries["Kazrune"].version = 7;
    entries["Kazrune"].files = {BundleMember{"KazruneHost.exe", md5Hex(host), 0, ""}};
    PatchRegister doc;
    doc.patches = entries;
    // The same folder read by exact names, and read as Windows reads names.
    PatchRegisterClient exact(GameFolder(app.path(), false));
    // install() hands the register over directly, so no server is needed for it.
    exact.install(doc);
    pr = std::make_unique<PatchRegisterClient>(GameFolder(app.path(), true));
    pr->install(doc);

    struct Case {
        std::string listed, asOnWindows;
    } cases[] = {
        {"wow.exe", "Wow.exe"},
        {"WOW.EXE", "Wow.exe"},
        {"Wow.exe", "Wow.exe"},
        {"KAZRUNEHOST.EXE", "KazruneHost.exe"},
        {"Extensions/KZR-UI/b.lua", "Extensions/kzr-ui/b.lua"},
        {"Extensions/kzr-ui/B.LUA", "Extensions/kzr-ui/b.lua"},
        {"wow.exe.bak", "wow.exe.bak"}, // unknown to the register: as listed
        {"patch-A.MPQ", "patch-A.MPQ"},
    };
    for (const auto& c : cases) {
        // Case is ignored along the whole path, folders included, and the names of a bundle's
        // files are matched as well as those of the entries.
        EXPECT_EQ(registerNameOfStaged(doc, c.listed, true), c.asOnWindows) << c.listed;
        EXPECT_EQ(registerNameOfStaged(doc, c.listed, false), c.listed) << c.listed;
    }

    app.write("temp_patches/wow.exe", wow);
    // Stored under the name as staged, wow.exe, while the entry inside is spelled as in the
    // register.
    rememberStagedOrigin(app.folder(), "wow.exe", {"Wow.exe", "3"});
    app.write("temp_patches/KAZRUNEHOST.EXE", host);
    app.write("temp_patches/Extensions/KZR-UI/b.lua", lua);
    app.write("Wow.exe", "old client");

    // The exact client lists the names as they are on disk; the other one below turns them into
    // the register's names.
    EXPECT_EQ(getPendingPatches(exact, ""), (Names{"KAZRUNEHOST.EXE", "wow.exe", "Extensions/KZR-UI/b.lua"}));
    EXPECT_EQ(getPendingPatches(*pr, ""), (Names{"KazruneHost.exe", "Wow.exe", "Extensions/kzr-ui/b.lua"}));
    // The exclusion is compared with the register's name, so "Wow.exe" leaves out the file staged
    // as wow.exe.
    EXPECT_EQ(getPendingPatches(*pr, "Wow.exe"), (Names{"KazruneHost.exe", "Extensions/kzr-ui/b.lua"}));

    // The entry in transfer is left alone by whatever name its staged file lists.
    InstallResult held = installPendingPatches(*pr, "Wow.exe");
    // The two are the host and the Lua file; wow.exe stays staged until the next pass, which names
    // nothing in transfer.
    EXPECT_EQ(held.installedCount, 2);
    EXPECT_EQ(app.read("temp_patches/wow.exe"), wow);
    EXPECT_EQ(app.read("Utils/KazruneHost.exe"), host);
    EXPECT_EQ(app.read("Extensions/kzr-ui/b.lua"), lua);
    EXPECT_TRUE(log.hasLine("INFO", "Installed pending patch: KazruneHost.exe"));
    EXPECT_TRUE(log.hasLine("INFO", "Pending patch checksum validation: true for Extensions/kzr-ui/b.lua"));

    InstallResult r = installPendingPatches(*pr);
    EXPECT_EQ(r.installedCount, 1);
    EXPECT_TRUE(r.failedPatches.empty());
    // The file was staged as wow.exe but replaces Wow.exe. On a file system that tells case apart,
    // using the listed name would have left the old client there beside a second file.
    EXPECT_EQ(app.read("Wow.exe"), wow);
    EXPECT_FALSE(app.exists("temp_patches/wow.exe"));
    // The origin's record lies under the staged spelling and has to be removed by that name, or it
    // would outlive its copy.
    EXPECT_FALSE(app.exists("temp_patches/.origins/wow.exe"));
    // Both the key and the entry have the register's spelling here, although the origin was stored
    // under wow.exe.
    EXPECT_EQ(r.origins, (std::map<std::string, StagedOrigin>{{"Wow.exe", {"Wow.exe", "3"}}}));
    EXPECT_TRUE(log.hasLine("INFO", "Pending patch checksum validation: true for Wow.exe"));
    EXPECT_TRUE(log.hasLine("INFO", "Installed pending patch: Wow.exe"));
    EXPECT_EQ(heads("/EXE/Wow.exe") + heads("/EXE/wow.exe"), 0) << "verified by the register's SHA-256";
}
