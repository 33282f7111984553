#include "core/support/digest.h"
#include "core/download/downloader.h"
#include "core/game/game_layout.h"
#include "core/files/staging.h"
#include "download_support.h"
#include "stand_in_game.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace brantock;
using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

// The members' order matters: pr is built from the folder in app, so app must be declared before
// it and is destroyed after it.
class Downloads : public ::testing::Test {
protected:
    void SetUp() override { server().clear(); }

    // The transfer folder holds nothing once a download has ended.
    void expectNoPartials() const {
        // A folder that does not exist counts as empty. If it cannot be read, is_empty returns
        // false and the expectation fails without an exception.
        std::error_code ec;
        fs::path dir = fs::path(app.join("temp_patches")) / ".partial";
        EXPECT_TRUE(!fs::exists(dir) || fs::is_empty(dir, ec)) << "a partial file was left behind";
    }

    // The server's URL ends in a slash, so the path's leading one is cut off. An empty path would
    // make substr throw.
    std::string url(std::string_view serverPath) const { return server().url() + std::string(serverPath.substr(1)); }

    TempAppDir app;
    LogCapture log;
    // A plain client without a register of the test's own. Tests that need versions, checksums or
    // bundles replace it through registerWith.
    std::unique_ptr<PatchRegisterClient> pr = std::make_unique<PatchRegisterClient>(app.folder());
};

// The state is passed separately because success has two outcomes: "updated" for a file in its
// final place and "pending" for one that waits in the staging folder.
void expectSuccess(const DownloadResult& r, const std::string& name, const std::string& state) {
    EXPECT_EQ(r.filename, name);
    EXPECT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.message, "Downloaded " + name);
    EXPECT_EQ(stateWord(r.finalState), state);
}

// A failed download reports "missing" even where an earlier copy is still installed, so tests
// check the surviving copy themselves.
void expectFailure(const DownloadResult& r, const std::string& name, const std::string& message) {
    EXPECT_EQ(r.filename, name);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, message);
    EXPECT_EQ(stateWord(r.finalState), "missing");
}

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A complete answer whose status line the test writes itself.
Handler raw(std::string bytes) {
    // Captures a copy of the bytes, since the handler runs after this function has returned. They
    // go out as they are: a Content-Length in them has to be right, or wrong on purpose.
    return [=](const Request&, Connection& c) { c.send(bytes); };
}

} // namespace

TEST_F(Downloads, EachKindLandsInItsPlaceWithTheGameClosedAndRunning) {
    // closedAt and runningAt are the places below the game folder in the two rounds. An empty
    // runningLog means that no line is looked for; readme.txt needs none, as it goes to the same
    // place either way.
    struct Case {
        std::string name, serverPath, closedAt, runningAt, runningState, runningLog;
    };
    const std::vector<Case> cases = {
        {"patch-A.MPQ", "/MPQ/patch-A.MPQ", "Data/patch-A.MPQ", "temp_patches/patch-A.MPQ", "pending",
         "WoW running - patch-A.MPQ staged for later install"},
        {"WowClient64.exe", "/EXE64/WowClient64.exe", "WowClient64.exe", "temp_patches/WowClient64.exe", "pending",
         "WoW running - staging WowClient64.exe to temp"},
        {"Extensions\\kzr-ui\\ui.dll", "/KZR/Extensions/kzr-ui/ui.dll", "Extensions/kzr-ui/ui.dll",
         "temp_patches/Extensions/kzr-ui/ui.dll", "pending",
         "WoW running - staging Extensions\\kzr-ui\\ui.dll to temp"},
        {"KazruneHost.exe", "/KZR/KazruneHost.exe", "Utils/KazruneHost.exe", "temp_patches/KazruneHost.exe", "pending",
         "WoW running - staging KazruneHost.exe to temp"},
        {"Wow.exe", "/EXE/Wow.exe", "Wow.exe", "temp_patches/Wow.exe", "pending",
         "WoW running - downloading Wow.exe to temp"},
        {"WOW.EXE", "/EXE/WOW.EXE", "WOW.EXE", "temp_patches/WOW.EXE", "pending",
         "WoW running - downloading WOW.EXE to temp"},
        {"readme.txt", "/MPQ/readme.txt", "readme.txt", "readme.txt", "updated", ""},
    };
    // Length and seed depend on case and round, so a file that landed in the wrong place or was
    // left from the other round cannot pass. Case 2 in round 2, for instance, has 70002 bytes from
    // seed 22.
    auto content = [](size_t i, unsigned round) { return randomBytes(70000 + i, unsigned(i * 10 + round)); };

    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name + " with the game closed");
        server().file(c.serverPath, content(i, 1));
        DownloadRun run(c.name, *pr);
        expectSuccess(run.result(), c.name, "updated");
        EXPECT_EQ(app.read(c.closedAt), content(i, 1));
        EXPECT_TRUE(log.hasLine("INFO", "Downloading " + c.name + " from " + url(c.serverPath)));
        auto progress = run.progress();
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back().filename, c.name);
        EXPECT_EQ(progress.back().downloaded, int64_t(70000 + i));
        EXPECT_EQ(progress.back().total, int64_t(70000 + i));
    }
    EXPECT_TRUE(log.hasLine("INFO", "Installed patch-A.MPQ to Data/"));
    // With the game closed even the archive, which travels through the staging folder, leaves
    // nothing waiting there.
    EXPECT_TRUE(getPendingPatches(app.folder(), "").empty());

    // Counts as the running game until the test ends, so the round with the game closed has to
    // come first.
    StandInGame game;
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name + " with the game running");
        server().file(c.serverPath, content(i, 2));
        DownloadRun run(c.name, *pr);
        expectSuccess(run.result(), c.name, c.runningState);
        EXPECT_EQ(app.read(c.runningAt), content(i, 2));
        // In the second round the installed copy must still hold the bytes of the first.
        // readme.txt is left out because its one place has just been overwritten.
        if (c.runningAt != c.closedAt) {
            EXPECT_EQ(app.read(c.closedAt), content(i, 1)) << "the working copy was touched";
        }
        if (!c.runningLog.empty()) {
            EXPECT_TRUE(log.hasLine("INFO", c.runningLog));
        }
    }
    // Top-level names come first in byte order, capitals before small letters, and names in
    // subfolders follow. "WOW.EXE" and "Wow.exe" are two entries here, which needs a file system
    // that tells cases apart.
    EXPECT_EQ(getPendingPatches(app.folder(), ""),
              (std::vector<std::string>{"KazruneHost.exe", "WOW.EXE", "Wow.exe", "WowClient64.exe", "patch-A.MPQ",
                                        "Extensions/kzr-ui/ui.dll"}));
    expectNoPartials();
}

