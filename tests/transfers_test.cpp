// Transfers over an unreliable network: resuming kept bytes, retries with back-off,
// mirrors, the free-space check and servers that answer a resume wrongly.

#include "core/support/digest.h"
#include "core/download/download_context.h"
#include "core/download/downloader.h"
#include "core/net/http.h"
#include "core/register/patch_register.h"
#include "download_support.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace brantock;
using namespace testsupport;

namespace {

constexpr int64_t cut = 100000; // where a first transfer ends early

class Transfers : public ::testing::Test {
protected:
    void SetUp() override {
        server().clear();
        downloadContext().retryUnitMs = 10;
    }
    void TearDown() override {
        downloadContext().retryUnitMs = 1000;
        downloadContext().idleLimitSeconds = 30;
        downloadContext().freeSpace = nullptr;
    }

    // The files in the partial folder.
    std::vector<std::string> partials() const { return partialFiles(app.path()); }
    std::vector<Request> requestsFor(const std::string& path) const {
        std::vector<Request> out;
        for (const auto& r : server().requests())
            if (r.path == path)
                out.push_back(r);
        return out;
    }

    TempAppDir app;
    LogCapture log;
};

// A register with one archive, verified by its SHA-256; `extra` joins the document.
std::unique_ptr<PatchRegisterClient> archiveRegister(const GameFolder& folder, const std::string& body, int version = 1,
                                                     nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json doc = extra;
    doc["patches"]["patch-A.MPQ"] = {
        {"version", version}, {"sha256", sha256Hex(body)}, {"size_mb", double(body.size()) / 1048576.0}};
    return registerWith(folder, doc.dump());
}

// A 200 with the file's validators whose body ends after `n` bytes: by a reset, a
// clean close, or silence until the client leaves.
enum class Ending { Reset, Close, Stall };
Handler endsEarly(std::string body, int64_t n, Ending ending) {
    return [=](const Request&, Connection& c) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nETag: " + etagOf(body) + "\r\nConnection: close\r\n\r\n";
        if (!c.send(head) || !c.send(std::string_view(body).substr(0, n)))
            return;
        if (ending == Ending::Reset)
            c.reset();
        else if (ending == Ending::Stall)
            c.hold();
    };
}

// A chunked body that goes on until the client leaves (or `limit` bytes, so that a
// launcher that does not stop still ends); `sent` counts the bytes that went out.
Handler endlessChunked(std::shared_ptr<std::atomic<int64_t>> sent, int64_t limit) {
    return [=](const Request&, Connection& c) {
        if (!c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"))
            return;
        const std::string piece(65536, 'e');
        const std::string chunk = "10000\r\n" + piece + "\r\n";
        while (*sent < limit && c.send(chunk))
            *sent += int64_t(piece.size());
        c.send("0\r\n\r\n");
    };
}

// Headers that announce `length` bytes, then silence until the client leaves.
Handler announces(int64_t length) {
    return [=](const Request&, Connection& c) {
        if (c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n"))
            c.hold();
    };
}

} // namespace

TEST_F(Transfers, AnInterruptedTransferResumesWhereItStopped) {
    const std::string body = randomBytes(400000, 3);
    struct Case {
        const char* what;
        Ending ending;
    } cases[] = {{"a reset connection", Ending::Reset},
                 {"a body cut short", Ending::Close},
                 {"a stalled server", Ending::Stall}};
    downloadContext().idleLimitSeconds = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server().clear();
        fs::remove_all(app.join("Data"));
        LogCapture caught;
        auto pr = archiveRegister(app.folder(), body);
        server().route("/MPQ/patch-A.MPQ", inTurn({endsEarly(body, cut, c.ending), fileHandler(body)}));
        DownloadRun run("patch-A.MPQ", *pr);
        ASSERT_TRUE(run.result().success) << run.result().message;
        EXPECT_EQ(app.read("Data/patch-A.MPQ"), body);
        auto requests = requestsFor("/MPQ/patch-A.MPQ");
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_FALSE(requests[0].hasHeader("range"));
        EXPECT_EQ(requests[1].header("range"), "bytes=100000-");
        EXPECT_EQ(requests[1].header("if-range"), etagOf(body));
        EXPECT_EQ(caught.count("Retrying patch-A.MPQ in 1 s (1 of 4): "), 1);
        EXPECT_EQ(caught.count("Retrying"), 1);
        EXPECT_TRUE(caught.hasLine("INFO", "Resuming patch-A.MPQ at byte 100000 of 400000"));
        EXPECT_EQ(run.progress().back().downloaded, int64_t(body.size()));
        EXPECT_TRUE(partials().empty());
    }
}

