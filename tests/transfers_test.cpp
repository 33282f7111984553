// Transfers over an unreliable network: resuming kept bytes, retries with back-off,
// mirrors, the free-space check and servers that answer a resume wrongly.

#include "core/digest.h"
#include "core/downloader.h"
#include "core/patch_register.h"
#include "download_support.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;
using namespace brantock;
using namespace testsupport;

namespace {

constexpr int64_t cut = 100000; // where a first transfer ends early

class Transfers : public ::testing::Test {
protected:
    void SetUp() override {
        server().clear();
        setRetryDelayUnitForTesting(10);
    }
    void TearDown() override {
        setRetryDelayUnitForTesting(1000);
        setDownloadIdleLimitForTesting(30);
        setFreeSpaceForTesting(nullptr);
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
std::unique_ptr<PatchRegisterClient> archiveRegister(const std::string& body, int version = 1,
                                                     nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json doc = extra;
    doc["patches"]["patch-A.MPQ"] = {
        {"version", version}, {"sha256", sha256Hex(body)}, {"size_mb", double(body.size()) / 1048576.0}};
    return registerWith(doc.dump());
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

} // namespace

TEST_F(Transfers, AnInterruptedTransferResumesWhereItStopped) {
    const std::string body = randomBytes(400000, 3);
    struct Case {
        const char* what;
        Ending ending;
    } cases[] = {{"a reset connection", Ending::Reset},
                 {"a body cut short", Ending::Close},
                 {"a stalled server", Ending::Stall}};
    setDownloadIdleLimitForTesting(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server().clear();
        fs::remove_all(app.join("Data"));
        LogCapture caught;
        auto pr = archiveRegister(body);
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
        auto pr = archiveRegister(body);
        DownloadRun run("patch-A.MPQ", *pr);
        ASSERT_TRUE(waitFor([&] { return !run.progress().empty() && run.progress().back().downloaded == cut; }));
        run.cancel();
        EXPECT_EQ(run.result().message, "Cancelled");
    }
    // The bytes and the side file with the validator stay for the next start.
    EXPECT_EQ(partials().size(), 2u);
    server().route("/MPQ/patch-A.MPQ", fileHandler(body));
    auto restarted = archiveRegister(body);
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
        auto pr = archiveRegister(body);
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
        {"a checksum mismatch", fileHandler(body), "other bytes", 1, "Checksum validation failed", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server().clear();
        app.write("Data/patch-A.MPQ", "earlier copy");
        LogCapture caught;
        auto pr = archiveRegister(c.served);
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
    setRetryDelayUnitForTesting(1000);
    server().route("/MPQ/patch-A.MPQ", withStatus(503, "busy"));
    auto pr = archiveRegister("x");
    DownloadRun run("patch-A.MPQ", *pr);
    ASSERT_TRUE(waitFor([&] { return log.has("Retrying patch-A.MPQ in 1 s"); }));
    ASSERT_TRUE(waitFor([&] { return log.has("Retrying patch-A.MPQ in 2 s"); }));
    auto cancelled = std::chrono::steady_clock::now();
    run.cancel();
    EXPECT_EQ(run.result().message, "Cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::milliseconds(500));
    EXPECT_EQ(requestsFor("/MPQ/patch-A.MPQ").size(), 2u);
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
        first.clear();
        second.clear();
        fs::remove_all(app.join("Data"));
        LogCapture caught;
        auto pr = archiveRegister(body, 1, {{"mirrors", {first.url(), second.url() + "sub"}}});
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
        setFreeSpaceForTesting([&](const std::string& path) -> std::optional<uint64_t> {
            asked.push_back(path);
            return c.freeBytes;
        });
        auto pr = c.sizeInRegister
                      ? archiveRegister(body)
                      : registerWith(nlohmann::json{{"patches", {{"patch-A.MPQ", {{"version", 1}}}}}}.dump());
        server().file("/MPQ/patch-A.MPQ", body);
        DownloadRun run("patch-A.MPQ", *pr);
        const DownloadResult& r = run.result();
        setFreeSpaceForTesting(nullptr);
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
        auto pr = archiveRegister(body);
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
            next = archiveRegister(body, 2);
        else if (c.change == Change::Gone)
            next = registerWith(R"({"patches": {"patch-B.MPQ": {"version": 1}}})");
        else
            next = archiveRegister(body);
        if (c.change == Change::Age)
            for (const auto& name : partials())
                fs::last_write_time(app.join("temp_patches/.partial/" + name),
                                    fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
        discardStalePartials(*next);
        EXPECT_EQ(partials().size(), c.kept ? 3u : 1u);
        EXPECT_TRUE(app.exists("temp_patches/.partial/notes.txt"));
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
        ParsedRegister parsed = parseRegister(doc.dump());
        ASSERT_TRUE(parsed.document) << parsed.error;
        if (c.kept.empty()) {
            EXPECT_TRUE(parsed.document->mirrors.empty());
            ASSERT_EQ(parsed.unsafeWarnings.size(), 1u);
            EXPECT_NE(parsed.unsafeWarnings[0].find(": " + c.warning), std::string::npos) << parsed.unsafeWarnings[0];
            EXPECT_EQ(parsed.unsafeWarnings[0].rfind("Ignoring mirror ", 0), 0u);
        } else {
            EXPECT_EQ(parsed.document->mirrors, std::vector<std::string>{c.kept});
            EXPECT_TRUE(parsed.unsafeWarnings.empty());
        }
    }
    ParsedRegister notAList = parseRegister(R"({"patches": {}, "mirrors": "http://a/"})");
    ASSERT_TRUE(notAList.document);
    EXPECT_TRUE(notAList.document->mirrors.empty());
    EXPECT_EQ(notAList.unsafeWarnings, std::vector<std::string>{"Ignoring mirrors: not a list of URLs"});
}