TEST_F(Downloads, BundlesWithTheGameClosedAndRunning) {
    // The sizes fall from member to member, so the progress count drops visibly where the next
    // member starts.
    std::string dll = randomBytes(150000, 1), d3d9 = randomBytes(70000, 2), host = randomBytes(5, 3);
    nlohmann::json files = {{{"name", "Kazrune.dll"}, {"checksum", md5Hex(dll)}},
                            {{"name", "d3d9.dll"}, {"checksum", md5Hex(d3d9)}},
                            {{"name", "KazruneHost.exe"}, {"checksum", md5Hex(host)}}};
    pr = registerWith(app.folder(), nlohmann::json{{"patches",
                                                    {{"Kazrune", {{"version", 4}, {"files", files}}},
                                                     {"Empty", {{"version", 1}, {"files", nlohmann::json::array()}}}}}}
                                        .dump());
    server().file("/KZR/Kazrune.dll", dll);
    server().file("/KZR/d3d9.dll", d3d9);
    server().file("/KZR/KazruneHost.exe", host);
    server().file("/MPQ/Empty", "single file");
    {
        DownloadRun run("Kazrune", *pr);
        expectSuccess(run.result(), "Kazrune", "updated");
        EXPECT_EQ(app.read("Kazrune.dll"), dll);
        EXPECT_EQ(app.read("d3d9.dll"), d3d9);
        EXPECT_EQ(app.read("Utils/KazruneHost.exe"), host);
        // Every message carries the bundle's name; the counts restart for each member.
        auto progress = run.progress();
        // A restart is a count that does not rise. The first member ends at 150000, the second
        // starts with at most 65536 and ends at 70000, and the third has 5 bytes: three members,
        // two restarts.
        int restarts = 0;
        for (size_t i = 0; i < progress.size(); ++i) {
            EXPECT_EQ(progress[i].filename, "Kazrune");
            if (i > 0 && progress[i].downloaded <= progress[i - 1].downloaded)
                ++restarts;
        }
        EXPECT_EQ(restarts, 2);
        EXPECT_EQ(progress.back().downloaded, 5);
        EXPECT_EQ(progress.back().total, 5);
    }
    {
        // An entry with an empty member list is one file under its own name.
        DownloadRun run("Empty", *pr);
        expectSuccess(run.result(), "Empty", "updated");
        EXPECT_EQ(app.read("Empty"), "single file");
    }
    StandInGame game;
    // The server still holds the members, so the same bundle is fetched again, this time into the
    // staging folder.
    DownloadRun run("Kazrune", *pr);
    expectSuccess(run.result(), "Kazrune", "pending");
    EXPECT_EQ(app.read("temp_patches/Kazrune.dll"), dll);
    // The staged copy lies directly in temp_patches; the Utils folder belongs to the final place
    // alone.
    EXPECT_EQ(app.read("temp_patches/KazruneHost.exe"), host);
}