TEST_F(Transfers, ACancelledTransferResumesInTheNextRun) {
    const std::string body = randomBytes(300000, 4);
    server().route("/MPQ/patch-A.MPQ", endsEarly(body, cut, Ending::Stall));
    {
        auto pr = archiveRegister(app.folder(), body);
        DownloadRun run("patch-A.MPQ", *pr);
        ASSERT_TRUE(waitFor([&] { return !run.progress().empty() && run.progress().back().downloaded == cut; }));
        run.cancel();
        EXPECT_EQ(run.result().message, "Cancelled");
    }
    // The bytes and the side file with the validator stay for the next start.
    EXPECT_EQ(partials().size(), 2u);
    server().route("/MPQ/patch-A.MPQ", fileHandler(body));
    auto restarted = archiveRegister(app.folder(), body);
    DownloadRun run("patch-A.MPQ", *restarted);
    ASSERT_TRUE(run.result().success) << run.result().message;
    EXPECT_EQ(app.read("Data/patch-A.MPQ"), body);
    auto requests = requestsFor("/MPQ/patch-A.MPQ");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("range"), "bytes=100000-");
    EXPECT_TRUE(partials().empty());
}

TEST_F(Transfers, AnswersToAResumeRequest) {
    const std::string body = randomBytes(250000, 5);
    const std::string size = std::to_string(body.size());
    const std::string rest = body.substr(cut);
    const std::string goodRange = "bytes 100000-" + std::to_string(body.size() - 1) + "/" + size;
    FileOptions noRanges;
    noRanges.ranges = false;
    struct Case {
        const char* what;
        Handler answer; // to the resume request
        int requests;   // in all, the first included
        std::string logged;
    } cases[] = {
        {"a correct 206 appends", fileHandler(body), 2, "Resuming patch-A.MPQ at byte 100000 of 250000"},
        {"a 200 starts over", fileHandler(body, noRanges), 2,
         "Starting patch-A.MPQ over: the server sent the whole file"},
        {"a 416 starts over", withStatus(416, ""), 3,
         "Starting patch-A.MPQ over: the server refused to resume at byte 100000"},
        {"a wrong Content-Range", wrongContentRange(body, 5), 3,
         "Discarding the partial download of patch-A.MPQ: the server answered a request for the bytes from 100000 "
         "on with Content-Range \"bytes 100005-250004/250000\""},
        {"another ETag mid-resume",
         [=](const Request& req, Connection& c) {
             c.respond(req, 206, rest, "application/octet-stream",
                       {{"Content-Range", goodRange}, {"ETag", "\"changed\""}});
         },
         3,
         "Discarding the partial download of patch-A.MPQ: the server's validator changed from " + etagOf(body) +
             " to \"changed\" during the resume"},
        {"more than announced",
         [=](const Request&, Connection& c) {
             c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: " + goodRange + "\r\nConnection: close\r\n\r\n" +
                    rest + "trailing bytes");
         },
         3, "Discarding the partial download of patch-A.MPQ: the server sent more than the 250000 bytes it announced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server().clear();
        fs::remove_all(app.join("Data"));
        LogCapture caught;
        auto pr = archiveRegister(app.folder(), body);
        server().route("/MPQ/patch-A.MPQ",
                       inTurn({endsEarly(body, cut, Ending::Reset), c.answer, fileHandler(body, noRanges)}));
        DownloadRun run("patch-A.MPQ", *pr);
        ASSERT_TRUE(run.result().success) << run.result().message;
        EXPECT_EQ(app.read("Data/patch-A.MPQ"), body);
        auto requests = requestsFor("/MPQ/patch-A.MPQ");
        EXPECT_EQ(int(requests.size()), c.requests);
        EXPECT_FALSE(requests.back().hasHeader("range") && c.requests == 3);
        EXPECT_TRUE(caught.has(c.logged)) << c.logged;
        EXPECT_TRUE(partials().empty());
    }
}