TEST_F(Downloads, ABundleStopsAtItsFirstFailingMember) {
    std::string good = randomBytes(1000, 1), wanted = randomBytes(1000, 2);
    // The order of this list is the test: the first member succeeds, the second fails in both
    // cases, and the third shows that nothing is requested after a failure.
    nlohmann::json files = {{{"name", "d3d9.dll"}, {"checksum", md5Hex(good)}},
                            {{"name", "Kazrune.dll"}, {"checksum", md5Hex(wanted)}},
                            {{"name", "KazruneHost.exe"}, {"checksum", ""}}};
    pr = registerWith(app.folder(),
                      nlohmann::json{{"patches", {{"Kazrune", {{"version", 4}, {"files", files}}}}}}.dump());
    struct Case {
        Handler second;
        std::string message;
    };
    const Case cases[] = {
        {withStatus(200, "tampered bytes", "application/octet-stream"), "Kazrune.dll: Checksum validation failed"},
        {withStatus(404, "<html>gone</html>"), "Kazrune.dll: Download failed: HTTP 404 Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        server().clear();
        // Both old copies are written anew for each case, because the one before has replaced
        // d3d9.dll with the good bytes.
        app.write("d3d9.dll", "old d3d9");
        app.write("Kazrune.dll", "old dll");
        server().file("/KZR/d3d9.dll", good);
        server().route("/KZR/Kazrune.dll", c.second);
        server().file("/KZR/KazruneHost.exe", "host");
        DownloadRun run("Kazrune", *pr);
        // The result keeps the bundle's name as filename and names the failing member at the start
        // of the message.
        expectFailure(run.result(), "Kazrune", c.message);
        EXPECT_EQ(app.read("d3d9.dll"), good) << "a member placed before the failure stays";
        EXPECT_EQ(app.read("Kazrune.dll"), "old dll") << "the earlier copy must survive byte for byte";
        EXPECT_EQ(server().hits("/KZR/KazruneHost.exe"), 0) << "later members are not attempted";
        expectNoPartials();
    }
    EXPECT_TRUE(log.has("Checksum mismatch for Kazrune.dll"));
}

TEST_F(Downloads, DeclaredLengths) {
    {
        SCOPED_TRACE("no declared length");
        std::string body = randomBytes(200000);
        server().route("/MPQ/nolength.mpq", withoutLength(body));
        DownloadRun run("nolength.mpq", *pr);
        expectSuccess(run.result(), "nolength.mpq", "updated");
        EXPECT_EQ(app.read("Data/nolength.mpq"), body);
        auto progress = run.progress();
        ASSERT_FALSE(progress.empty());
        // Without a declared length the total is -1 in each message, so a reader cannot work out a
        // percentage.
        for (const auto& p : progress)
            EXPECT_EQ(p.total, -1);
        EXPECT_EQ(progress.back().downloaded, 200000);
    }
    {
        SCOPED_TRACE("declared length 0");
        server().file("/MPQ/empty.mpq", "");
        DownloadRun run("empty.mpq", *pr);
        expectSuccess(run.result(), "empty.mpq", "updated");
        EXPECT_TRUE(app.exists("Data/empty.mpq"));
        EXPECT_EQ(app.read("Data/empty.mpq"), "");
        // No bytes arrive, hence no progress message, yet an empty file is placed and the download
        // succeeds.
        EXPECT_TRUE(run.progress().empty());
    }
    {
        SCOPED_TRACE("one message per chunk of at most 64 KiB");
        std::string body = randomBytes((1 << 20) + 5);
        server().file("/MPQ/big.mpq", body);
        DownloadRun run("big.mpq", *pr);
        expectSuccess(run.result(), "big.mpq", "updated");
        auto progress = run.progress();
        // 1048581 bytes are sixteen pieces of 65536 and a rest of 5, so at least 17 messages.
        // Smaller reads may make more, which is why there is no upper limit.
        ASSERT_GE(progress.size(), 17u);
        int64_t last = 0;
        for (const auto& p : progress) {
            // Counts must rise strictly: a message without new bytes would be a fault here.
            EXPECT_GT(p.downloaded, last);
            EXPECT_LE(p.downloaded - last, 65536);
            EXPECT_EQ(p.total, int64_t(body.size()));
            last = p.downloaded;
        }
        EXPECT_EQ(last, int64_t(body.size()));
    }
}

TEST_F(Downloads, TheProgressSendWaitsWhileTheQueueIsFull) {
    // 8388608 bytes make at least 128 messages, twice what the queue holds, so the transfer cannot
    // finish unless somebody reads.
    std::string body = randomBytes(8 << 20);
    server().file("/MPQ/held.mpq", body);
    DownloadRun run("held.mpq", *pr, /*read=*/false);
    // The deadline keeps the test from waiting forever if the queue never fills; the ASSERT after
    // the loop then reports it.
    auto until = Clock::now() + std::chrono::seconds(10);
    while (run.progressQueue.size() < 64 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(run.progressQueue.size(), 64u);
    // Nothing can be waiting on anything else now: the transfer is held by the full queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(run.progressQueue.size(), 64u);
    // The result comes after the last progress message, so there can be none while the transfer is
    // held.
    EXPECT_EQ(run.resultQueue.size(), 0u);
    // Must come before result(): the transfer has more messages than the queue has room for and
    // ends only once they are taken out.
    run.startReading();
    expectSuccess(run.result(), "held.mpq", "updated");
    EXPECT_GE(run.progress().size(), size_t(body.size() / 65536));
    EXPECT_EQ(app.read("Data/held.mpq"), body);
}

TEST_F(Downloads, AStatusOtherThan200Fails) {
    struct Case {
        std::string name;
        Handler handler; // none: the server's own 404 page
        std::string error;
    };
    // A status line without a reason gets the standard text for its code, while a reason sent by
    // the server is kept as it is. 206 fails although it is a 2xx code, as its body may be just a
    // part of the file.
    const std::vector<Case> cases = {
        {"page.mpq", nullptr, "HTTP 404 Not Found"},
        {"bare.mpq", raw("HTTP/1.1 404\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"), "HTTP 404 Not Found"},
        {"busy.mpq", raw("HTTP/1.1 503 Busy Right Now\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy"),
         "HTTP 503 Busy Right Now"},
        {"partial.mpq", raw("HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\nConnection: close\r\n\r\nabcd"),
         "HTTP 206 Partial Content"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.write("temp_patches/" + c.name, "earlier staged copy");
        if (c.handler)
            server().route("/MPQ/" + c.name, c.handler);
        DownloadRun run(c.name, *pr);
        expectFailure(run.result(), c.name, "Download failed: " + c.error);
        EXPECT_TRUE(log.hasLine("ERROR", "Download failed for " + c.name + ": " + c.error));
        // The body of an error page is not part of the file and must not be reported as progress.
        EXPECT_TRUE(run.progress().empty());
        EXPECT_EQ(app.read("temp_patches/" + c.name), "earlier staged copy");
        EXPECT_FALSE(app.exists("Data/" + c.name));
    }
    expectNoPartials();
}

TEST_F(Downloads, RedirectsAreFollowed) {
    std::string body = randomBytes(3000);
    server().route("/MPQ/moved.mpq", redirectTo("/elsewhere/real.mpq"));
    server().file("/elsewhere/real.mpq", body);
    DownloadRun run("moved.mpq", *pr);
    expectSuccess(run.result(), "moved.mpq", "updated");
    // The file takes its name from the request, not from the address the redirect led to.
    EXPECT_EQ(app.read("Data/moved.mpq"), body);
}

TEST_F(Downloads, ReadErrorsKeepTheEarlierCopy) {
    // One second instead of the usual 30 lets the stalled transfers fail soon. The limit is put
    // back at the end because the context is shared with later tests.
    downloadContext().idleLimitSeconds = 1;
    struct Case {
        Handler handler;
        std::string error; // empty: the HTTP client's own text
    };
    // The first body ends early after 100000 of 300000 declared bytes, the second stops after
    // 70000. The third goes on, but with pauses of 1500 ms, longer than the limit of 1 s: the gap
    // between arrivals is what counts.
    const Case cases[] = {
        {shortBody(randomBytes(100000), 300000), ""},
        {stall(randomBytes(70000), 300000), "nothing received for 1 s"},
        {trickle(randomBytes(300000), 100000, 1500), "nothing received for 1 s"},
    };
    for (const auto& c : cases) {
        app.write("Wow.exe", "working copy");
        server().route("/EXE/Wow.exe", c.handler);
        DownloadRun run("Wow.exe", *pr);
        const auto& r = run.result();
        EXPECT_FALSE(r.success);
        EXPECT_EQ(stateWord(r.finalState), "missing");
        ASSERT_EQ(r.message.rfind("Read error: ", 0), 0u) << r.message;
        if (!c.error.empty()) {
            EXPECT_EQ(r.message, "Read error: " + c.error);
        }
        // The prefix "Read error: " has 12 characters; the text behind it must be the same in the
        // log as in the result.
        EXPECT_TRUE(log.hasLine("ERROR", "Download read error for Wow.exe: " + r.message.substr(12)));
        // Bytes had arrived before the failure, so this is an interrupted transfer and not a
        // refused one, and the working copy still had to survive it.
        EXPECT_FALSE(run.progress().empty());
        EXPECT_EQ(app.read("Wow.exe"), "working copy");
        expectNoPartials();
    }
    downloadContext().idleLimitSeconds = 30;
}

TEST_F(Downloads, ASizeThatDiffersFromTheDeclaredLengthFails) {
    // Chunked framing sets the body's end; the Content-Length beside it says 100.
    std::string body(50, 'x');
    // Chunk sizes are hexadecimal: 32 announces the 50 bytes of the body, and the chunk of size 0
    // ends it. The transfer thus finishes cleanly, and only the comparison with the declared 100
    // bytes can fail it.
    server().route("/MPQ/short.mpq",
                   raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
                       "\r\n32\r\n" +
                       body + "\r\n0\r\n\r\n"));
    app.write("temp_patches/short.mpq", "earlier staged copy");
    DownloadRun run("short.mpq", *pr);
    expectFailure(run.result(), "short.mpq", "Size validation failed");
    EXPECT_TRUE(log.hasLine("ERROR", "Size mismatch for short.mpq: expected 100, got 50"));
    EXPECT_EQ(app.read("temp_patches/short.mpq"), "earlier staged copy");
    expectNoPartials();
}

TEST_F(Downloads, CancelWithinOneSecond) {
    std::string body = randomBytes(400000);
    struct Case {
        std::string what;
        Handler handler;
        bool before;     // cancelled before the download starts
        bool afterBytes; // cancelled once bytes arrived
    };
    // The cases cover the points at which a transfer can be waiting: not started, no answer yet,
    // an answer without a body, a body that has stopped, and one that still flows. Cancelling has
    // to break each of these waits.
    const Case cases[] = {
        {"before the start", stall("", 400000), true, false},
        {"while the server sends no answer", [](const Request&, Connection& c) { c.hold(); }, false, false},
        {"while the server stalls before the first byte", stall("", 400000), false, false},
        {"while the server stalls in the middle", stall(body.substr(0, 70000), 400000), false, true},
        {"while the body trickles in", trickle(body, 4096, 50), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server().clear();
        app.write("temp_patches/c.mpq", "earlier staged copy");
        server().route("/MPQ/c.mpq", c.handler);
        auto cancel = std::make_shared<CancelSignal>();
        if (c.before)
            cancel->close();
        // This time counts for the case cancelled beforehand. For the others it is taken again
        // right before the cancel, so that waiting for the transfer to get going is not measured.
        auto start = Clock::now();
        DownloadRun run("c.mpq", *pr, true, cancel);
        if (!c.before) {
            if (c.afterBytes) {
                // A progress message proves that part of the body has arrived. Without this wait
                // the cancel could come before the first byte and repeat an earlier case.
                ASSERT_TRUE(run.waitForProgress());
            } else {
                // No body byte will come in these cases, so there is no progress to wait for; the
                // request reaching the server is the sign that the transfer has begun.
                while (server().hits("/MPQ/c.mpq") == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            start = Clock::now();
            run.cancel();
        }
        expectFailure(run.result(), "c.mpq", "Cancelled");
        EXPECT_LT(secondsSince(start), 1.0);
        EXPECT_EQ(app.read("temp_patches/c.mpq"), "earlier staged copy");
        expectNoPartials();
    }
    // The capture spans the whole test, hence one line for each of the five cases.
    EXPECT_EQ(log.count("Download cancelled: c.mpq"), 5);
}

TEST_F(Downloads, TheNameIsEscapedInTheURL) {
    std::string name = "Extensions\\My Mod#1\\100%?\xC3\xA9.dll";
    // Backslashes become slashes and stay separators. Within the parts, a space turns into %20, #
    // into %23, % into %25, ? into %3F, and the two UTF-8 bytes of the accented letter into
    // %C3%A9.
    std::string path = "/KZR/Extensions/My%20Mod%231/100%25%3F%C3%A9.dll";
    server().file(path, "escaped");
    EXPECT_EQ(downloadURL(name), url(path));
    DownloadRun run(name, *pr);
    expectSuccess(run.result(), name, "updated");
    // On disk the name stands unescaped; the escapes belong to the URL alone.
    EXPECT_EQ(app.read("Extensions/My Mod#1/100%?\xC3\xA9.dll"), "escaped");
    EXPECT_TRUE(log.hasLine("INFO", "Downloading " + name + " from " + url(path)));
}

TEST_F(Downloads, NamesThatCouldLeaveTheGameFolderAreRefused) {
    // Four ways out: climbing from the start, climbing after a harmless first folder, an absolute
    // path, and a drive letter.
    for (std::string name : {"../evil.dll", "Extensions/../../evil.dll", "/etc/evil.mpq", "C:evil.exe"}) {
        SCOPED_TRACE(name);
        // An empty path is the sign of refusal, so callers must check for it before they join or
        // open anything.
        EXPECT_EQ(resolveDownloadPath(app.folder(), name), "");
        DownloadRun run(name, *pr);
        expectFailure(run.result(), name, "File creation failed: the name could leave the game folder");
    }
    // The names are turned down before a request is sent.
    EXPECT_TRUE(server().requests().empty());
}

TEST_F(Downloads, AFullDiskFailsTheTransferAndKeepsTheEarlierCopy) {
    app.write("Wow.exe", "working copy");
    server().file("/EXE/Wow.exe", randomBytes(1 << 20));
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the file size limit raises SIGXFSZ, which by default ends the process. Ignored,
    // it lets the write return an error that the download can report.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // 262144 bytes, a quarter of the served file. Just the soft limit is lowered, because an
    // unprivileged process could not raise the hard one again.
    small.rlim_cur = 256 << 10; // writes beyond this fail as on a full disk
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    DownloadResult r;
    {
        DownloadRun run("Wow.exe", *pr);
        // Copied, since the run ends with this block. The checks wait until limit and handler are
        // restored, so that they do not run under the small limit.
        r = run.result();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(stateWord(r.finalState), "missing");
    EXPECT_EQ(r.message.rfind("Write error: ", 0), 0u) << r.message;
    EXPECT_TRUE(log.has("Download write error for Wow.exe: "));
    EXPECT_EQ(app.read("Wow.exe"), "working copy");
    expectNoPartials();
}

TEST_F(Downloads, TransfersStayOutOfSightAndLeftoversAreCleared) {
    // What a run that was killed during a transfer leaves behind.
    app.write("temp_patches/.partial/0123456789abcdef-7.part", "leftover");
    app.write("Wow.exe", "working copy");
    std::string body = randomBytes(300000);
    // 70000 bytes and then silence: the transfer stays unfinished for as long as the test looks at
    // the folders.
    server().route("/EXE/Wow.exe", stall(body.substr(0, 70000), 300000));
    {
        DownloadRun run("Wow.exe", *pr);
        ASSERT_TRUE(run.waitForProgress());
        // The leftover is cleared when a new transfer starts; no separate cleaning call is made
        // here.
        EXPECT_FALSE(app.exists("temp_patches/.partial/0123456789abcdef-7.part"));
        EXPECT_EQ(app.read("Wow.exe"), "working copy") << "a killed transfer would have cost the working copy";
        // The partial folder lies inside the staging folder, so it has to be left out of both
        // lists. Otherwise a half-received file could be taken for a staged patch and installed.
        EXPECT_TRUE(stagedNames(app.join("temp_patches")).empty());
        EXPECT_TRUE(getPendingPatches(app.folder(), "").empty());
        // The server would not send the rest, so the transfer is cancelled to end it without
        // waiting for the idle limit.
        run.cancel();
        EXPECT_EQ(run.result().message, "Cancelled");
    }
    expectNoPartials();
}

// The same fixture under a suite name of its own. These tests put files in place by hand and then
// ask where they belong or have them installed.
class Placement : public Downloads {};

TEST_F(Placement, AnArchiveReplacesTheOldOneInOneStep) {
    app.write("temp_patches/p.mpq", "new archive");
    app.write("Data/p.mpq", "old archive");
    EXPECT_EQ(stateWord(installOrStage(app.folder(), "p.mpq", app.join("temp_patches/p.mpq"))), "updated");
    EXPECT_EQ(app.read("Data/p.mpq"), "new archive");
    // The archive is moved, not copied: a staged copy left behind would be listed as pending
    // again.
    EXPECT_FALSE(app.exists("temp_patches/p.mpq"));
    EXPECT_TRUE(log.hasLine("INFO", "Installed p.mpq to Data/"));

    // A name that is an application binary and an archive is placed as an archive.
    app.write("temp_patches/Extensions/a.mpq", "both");
    // Data/Extensions exists before the call, so this case does not say whether a missing target
    // folder would be created.
    fs::create_directories(app.join("Data/Extensions"));
    EXPECT_EQ(stateWord(installOrStage(app.folder(), "Extensions/a.mpq", app.join("temp_patches/Extensions/a.mpq"))),
              "updated");
    EXPECT_EQ(app.read("Data/Extensions/a.mpq"), "both");
}

// A rename has to change both folders, so one read-only folder is enough to stop it. An install
// that deleted the old archive first would succeed at that in Data/ and then have nothing to put
// there.
TEST_F(Placement, AFailedMoveKeepsTheOldArchiveAndTheNewOneStaged) {
    app.write("temp_patches/p.mpq", "new archive");
    app.write("Data/p.mpq", "old archive");
    // The staging folder refuses the rename; the Data folder would allow a delete.
    ::chmod(app.path().c_str(), 0755);
    ::chmod(app.join("Data").c_str(), 0777);
    ::chmod(app.join("temp_patches").c_str(), 0555);
    // Starts as Unknown, so the expected Pending can only come from the call.
    PatchState state = PatchState::Unknown;
    // The superuser is not bound by permission bits, and the rename would succeed when the tests
    // run as root.
    withoutPrivileges([&] { state = installOrStage(app.folder(), "p.mpq", app.join("temp_patches/p.mpq")); });
    ::chmod(app.join("temp_patches").c_str(), 0755);
    EXPECT_EQ(state, PatchState::Pending);
    EXPECT_TRUE(log.has("Failed to install p.mpq: "));
    EXPECT_EQ(app.read("Data/p.mpq"), "old archive");
    EXPECT_EQ(app.read("temp_patches/p.mpq"), "new archive");
    EXPECT_EQ(getPendingPatches(app.folder(), ""), std::vector<std::string>{"p.mpq"});
}

// None of these files is created, so for them the state follows from name and path alone. No game
// runs here either: what makes a binary pending is that its path is its own place in the staging
// folder.
TEST_F(Placement, StatesByKindAndPlace) {
    std::string temp = app.join("temp_patches");
    struct Case {
        std::string name, localPath, state;
    };
    const std::vector<Case> cases = {
        // Staged at download time: pending even though the game has closed since.
        {"KazruneHost.exe", temp + "/KazruneHost.exe", "pending"},
        {"Extensions/kzr-ui/ui.dll", temp + "/Extensions/kzr-ui/ui.dll", "pending"},
        {"KazruneHost.exe", app.join("Utils/KazruneHost.exe"), "updated"},
        {"WowClient64.exe", app.join("WowClient64.exe"), "updated"},
        {"Wow.exe", temp + "/Wow.exe", "pending"},
        {"wOw.ExE", temp + "/wOw.ExE", "pending"},
        {"KAZRUNEHOST.EXE", temp + "/KAZRUNEHOST.EXE", "pending"},
        {"kazrunehost.exe", app.join("Utils/kazrunehost.exe"), "updated"},
        {"wowclient64.EXE", temp + "/wowclient64.EXE", "pending"},
        {"Wow.exe", app.join("Wow.exe"), "updated"},
        {"Wow.exe", temp + "/sub/Wow.exe", "updated"}, // only the staging folder itself counts
        {"readme.txt", app.join("readme.txt"), "updated"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stateWord(installOrStage(app.folder(), c.name, c.localPath)), c.state)
            << c.name << " at " << c.localPath;
}

TEST_F(Placement, AnArchivePlacedWhileTheGameRunsStaysStaged) {
    app.write("temp_patches/p.mpq", "new archive");
    app.write("Data/p.mpq", "old archive");
    // Started after the archive was staged and before the call, so the game is looked for when the
    // archive is placed, not just when it is downloaded.
    StandInGame game;
    EXPECT_EQ(stateWord(installOrStage(app.folder(), "p.mpq", app.join("temp_patches/p.mpq"))), "pending");
    EXPECT_TRUE(log.hasLine("INFO", "WoW running - p.mpq staged for later install"));
    EXPECT_EQ(app.read("Data/p.mpq"), "old archive");
    EXPECT_EQ(app.read("temp_patches/p.mpq"), "new archive");
}

TEST_F(Placement, IsStagedPath) {
    std::string temp = app.join("temp_patches");
    struct Case {
        std::string path;
        bool staged;
    };
    // What counts is lying below the folder, by whole path parts: the folder itself is not staged
    // in any spelling, "..foo" is an ordinary name, and a ".." that leads to Data/ leaves the
    // folder although the text begins with it.
    const std::vector<Case> cases = {
        {temp, false},
        {temp + "/", false},
        {temp + "/.", false},
        {temp + "/p.mpq", true},
        {temp + "/Extensions/kzr-ui/ui.dll", true},
        {temp + "/..foo", true},
        {temp + "/../Data/p.mpq", false},
        {app.join("Data/p.mpq"), false},
        {app.path(), false},
        {"temp_patches/p.mpq", false}, // a relative path cannot be compared with the folder
    };
    for (const auto& c : cases)
        EXPECT_EQ(isStagedPath(app.folder(), c.path), c.staged) << c.path;
}

TEST_F(Placement, DownloadPathsFollowTheKinds) {
    std::string temp = app.join("temp_patches");
    // An empty expected path means that the name is refused. Where closed and running are the same
    // and lie outside the staging folder, as for other.exe, the file is written in place even
    // during the game.
    struct Case {
        std::string name, closed, running;
    };
    const std::vector<Case> cases = {
        {"patch-A.MPQ", temp + "/patch-A.MPQ", temp + "/patch-A.MPQ"}, // always through the staging folder
        {"KazruneHost.exe", app.join("Utils/KazruneHost.exe"), temp + "/KazruneHost.exe"},
        {"Extensions\\a\\b.dll", app.join("Extensions/a/b.dll"), temp + "/Extensions/a/b.dll"},
        {"Wow.exe", app.join("Wow.exe"), temp + "/Wow.exe"},
        {"other.exe", app.join("other.exe"), app.join("other.exe")},
        // The texts Windows opens the same files for are placed as those files are.
        {"WOW.EXE", app.join("WOW.EXE"), temp + "/WOW.EXE"},
        {"wow.exe", app.join("wow.exe"), temp + "/wow.exe"},
        {"kazrunehost.EXE", app.join("Utils/kazrunehost.EXE"), temp + "/kazrunehost.EXE"},
        {"WOWCLIENT64.EXE", app.join("WOWCLIENT64.EXE"), temp + "/WOWCLIENT64.EXE"},
        {"extensions/a/b.dll", app.join("extensions/a/b.dll"), temp + "/extensions/a/b.dll"},
        {"PATCH-B.mpq", temp + "/PATCH-B.mpq", temp + "/PATCH-B.mpq"},
        {"Wow.exe.bak", app.join("Wow.exe.bak"), app.join("Wow.exe.bak")},
        // Refused everywhere: Windows would open "Wow.exe" or an alias of another file.
        {"Wow.exe.", "", ""},
        {"Wow.exe ", "", ""},
        {"BRANTO~1.EXE", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolveDownloadPath(app.folder(), c.name), c.closed) << c.name;
    // Between the two loops on purpose: it counts as running until the test ends, so the paths for
    // the closed game have to be asked for first.
    StandInGame game;
    for (const auto& c : cases)
        EXPECT_EQ(resolveDownloadPath(app.folder(), c.name), c.running) << c.name;
}

// Consecutive downloads from one server travel over one kept connection.
TEST_F(Downloads, ConsecutiveDownloadsShareOneConnection) {
    nlohmann::json reg = {{"patches", nlohmann::json::object()}};
    for (int i = 0; i < 5; ++i) {
        std::string name = "f" + std::to_string(i) + ".mpq";
        server().file("/MPQ/" + name, std::string(1000 + i, 'x'));
        reg["patches"][name] = {{"version", 1}};
    }
    pr = registerWith(app.folder(), reg.dump());
    for (int i = 0; i < 5; ++i) {
        DownloadRun run("f" + std::to_string(i) + ".mpq", *pr);
        EXPECT_TRUE(run.result().success) << run.result().message;
    }
    std::set<int> used;
    // Each request carries the number of the connection it came on, so a set with one number means
    // that the five downloads shared it.
    for (const auto& r : server().requests())
        used.insert(r.connection);
    EXPECT_EQ(used.size(), 1u);
    EXPECT_LE(server().connections(), 1);
}

// Eight downloads at once, each followed by more: every one keeps its connection for
// the next, so the server sees eight connections, not one per file.
TEST_F(Downloads, DownloadsAtOnceKeepTheirConnections) {
    // 8 lanes with 4 files each make 32 downloads, so opening a connection per file would be far
    // above the limit of 8 checked at the end.
    constexpr int lanes = 8, perLane = 4;
    nlohmann::json reg = {{"patches", nlohmann::json::object()}};
    for (int i = 0; i < lanes * perLane; ++i) {
        std::string name = "c" + std::to_string(i) + ".mpq";
        // A complete answer after a short wait: the transfers overlap, the connection stays open.
        server().route("/MPQ/" + name, [](const testsupport::Request& req, testsupport::Connection& c) {
            c.pause(20);
            c.respond(req, 200, std::string(2000, 'c'));
        });
        reg["patches"][name] = {{"version", 1}};
    }
    pr = registerWith(app.folder(), reg.dump());
    std::vector<std::thread> threads;
    // The lanes add to it at the same time, so it has to be atomic; it is compared after the
    // joins.
    std::atomic<int> succeeded{0};
    for (int lane = 0; lane < lanes; ++lane)
        threads.emplace_back([&, lane] {
            for (int k = 0; k < perLane; ++k) {
                // Gives each lane file numbers of its own: lane 2 with k = 3 fetches c11.mpq, and
                // no two lanes ask for the same file.
                DownloadRun run("c" + std::to_string(lane * perLane + k) + ".mpq", *pr);
                succeeded += run.result().success ? 1 : 0;
            }
        });
    // Joined before anything is checked, and before the locals that the threads hold by reference
    // go away.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(succeeded, lanes * perLane);
    EXPECT_LE(server().connections(), lanes);
}

// A final place that cannot be written (here a file where its folder should be, or a
// folder that is a link leading out): the earlier state stays and the result says why.
TEST_F(Downloads, AFinalPlaceThatCannotBeWrittenFailsTheDownload) {
    pr = registerWith(app.folder(),
                      R"({"patches": {"sub/readme.txt": {"version": 1}, "Utils/note.txt": {"version": 1}}})");
    server().file("/MPQ/sub/readme.txt", "text");
    server().file("/MPQ/Utils/note.txt", "note");
    app.write("sub", "a file where the folder would be");
    {
        DownloadRun run("sub/readme.txt", *pr);
        // The rest of the message is left open, since it depends on how the system words the
        // error.
        EXPECT_EQ(run.result().message.rfind("File creation failed: ", 0), 0u) << run.result().message;
        EXPECT_TRUE(log.has("ERROR - Failed to create file " + app.join("sub/readme.txt") + ": "));
        EXPECT_EQ(app.read("sub"), "a file where the folder would be");
    }
    TempAppDir outside;
    // The name "Utils/note.txt" is harmless as text, so the check of names lets it pass. It takes
    // a look at the real folder to see that the link leads elsewhere.
    fs::create_directory_symlink(outside.path(), app.join("Utils"));
    {
        DownloadRun run("Utils/note.txt", *pr);
        EXPECT_EQ(run.result().message,
                  "File creation failed: the folder " + app.join("Utils") + " leads out of the game folder");
        EXPECT_FALSE(fs::exists(outside.join("note.txt")));
    }
    expectNoPartials();
}

// Only names of the partials' own form are cleared from the partial folder; a link in
// its place is replaced by a real folder and whatever lies behind it stays.
TEST_F(Downloads, ThePartialFolderClearsOnlyItsOwnLeftovers) {
    app.write("temp_patches/.partial/0123456789abcdef-7.part", "leftover");
    app.write("temp_patches/.partial/notes.txt", "someone's notes");
    pr = registerWith(app.folder(), R"({"patches": {"a.mpq": {"version": 1}}})");
    server().file("/MPQ/a.mpq", "archive");
    {
        DownloadRun run("a.mpq", *pr);
        EXPECT_TRUE(run.result().success);
    }
    EXPECT_FALSE(app.exists("temp_patches/.partial/0123456789abcdef-7.part"));
    EXPECT_EQ(app.read("temp_patches/.partial/notes.txt"), "someone's notes");

    TempAppDir outside;
    // This name has the partials' own form, so the clearing would remove it if it followed the
    // link; the name alone does not protect it.
    outside.write("0123456789abcdef-9.part", "not ours either");
    // The real folder, with the notes still in it, has to go before a link can take its name.
    fs::remove_all(app.join("temp_patches/.partial"));
    fs::create_directory_symlink(outside.path(), app.join("temp_patches/.partial"));
    {
        DownloadRun run("a.mpq", *pr);
        EXPECT_TRUE(run.result().success);
    }
    EXPECT_EQ(outside.read("0123456789abcdef-9.part"), "not ours either");
    EXPECT_FALSE(fs::is_symlink(app.join("temp_patches/.partial")));
}

TEST_F(Downloads, Sha256IsCheckedOnTheBytesAsTheyStream) {
    const std::string small = randomBytes(70000, 7),
                      large = randomBytes(6 << 20, 8); // large: hashed beside the transfer
    const std::string memberBytes = randomBytes(5000, 9);
    auto upper = [](std::string s) {
        // toupper is undefined for negative values, which a plain char can have; hence the way
        // through unsigned char.
        for (char& ch : s)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return s;
    };
    // served is what the server sends and sha256 what the register lists, for the file itself or
    // for the bundle's one member. ok tells whether the download succeeds; logged is looked for
    // only when it does not.
    struct Case {
        const char* what;
        std::string name, serverPath, served, sha256;
        std::string rewrite; // what the verify hook writes over the finished file; empty: nothing
        bool ok;
        std::string logged;
    } cases[] = {
        {"a match in upper case", "patch-A.MPQ", "/MPQ/patch-A.MPQ", small, upper(sha256Hex(small)), "", true, ""},
        {"a large match", "patch-B.MPQ", "/MPQ/patch-B.MPQ", large, sha256Hex(large), "", true, ""},
        {"a mismatch", "patch-A.MPQ", "/MPQ/patch-A.MPQ", small, sha256Hex("other"), "", false,
         "Checksum mismatch for patch-A.MPQ: expected " + sha256Hex("other") + ", got " + sha256Hex(small)},
        {"a large mismatch", "patch-B.MPQ", "/MPQ/patch-B.MPQ", large + "x", sha256Hex(large), "", false,
         "Checksum mismatch for patch-B.MPQ: expected " + sha256Hex(large)},
        {"not 64 hexadecimal digits", "patch-A.MPQ", "/MPQ/patch-A.MPQ", small, "12ab", "", false,
         "Cannot verify patch-A.MPQ: its SHA-256 \"12ab\" is not 64 hexadecimal digits"},
        // The hash is of the bytes as they arrived: changing the file on disk afterwards
        // changes nothing, in either direction. A second read of the file would.
        {"wrong bytes put right on disk", "patch-A.MPQ", "/MPQ/patch-A.MPQ", small + "x", sha256Hex(small), small,
         false, "Checksum mismatch for patch-A.MPQ"},
        {"right bytes changed on disk", "patch-A.MPQ", "/MPQ/patch-A.MPQ", small, sha256Hex(small), small + "x", true,
         ""},
        {"a bundle member", "Kazrune", "/KZR/Kazrune.dll", memberBytes, sha256Hex("another dll"), "", false,
         "Checksum mismatch for Kazrune.dll: expected " + sha256Hex("another dll")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server().clear();
        app.write("Data/patch-A.MPQ", "earlier A");
        app.write("Data/patch-B.MPQ", "earlier B");
        app.write("Kazrune.dll", "earlier dll");
        // Both archives are listed in each case, and the digest is added to the one under test. A
        // bundle carries it on its member instead, so it gets an entry of another shape.
        nlohmann::json patches = {{"patch-A.MPQ", {{"version", 2}}}, {"patch-B.MPQ", {{"version", 2}}}};
        if (c.name == "Kazrune")
            patches["Kazrune"] = {{"version", 2}, {"files", {{{"name", "Kazrune.dll"}, {"sha256", c.sha256}}}}};
        else
            patches[c.name]["sha256"] = c.sha256;
        pr = registerWith(app.folder(), nlohmann::json{{"patches", patches}}.dump());
        server().file(c.serverPath, c.served);
        // The hook refers to this round's case by reference, so it must not outlive the round. It
        // is removed once result() has returned, when the transfer no longer needs it.
        if (!c.rewrite.empty())
            downloadContext().verifyHook = [&](const std::string& path) {
                std::ofstream(path, std::ios::binary | std::ios::trunc) << c.rewrite;
            };
        // A capture per case: the same mismatch text occurs in several cases, and a line from an
        // earlier one must not satisfy a later check.
        LogCapture caught;
        DownloadRun run(c.name, *pr);
        const auto& r = run.result();
        downloadContext().verifyHook = nullptr;
        EXPECT_EQ(r.success, c.ok) << r.message;
        if (!c.ok) {
            EXPECT_EQ(r.message,
                      c.name == "Kazrune" ? "Kazrune.dll: Checksum validation failed" : "Checksum validation failed");
            // The log gives the digests while the result's message stays general, so the expected
            // and the actual value are looked for here.
            EXPECT_TRUE(caught.has(c.logged)) << c.logged;
            EXPECT_EQ(app.read("Data/patch-A.MPQ"), "earlier A");
            EXPECT_EQ(app.read("Data/patch-B.MPQ"), "earlier B");
            EXPECT_EQ(app.read("Kazrune.dll"), "earlier dll");
        }
        expectNoPartials();
    }
}

// The register's size_mb gives a range: half a unit of its last decimal place either
// side, at least 0.005 MB, rounded outwards to whole bytes.
TEST(AllowedSize, FollowsTheRoundingOfTheNumber) {
    // For 1.5 the last place is 0.1, half of it 0.05: 1.45 MB is 1520435.2 bytes, rounded down,
    // and 1.55 MB is 1625292.8, rounded up. For 0.001 half a place would be 0.0005, so 0.005
    // applies: the lower end falls below zero and becomes 0, the upper is 0.006 MB or 6291.456
    // bytes, rounded up to 6292.
    struct Case {
        double sizeMB;
        // False for zero, negative numbers, NaN and infinity: these give no range at all, and min
        // and max of such a row are not compared.
        bool bounded;
        int64_t min, max;
    } cases[] = {
        {1.5, true, 1520435, 1625293},                  // 1.45 to 1.55 MB
        {3, true, 2621440, 3670016},                    // 2.5 to 3.5 MB
        {1000000 / 1048576.0, true, 994757, 1005243},   // an exact value: 0.005 MB either side
        {1.0, true, 524288, 1572864},                   // "1": a whole MB is the last place
        {0.95, true, 990904, 1001391},                  // two decimals: 0.945 to 0.955 MB
        {0.001, true, 0, 6292},                         // never below nothing
        {2.5e-7, true, 0, 5244},                        // the shortest form has an exponent
        {1e20, true, int64_t(9.0e18), int64_t(9.0e18)}, // beyond what a length can be: the largest
        {0, false, 0, 0},
        {-1, false, 0, 0},
        {std::numeric_limits<double>::quiet_NaN(), false, 0, 0},
        {std::numeric_limits<double>::infinity(), false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sizeMB);
        auto got = allowedSize(c.sizeMB);
        // An ASSERT, so that a range that is missing or unexpected ends the test before its ends
        // are looked at.
        ASSERT_EQ(got.has_value(), c.bounded);
        if (got) {
            EXPECT_EQ(got->min, c.min);
            EXPECT_EQ(got->max, c.max);
        }
    }
}