TEST_F(Transfers, RetriesAndWhatIsNotRetried) {
    const std::string body = randomBytes(90000, 6);
    auto reset = [](const Request&, Connection& c) { c.reset(); };
    struct Case {
        const char* what;
        Handler handler;
        std::string served; // what the register's SHA-256 is of
        int requests;
        std::string message; // empty: success
        std::vector<std::string> retried;
    } cases[] = {
        {"5xx then success",
         failFirst(2, 503, fileHandler(body)),
         body,
         3,
         "",
         {"Retrying patch-A.MPQ in 1 s (1 of 4): HTTP 503 Service Unavailable",
          "Retrying patch-A.MPQ in 2 s (2 of 4): HTTP 503 Service Unavailable"}},
        {"5xx every time",
         withStatus(500, "oops"),
         body,
         4,
         "Download failed: HTTP 500 Internal Server Error",
         {"Retrying patch-A.MPQ in 1 s (1 of 4): HTTP 500 Internal Server Error",
          "Retrying patch-A.MPQ in 2 s (2 of 4): HTTP 500 Internal Server Error",
          "Retrying patch-A.MPQ in 4 s (3 of 4): HTTP 500 Internal Server Error"}},
        {"resets every time", reset, body, 4, "Download failed: ", {}},
        {"404", withStatus(404, "no"), body, 1, "Download failed: HTTP 404 Not Found", {}},
        {"403", withStatus(403, "no"), body, 1, "Download failed: HTTP 403 Forbidden", {}},
        {"a checksum mismatch", fileHandler(body), randomBytes(body.size(), 60), 1, "Checksum validation failed", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server().clear();
        // A reset on a connection kept from the case before is retried at once on a new
        // one, as any client does: the counts here are of attempts.
        server().closeKeptConnections();
        app.write("Data/patch-A.MPQ", "earlier copy");
        LogCapture caught;
        auto pr = archiveRegister(app.folder(), c.served);
        server().route("/MPQ/patch-A.MPQ", c.handler);
        DownloadRun run("patch-A.MPQ", *pr);
        const DownloadResult& r = run.result();
        EXPECT_EQ(int(requestsFor("/MPQ/patch-A.MPQ").size()), c.requests);
        if (c.message.empty()) {
            EXPECT_TRUE(r.success) << r.message;
            EXPECT_EQ(app.read("Data/patch-A.MPQ"), body);
        } else {
            EXPECT_FALSE(r.success);
            EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
            EXPECT_EQ(app.read("Data/patch-A.MPQ"), "earlier copy");
        }
        for (const auto& line : c.retried)
            EXPECT_TRUE(caught.hasLine("WARNING", line)) << line;
        EXPECT_EQ(caught.count("Retrying"), c.what == std::string("resets every time") ? 3 : int(c.retried.size()));
        EXPECT_TRUE(partials().empty()) << "bytes of a failed or finished transfer without a validator stay";
    }
}

TEST_F(Transfers, TheBackOffWakesOnCancel) {
    downloadContext().retryUnitMs = 1000;
    server().route("/MPQ/patch-A.MPQ", withStatus(503, "busy"));
    auto pr = archiveRegister(app.folder(), "x");
    DownloadRun run("patch-A.MPQ", *pr);
    ASSERT_TRUE(waitFor([&] { return log.has("Retrying patch-A.MPQ in 1 s"); }));
    ASSERT_TRUE(waitFor([&] { return log.has("Retrying patch-A.MPQ in 2 s"); }));
    auto cancelled = std::chrono::steady_clock::now();
    run.cancel();
    EXPECT_EQ(run.result().message, "Cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::milliseconds(500));
    EXPECT_EQ(requestsFor("/MPQ/patch-A.MPQ").size(), 2u);
}

// Closing a launcher's network ends its transfers at once, in the body or in the
// back-off, as a cancel would; another launcher's requests (here a context without that
// network) go on, and the kept bytes serve them.
TEST_F(Transfers, AClosedNetworkEndsItsTransfersAndNoOthers) {
    const std::string body = randomBytes(256 * 1024, 5);
    struct Case {
        const char* what;
        Handler first;
        const char* seen; // the log line that shows where the transfer is
    } cases[] = {{"in the body", trickle(body, 4096, 50), "Downloading patch-A.MPQ"},
                 {"in the back-off", withStatus(503, "busy"), "Retrying patch-A.MPQ in 1 s"}};
    downloadContext().retryUnitMs = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server().clear();
        fs::remove_all(app.join("Data"));
        LogCapture caught;
        auto pr = archiveRegister(app.folder(), body);
        server().route("/MPQ/patch-A.MPQ", inTurn({c.first, fileHandler(body)}));
        http::Network network;
        DownloadContext closing;
        closing.network = &network;
        closing.retryUnitMs = 1000;
        {
            DownloadRun run("patch-A.MPQ", *pr, true, std::make_shared<CancelSignal>(), closing);
            ASSERT_TRUE(waitFor([&] { return caught.has(c.seen); }));
            auto closed = std::chrono::steady_clock::now();
            network.abortAll();
            EXPECT_EQ(run.result().message, "Cancelled");
            EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::milliseconds(500));
        }
        EXPECT_FALSE(app.exists("Data/patch-A.MPQ"));
        DownloadRun other("patch-A.MPQ", *pr);
        ASSERT_TRUE(other.result().success) << other.result().message;
        EXPECT_EQ(app.read("Data/patch-A.MPQ"), body);
    }
}

TEST_F(Transfers, MirrorsTakeOverInOrder) {
    const std::string body = randomBytes(80000, 7);
    TestServer first, second;
    auto reset = [](const Request&, Connection& c) { c.reset(); };
    struct Case {
        const char* what;
        Handler base, firstMirror;
        int baseRequests;
        bool fromSecond; // else from the first mirror; both false with `fails`
        bool fails;
        std::string logged;
    } cases[] = {
        {"404 on the base", withStatus(404, "no"), fileHandler(body), 1, false, false,
         "Fetching patch-A.MPQ from mirror 127.0.0.1 after: Download failed: HTTP 404 Not Found"},
        {"5xx on the base after its retries", withStatus(502, "no"), fileHandler(body), 4, false, false,
         "Fetching patch-A.MPQ from mirror 127.0.0.1 after: Download failed: HTTP 502 Bad Gateway"},
        {"a reset base and a 404 first mirror", reset, withStatus(404, "no"), 4, true, false,
         "Fetching patch-A.MPQ from mirror 127.0.0.1 after: Download failed: HTTP 404 Not Found"},
        {"403 is no reason to look elsewhere", withStatus(403, "no"), fileHandler(body), 1, false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server().clear();
        // A reset on a connection kept from the case before is retried at once on a new
        // one, as any client does: the counts here are of attempts.
        server().closeKeptConnections();
        first.clear();
        second.clear();
        fs::remove_all(app.join("Data"));
        LogCapture caught;
        auto pr = archiveRegister(app.folder(), body, 1, {{"mirrors", {first.url(), second.url() + "sub"}}});
        server().route("/MPQ/patch-A.MPQ", c.base);
        first.route("/MPQ/patch-A.MPQ", c.firstMirror);
        second.route("/sub/MPQ/patch-A.MPQ", fileHandler(body));
        DownloadRun run("patch-A.MPQ", *pr);
        EXPECT_EQ(run.result().success, !c.fails) << run.result().message;
        EXPECT_EQ(server().hits("/MPQ/patch-A.MPQ"), c.baseRequests);
        EXPECT_EQ(first.hits("/MPQ/patch-A.MPQ"), c.fails ? 0 : 1);
        EXPECT_EQ(second.hits("/sub/MPQ/patch-A.MPQ"), c.fromSecond ? 1 : 0);
        if (!c.fails) {
            EXPECT_EQ(app.read("Data/patch-A.MPQ"), body);
        }
        if (!c.logged.empty()) {
            EXPECT_TRUE(caught.hasLine("WARNING", c.logged)) << c.logged;
        } else
            EXPECT_FALSE(caught.has("from mirror"));
    }
}

TEST_F(Transfers, NotEnoughDiskSpaceFetchesNothing) {
    const std::string body = randomBytes(1 << 20, 8);
    struct Case {
        const char* what;
        bool sizeInRegister;
        uint64_t freeBytes;
        bool ok;
        int requests;
    } cases[] = {
        {"size from the register", true, 10ull << 20, false, 0},
        {"size from the server", false, 10ull << 20, false, 1},
        {"just enough", true, 66ull << 20, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server().clear();
        app.write("Data/patch-A.MPQ", "earlier copy");
        LogCapture caught;
        std::vector<std::string> asked;
        downloadContext().freeSpace = [&](const std::string& path) -> std::optional<uint64_t> {
            asked.push_back(path);
            return c.freeBytes;
        };
        auto pr =
            c.sizeInRegister
                ? archiveRegister(app.folder(), body)
                : registerWith(app.folder(), nlohmann::json{{"patches", {{"patch-A.MPQ", {{"version", 1}}}}}}.dump());
        server().file("/MPQ/patch-A.MPQ", body);
        DownloadRun run("patch-A.MPQ", *pr);
        const DownloadResult& r = run.result();
        downloadContext().freeSpace = nullptr;
        EXPECT_EQ(r.success, c.ok) << r.message;
        EXPECT_EQ(server().hits("/MPQ/patch-A.MPQ"), c.requests);
        EXPECT_FALSE(asked.empty());
        if (!c.ok) {
            const std::string text = "Not enough disk space for patch-A.MPQ: 65 MB needed, 10 MB free";
            EXPECT_EQ(r.message, text);
            EXPECT_TRUE(caught.hasLine("ERROR", text));
            EXPECT_EQ(app.read("Data/patch-A.MPQ"), "earlier copy");
            EXPECT_TRUE(run.progress().empty()) << "no byte was fetched";
        }
    }
}

// Downloads at once share the free space: one that starts counts what those under way
// are still to write, not what they have written already.
TEST_F(Transfers, DownloadsAtOnceCountWhatTheOthersStillWrite) {
    const int64_t MiB = 1 << 20;
    const std::string a(size_t(MiB), 'a'), b(size_t(MiB), 'b');
    struct Case {
        const char* what;
        uint64_t freeBytes; // beside the 64 MiB kept spare
        bool secondStarts;
    } cases[] = {
        {"room for one file and a quarter", uint64_t(MiB + MiB / 4), false},
        {"room for the second and the first one's unwritten half", uint64_t(MiB + 3 * MiB / 4), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server().clear();
        fs::remove_all(app.join("Data"));
        downloadContext().freeSpace = [&](const std::string&) -> std::optional<uint64_t> {
            return (64ull << 20) + c.freeBytes;
        };
        auto pr = registerWith(app.folder(), R"({"patches": {"patch-A.MPQ": {"version": 1},
            "patch-B.MPQ": {"version": 1}}})");
        auto gate = std::make_shared<std::atomic<bool>>(false);
        server().route("/MPQ/patch-A.MPQ", testsupport::halfThenWait(a, gate));
        server().file("/MPQ/patch-B.MPQ", b);
        DownloadRun first("patch-A.MPQ", *pr);
        struct Opener {
            std::shared_ptr<std::atomic<bool>> gate;
            ~Opener() { *gate = true; } // whatever fails, the first download ends
        } opener{gate};
        ASSERT_TRUE(waitFor([&] {
            auto seen = first.progress();
            return !seen.empty() && seen.back().downloaded == MiB / 2;
        }));
        {
            DownloadRun second("patch-B.MPQ", *pr);
            EXPECT_EQ(second.result().success, c.secondStarts) << second.result().message;
            if (!c.secondStarts) {
                EXPECT_EQ(second.result().message, "Not enough disk space for patch-B.MPQ: 66 MB needed, 65 MB free");
            }
        }
        *gate = true;
        EXPECT_TRUE(first.result().success) << first.result().message;
        EXPECT_EQ(downloadContext().spaceClaims.outstanding(), 0);
        // Once the first has ended, its claim is given back.
        DownloadRun again("patch-B.MPQ", *pr);
        EXPECT_TRUE(again.result().success) << again.result().message;
        EXPECT_EQ(app.read("Data/patch-B.MPQ"), b);
        downloadContext().freeSpace = nullptr;
    }
}

TEST_F(Transfers, KeptBytesOfChangedVanishedOrOldEntriesAreDeletedAtStart) {
    const std::string body = randomBytes(300000, 9);
    enum class Change { None, Version, Gone, Age };
    struct Case {
        const char* what;
        Change change;
        bool kept;
    } cases[] = {{"unchanged", Change::None, true},
                 {"a new version", Change::Version, false},
                 {"an entry gone", Change::Gone, false},
                 {"eight days old", Change::Age, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(app.join("temp_patches"));
        server().clear();
        server().route("/MPQ/patch-A.MPQ", endsEarly(body, cut, Ending::Stall));
        auto pr = archiveRegister(app.folder(), body);
        {
            DownloadRun run("patch-A.MPQ", *pr);
            ASSERT_TRUE(waitFor([&] { return !run.progress().empty() && run.progress().back().downloaded == cut; }));
            run.cancel();
            run.result();
        }
        ASSERT_EQ(partials().size(), 2u);
        app.write("temp_patches/.partial/notes.txt", "not ours");
        std::unique_ptr<PatchRegisterClient> next;
        if (c.change == Change::Version)
            next = archiveRegister(app.folder(), body, 2);
        else if (c.change == Change::Gone)
            next = registerWith(app.folder(), R"({"patches": {"patch-B.MPQ": {"version": 1}}})");
        else
            next = archiveRegister(app.folder(), body);
        if (c.change == Change::Age)
            for (const auto& name : partials())
                fs::last_write_time(app.join("temp_patches/.partial/" + name),
                                    fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
        discardStalePartials(*next, downloadContext());
        EXPECT_EQ(partials().size(), c.kept ? 3u : 1u);
        EXPECT_TRUE(app.exists("temp_patches/.partial/notes.txt"));
    }
}

// Sources that send what the register does not allow: each is stopped or refused, never
// retried, its bytes never kept, and the next source gets its turn.
TEST_F(Transfers, HostileSourcesAreStoppedAndTheNextSourceIsTried) {
    const int64_t MiB = 1 << 20;
    // Not a round number of MB: the register's exact value allows 5243 bytes either side.
    const std::string body = randomBytes(1000000, 11), other = randomBytes(1000000, 12);
    const std::string small = randomBytes(500000, 13), shorter = small.substr(0, 300000);
    const std::string text = randomBytes(40000, 14), tool = randomBytes(60000, 15);
    auto sent = std::make_shared<std::atomic<int64_t>>(0);
    const double exactMB = 1000000 / 1048576.0, smallMB = 500000 / 1048576.0;
    auto archive = [&](const std::string& bytes, double mb, bool sha256) {
        nlohmann::json e = {{"version", 1}, {"size_mb", mb}, {"checksum", md5Hex(bytes)}};
        if (sha256)
            e["sha256"] = sha256Hex(bytes);
        return e;
    };
    auto bundle = [&](const std::string& member, const std::string& bytes) {
        return nlohmann::json{
            {"version", 1},
            {"files",
             {{{"name", member}, {"checksum", md5Hex(bytes)}, {"size_mb", double(bytes.size()) / 1048576.0}}}}};
    };
    struct Case {
        const char* what;
        std::string name, entryName, serverPath, installed; // installed: where the right bytes land
        nlohmann::json entry;
        Handler base, firstMirror, secondMirror; // a mirror without a handler is not listed
        std::string right;                       // the bytes the register describes
        std::string message;                     // empty: success
        std::string logged;                      // part of a line that must be logged
        int baseRequests, firstRequests, secondRequests;
    } cases[] = {
        {"an endless chunked body, then a mirror", "patch-A.MPQ", "patch-A.MPQ", "/MPQ/patch-A.MPQ", "Data/patch-A.MPQ",
         archive(body, exactMB, true), endlessChunked(sent, 64 * MiB), fileHandler(body), nullptr, body, "",
         "Size mismatch for patch-A.MPQ: the server sent more than the 1005243 bytes the register allows", 1, 1, 0},
        {"an endless chunked body", "patch-A.MPQ", "patch-A.MPQ", "/MPQ/patch-A.MPQ", "Data/patch-A.MPQ",
         archive(body, exactMB, false), endlessChunked(sent, 64 * MiB), nullptr, nullptr, body,
         "Size validation failed",
         "Size mismatch for patch-A.MPQ: the server sent more than the 1005243 bytes the register allows", 1, 0, 0},
        {"a declared length of 3 GiB", "patch-A.MPQ", "patch-A.MPQ", "/MPQ/patch-A.MPQ", "Data/patch-A.MPQ",
         archive(body, exactMB, true), announces(3 * 1024 * MiB), nullptr, nullptr, body, "Size validation failed",
         "Size mismatch for patch-A.MPQ: the server declares 3221225472 bytes where the register allows 994757 to "
         "1005243",
         1, 0, 0},
        {"an archive shorter than its size_mb", "short.mpq", "short.mpq", "/MPQ/short.mpq", "Data/short.mpq",
         archive(small, smallMB, false), fileHandler(shorter), nullptr, nullptr, small, "Size validation failed",
         "Size mismatch for short.mpq: the server declares 300000 bytes where the register allows 494757 to 505243", 1,
         0, 0},
        {"the same without a declared length", "short.mpq", "short.mpq", "/MPQ/short.mpq", "Data/short.mpq",
         archive(small, smallMB, false), withoutLength(shorter), nullptr, nullptr, small, "Size validation failed",
         "Size mismatch for short.mpq: got 300000 bytes where the register allows 494757 to 505243", 1, 0, 0},
        {"other bytes for an archive with only an MD5", "plain.mpq", "plain.mpq", "/MPQ/plain.mpq", "Data/plain.mpq",
         archive(body, exactMB, false), fileHandler(other), nullptr, nullptr, body, "Checksum validation failed",
         "Checksum mismatch for plain.mpq: expected " + md5Hex(body) + ", got " + md5Hex(other), 1, 0, 0},
        {"other bytes for notes.txt", "notes.txt", "notes.txt", "/MPQ/notes.txt", "notes.txt",
         nlohmann::json{{"version", 1}, {"checksum", md5Hex(text)}}, fileHandler(randomBytes(40000, 16)), nullptr,
         nullptr, text, "Checksum validation failed", "Checksum mismatch for notes.txt: expected " + md5Hex(text), 1, 0,
         0},
        {"other bytes for a bundle's archive", "member.mpq", "Pack", "/MPQ/member.mpq", "Data/member.mpq",
         bundle("member.mpq", small), fileHandler(randomBytes(500000, 17)), nullptr, nullptr, small,
         "member.mpq: Checksum validation failed", "Checksum mismatch for member.mpq: expected " + md5Hex(small), 1, 0,
         0},
        {"other bytes for a bundle's Tool.exe", "Tool.exe", "Tools", "/EXE/Tool.exe", "Tool.exe",
         bundle("Tool.exe", tool), fileHandler(randomBytes(60000, 18)), nullptr, nullptr, tool,
         "Tool.exe: Checksum validation failed", "Checksum mismatch for Tool.exe: expected " + md5Hex(tool), 1, 0, 0},
        {"a mirror with other bytes before one with the right ones", "patch-A.MPQ", "patch-A.MPQ", "/MPQ/patch-A.MPQ",
         "Data/patch-A.MPQ", archive(body, exactMB, true), withStatus(404, "no"), fileHandler(other), fileHandler(body),
         body, "", "Fetching patch-A.MPQ from mirror 127.0.0.1 after: Checksum validation failed", 1, 1, 1},
        {"a redirect to ftp", "patch-A.MPQ", "patch-A.MPQ", "/MPQ/patch-A.MPQ", "Data/patch-A.MPQ",
         archive(body, exactMB, true), redirectTo("ftp://127.0.0.1/patch-A.MPQ"), nullptr, nullptr, body,
         "Download failed: ", "Download failed for patch-A.MPQ: Unsupported protocol", 1, 0, 0},
        {"a redirect to file, then a mirror", "patch-A.MPQ", "patch-A.MPQ", "/MPQ/patch-A.MPQ", "Data/patch-A.MPQ",
         archive(body, exactMB, true), redirectTo("file:///etc/hostname"), fileHandler(body), nullptr, body, "",
         "Fetching patch-A.MPQ from mirror 127.0.0.1 after: Download failed: Unsupported protocol", 1, 1, 0},
        {"a redirect to dict", "patch-A.MPQ", "patch-A.MPQ", "/MPQ/patch-A.MPQ", "Data/patch-A.MPQ",
         archive(body, exactMB, true), redirectTo("dict://127.0.0.1/d:x"), nullptr, nullptr, body,
         "Download failed: ", "Download failed for patch-A.MPQ: Unsupported protocol", 1, 0, 0},
    };
    downloadContext().idleLimitSeconds = 2;
    TestServer first, second;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server().clear();
        first.clear();
        second.clear();
        fs::remove_all(app.join("Data"));
        fs::remove_all(app.join("temp_patches"));
        fs::remove(app.join(c.installed));
        *sent = 0;
        LogCapture caught;
        nlohmann::json doc;
        doc["patches"][c.entryName] = c.entry;
        doc["mirrors"] = nlohmann::json::array();
        if (c.firstMirror)
            doc["mirrors"].push_back(first.url());
        if (c.secondMirror)
            doc["mirrors"].push_back(second.url());
        auto pr = registerWith(app.folder(), doc.dump());
        server().route(c.serverPath, c.base);
        if (c.firstMirror)
            first.route(c.serverPath, c.firstMirror);
        if (c.secondMirror)
            second.route(c.serverPath, c.secondMirror);
        DownloadRun run(c.entryName, *pr);
        const DownloadResult& r = run.result();
        if (c.message.empty()) {
            EXPECT_TRUE(r.success) << r.message;
            EXPECT_EQ(app.read(c.installed), c.right);
        } else {
            EXPECT_FALSE(r.success);
            EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
            EXPECT_FALSE(app.exists(c.installed)) << "refused bytes were installed";
        }
        EXPECT_TRUE(caught.has(c.logged)) << c.logged;
        EXPECT_EQ(caught.count("Retrying"), 0) << "the same source would answer the same";
        EXPECT_EQ(server().hits(c.serverPath), c.baseRequests);
        EXPECT_EQ(first.hits(c.serverPath), c.firstRequests);
        EXPECT_EQ(second.hits(c.serverPath), c.secondRequests);
        // Nothing past the register's bound was ever written.
        int64_t most = 0;
        for (const auto& p : run.progress())
            most = std::max(most, p.downloaded);
        if (auto bound = allowedSize(c.entry.value("size_mb", 0.0))) {
            EXPECT_LE(most, bound->max);
        }
        if (*sent > 0)
            std::cout << c.what << ": largest partial " << most << " bytes, the server got out " << int64_t(*sent)
                      << " bytes\n";
        EXPECT_TRUE(partials().empty());
    }
}

// Kept bytes changed on disk between runs are hashed with the rest, so the file the
// resume makes is refused, and the source is asked once more for all of it.
TEST_F(Transfers, TamperedKeptBytesAreFetchedAgain) {
    const std::string body = randomBytes(300000, 19);
    nlohmann::json doc;
    doc["patches"]["patch-A.MPQ"] = {{"version", 1}, {"checksum", md5Hex(body)}};
    server().route("/MPQ/patch-A.MPQ", endsEarly(body, cut, Ending::Stall));
    {
        auto pr = registerWith(app.folder(), doc.dump());
        DownloadRun run("patch-A.MPQ", *pr);
        ASSERT_TRUE(waitFor([&] { return !run.progress().empty() && run.progress().back().downloaded == cut; }));
        run.cancel();
        EXPECT_EQ(run.result().message, "Cancelled");
    }
    std::string data;
    for (const auto& name : partials())
        if (name.size() > 5 && name.substr(name.size() - 5) == ".part")
            data = app.join("temp_patches/.partial/" + name);
    ASSERT_FALSE(data.empty());
    {
        std::fstream f(data, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(5000);
        f.put(static_cast<char>(body[5000] ^ 0x5a));
    }
    server().route("/MPQ/patch-A.MPQ", fileHandler(body));
    auto pr = registerWith(app.folder(), doc.dump());
    LogCapture caught;
    DownloadRun run("patch-A.MPQ", *pr);
    ASSERT_TRUE(run.result().success) << run.result().message;
    EXPECT_EQ(app.read("Data/patch-A.MPQ"), body);
    EXPECT_TRUE(caught.has("Checksum mismatch for patch-A.MPQ: expected " + md5Hex(body)));
    EXPECT_TRUE(caught.has("Starting patch-A.MPQ over: the resumed file does not match the register"));
    auto requests = requestsFor("/MPQ/patch-A.MPQ");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].header("range"), "bytes=100000-");
    EXPECT_FALSE(requests[2].hasHeader("range"));
    EXPECT_TRUE(partials().empty());
}

// Something other than a file under a partial's name (a folder, a link, a FIFO) is
// cleared at start and when the transfer takes its place, a link without what it leads to.
TEST_F(Transfers, WhatIsNoFileUnderAPartialsNameIsCleared) {
    const std::string body = randomBytes(300000, 20);
    enum class Thing { Folder, Link, Fifo };
    enum class When { AtStart, WhenFetched };
    struct Case {
        const char* what;
        const char* suffix; // after the 32 hexadecimal digits
        Thing thing;
        When when;
    } cases[] = {
        {"a folder at the bytes, at start", ".part", Thing::Folder, When::AtStart},
        {"a folder at the bytes, when fetched", ".part", Thing::Folder, When::WhenFetched},
        {"a link at the side file's temporary name, at start", ".part.meta.tmp", Thing::Link, When::AtStart},
        {"a link at the side file's temporary name, when fetched", ".part.meta.tmp", Thing::Link, When::WhenFetched},
        {"a FIFO at the side file, at start", ".part.meta", Thing::Fifo, When::AtStart},
    };
    TempAppDir outside;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server().clear();
        fs::remove_all(app.join("temp_patches"));
        fs::remove_all(app.join("Data"));
        outside.write("target", "not ours");
        server().route("/MPQ/patch-A.MPQ", endsEarly(body, cut, Ending::Stall));
        auto pr = archiveRegister(app.folder(), body);
        {
            DownloadRun run("patch-A.MPQ", *pr);
            ASSERT_TRUE(waitFor([&] { return !run.progress().empty() && run.progress().back().downloaded == cut; }));
            run.cancel();
            run.result();
        }
        ASSERT_EQ(partials().size(), 2u);
        const std::string hash = partials().front().substr(0, 32);
        const std::string dir = app.join("temp_patches/.partial/");
        fs::remove(dir + hash + ".part");
        fs::remove(dir + hash + ".part.meta");
        const std::string at = dir + hash + c.suffix;
        if (c.thing == Thing::Folder) {
            fs::create_directories(at + "/inner");
            app.write("temp_patches/.partial/" + hash + c.suffix + "/inner/file", "x");
        } else if (c.thing == Thing::Link) {
            fs::create_symlink(outside.join("target"), at);
        } else {
            ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
        }
        if (c.when == When::AtStart) {
            discardStalePartials(*pr, downloadContext());
            std::error_code ec;
            EXPECT_FALSE(fs::exists(fs::symlink_status(at, ec)));
        } else {
            server().route("/MPQ/patch-A.MPQ", fileHandler(body));
            DownloadRun run("patch-A.MPQ", *pr);
            ASSERT_TRUE(run.result().success) << run.result().message;
            EXPECT_EQ(app.read("Data/patch-A.MPQ"), body);
            EXPECT_TRUE(partials().empty());
        }
        EXPECT_EQ(outside.read("target"), "not ours");
    }
}

TEST(Mirrors, OnlySafeHttpUrlsAreKept) {
    struct Case {
        nlohmann::json value;
        std::string kept;    // empty: ignored
        std::string warning; // the reason given
    } cases[] = {
        {"https://mirror.example.org/patches", "https://mirror.example.org/patches/", ""},
        {"http://10.0.0.5:8080/", "http://10.0.0.5:8080/", ""},
        {"http://[::1]:8787/", "http://[::1]:8787/", ""},
        {"ftp://mirror.example.org/", "", "only http and https URLs can be mirrors"},
        {"file:///etc/", "", "only http and https URLs can be mirrors"},
        {"javascript:alert(1)", "", "only http and https URLs can be mirrors"},
        {"http://user:secret@mirror.example.org/", "", "a mirror URL cannot carry a user name or password"},
        {"http://mirror example.org/", "", "it holds blanks or control characters"},
        {"http://mirror.example.org/\x01", "", "it holds blanks or control characters"},
        {"http:///patches/", "", "its host is not a host name or address"},
        {"http://mirror_evil!.org/", "", "its host is not a host name or address"},
        {"http://mirror.example.org:http/", "", "its port is not a number"},
        {"http://mirror.example.org/?x=1", "", "a mirror URL cannot carry a query or a fragment"},
        {"http://mirror.example.org/a/../../b/", "", "its path leaves the server's folder"},
        {42, "", "not a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        nlohmann::json doc = {{"patches", nlohmann::json::object()}, {"mirrors", {c.value}}};
        auto parsed = parseRegister(doc.dump());
        ASSERT_TRUE(parsed) << parsed.error();
        if (c.kept.empty()) {
            EXPECT_TRUE(parsed->document.mirrors.empty());
            ASSERT_EQ(parsed->unsafeWarnings.size(), 1u);
            EXPECT_NE(parsed->unsafeWarnings[0].find(": " + c.warning), std::string::npos)
                << parsed->unsafeWarnings[0];
            EXPECT_EQ(parsed->unsafeWarnings[0].rfind("Ignoring mirror ", 0), 0u);
        } else {
            EXPECT_EQ(parsed->document.mirrors, std::vector<std::string>{c.kept});
            EXPECT_TRUE(parsed->unsafeWarnings.empty());
        }
    }
    auto notAList = parseRegister(R"({"patches": {}, "mirrors": "http://a/"})");
    ASSERT_TRUE(notAList);
    EXPECT_TRUE(notAList->document.mirrors.empty());
    EXPECT_EQ(notAList->unsafeWarnings, std::vector<std::string>{"Ignoring mirrors: not a list of URLs"});
}
