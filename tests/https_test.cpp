// HTTPS through the http unit, against nginx on 127.0.0.1 with certificates of a CA
// that the test makes with the openssl program and trusts through the unit's test hook.

#include "core/net/http.h"
#include "test_env.h"
#include "tls_nginx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using namespace brantock;
using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string helloBody = "hello over https\n";

class Https : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        files = std::make_unique<TempAppDir>();
        files->write("www/hello.txt", helloBody);
        files->write("www/big.bin", bigBody());
        files->write("www/streams.bin", streamsBody());
        files->write("www/spaces.txt", std::string(spacesSize, ' '));
        std::filesystem::create_directories(files->join("pki"));
        std::filesystem::create_directories(files->join("nginx"));
        setupError = makeCertificates(files->join("pki"));
        if (!setupError.empty())
            return;
        nginx = std::make_unique<TlsNginx>(files->join("www"), files->join("pki"), files->join("nginx"));
        if (!nginx->running())
            setupError = "nginx did not start (is it installed and on the PATH?):\n" + files->read("nginx/error.log") +
                         files->read("nginx/output.log");
    }
    static void TearDownTestSuite() {
        nginx.reset();
        files.reset();
    }
    void SetUp() override { ASSERT_TRUE(setupError.empty()) << setupError; }

    void trustTestCa(bool trust = true) { network.setCaBundle(trust ? files->join("pki/ca.pem") : ""); }
    // Options of a request through the test's network, whose CAs it trusts.
    http::Options through() {
        http::Options options;
        options.network = &network;
        options.timeoutSeconds = 30;
        return options;
    }
    http::Body getAll(const std::string& url) { return http::getAll(url, through(), 1 << 20); }
    // Large enough for many TLS records and several of the consumer's chunks.
    static std::string bigBody() { return randomBytes(300 * 1024 + 17, 7); }
    // More than a transfer holds for a consumer that falls behind.
    static std::string streamsBody() { return randomBytes(2 * 1024 * 1024 + 5, 9); }
    // Compresses to a thousandth of its size.
    static constexpr size_t spacesSize = 8u << 20;

    http::Network network;
    static std::unique_ptr<TempAppDir> files;
    static std::unique_ptr<TlsNginx> nginx;
    static std::string setupError;
};

std::unique_ptr<TempAppDir> Https::files;
std::unique_ptr<TlsNginx> Https::nginx;
std::string Https::setupError;

} // namespace

TEST_F(Https, AFileStreamsInChunksWhenTheCertificateIsTrusted) {
    trustTestCa();
    http::Response seen;
    std::string got;
    size_t largestChunk = 0;
    http::Options options = through();
    http::Result r = http::request(
        nginx->url(TlsNginx::Good, "/big.bin"), options,
        [&](const http::Response& response) {
            seen = response;
            return true;
        },
        [&](const char* data, size_t n) {
            got.append(data, n);
            largestChunk = std::max(largestChunk, n);
            return true;
        });
    ASSERT_TRUE(r.ok()) << r.error;
    std::string expected = bigBody();
    EXPECT_EQ(seen.statusLine, "200 OK");
    EXPECT_EQ(seen.contentLength, static_cast<int64_t>(expected.size()));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the body differs from the file";
    EXPECT_LE(largestChunk, options.bufferSize);
}

TEST_F(Https, BodiesArriveDirectlyAndThroughRedirectsThatStayAllowed) {
    trustTestCa();
    const struct {
        const char* what;
        std::string url;
    } cases[] = {
        {"https", nginx->url(TlsNginx::Good, "/hello.txt")},
        {"https to https", nginx->url(TlsNginx::Good, "/to-https")},
        {"http to https", nginx->url(TlsNginx::Plain, "/to-https")},
        {"http to http", nginx->url(TlsNginx::Plain, "/to-http")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        http::Body got = getAll(c.url);
        EXPECT_TRUE(got.result.ok()) << got.result.error;
        EXPECT_EQ(got.result.response.status, 200);
        EXPECT_EQ(got.body, helloBody);
    }
}

TEST_F(Https, RefusalsSayWhatFailedAndNameTheHost) {
    const std::string httpsToPlainPort =
        "https://127.0.0.1:" + std::to_string(nginx->port(TlsNginx::Plain)) + "/hello.txt";
    const struct {
        const char* what;
        std::string url;
        bool trusted;
        std::string start;  // the error begins with this, and libcurl's detail follows
        std::string detail; // a part of the detail that tells this case apart; empty when none
    } cases[] = {
        {"a CA the system does not trust", nginx->url(TlsNginx::Good, "/hello.txt"), false,
         "the certificate of 127.0.0.1 is not trusted: ", "unable to get local issuer certificate"},
        {"a certificate for another host", nginx->url(TlsNginx::OtherHost, "/hello.txt"), true,
         "the certificate is not valid for the host 127.0.0.1: ", ""},
        {"an expired certificate", nginx->url(TlsNginx::Expired, "/hello.txt"), true,
         "the certificate of 127.0.0.1 is not trusted: ", "certificate has expired"},
        {"a server without TLS", httpsToPlainPort, true, "TLS handshake with 127.0.0.1 failed: ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        trustTestCa(c.trusted);
        bool called = false;
        http::Options options = through();
        options.timeoutSeconds = 30;
        http::Result r = http::request(
            c.url, options,
            [&](const http::Response&) {
                called = true;
                return true;
            },
            [&](const char*, size_t) {
                called = true;
                return true;
            });
        EXPECT_FALSE(r.responded);
        EXPECT_FALSE(called);
        EXPECT_EQ(r.error.substr(0, c.start.size()), c.start) << r.error;
        EXPECT_GT(r.error.size(), c.start.size()) << "no detail";
        EXPECT_NE(r.error.find(c.detail), std::string::npos) << r.error;
    }
}

TEST_F(Https, ARedirectFromHttpsToHttpIsRefusedBeforeAnythingIsFetched) {
    trustTestCa();
    std::string body;
    http::Options options = through();
    http::Result r =
        http::request(nginx->url(TlsNginx::Good, "/to-http"), options, nullptr, [&](const char* data, size_t n) {
            body.append(data, n);
            return true;
        });
    EXPECT_FALSE(r.responded);
    EXPECT_EQ(r.error, "refused a redirect from https to http: " + nginx->url(TlsNginx::Plain, "/hello.txt"));
    EXPECT_EQ(body, "");

    http::Body got = getAll(nginx->url(TlsNginx::Good, "/to-http"));
    EXPECT_FALSE(got.result.ok());
    EXPECT_EQ(got.result.error, r.error);
    EXPECT_EQ(got.body, "");
}

TEST_F(Https, AConnectionVerifiedWithTheTestCaIsNotReusedOnceItIsNoLongerTrusted) {
    trustTestCa();
    http::Body first = getAll(nginx->url(TlsNginx::Good, "/hello.txt"));
    ASSERT_TRUE(first.result.ok()) << first.result.error;
    trustTestCa(false);
    http::Body second = getAll(nginx->url(TlsNginx::Good, "/hello.txt"));
    EXPECT_FALSE(second.result.responded);
    EXPECT_EQ(second.result.error.rfind("the certificate of 127.0.0.1 is not trusted: ", 0), 0u) << second.result.error;
    EXPECT_EQ(second.body, "");
}

TEST_F(Https, ACancelEndsATransferStalledInTheHandshake) {
    SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    http::Options options = through();
    auto start = Clock::now();
    options.cancelled = [&] { return Clock::now() - start > 300ms; };
    http::Result r =
        http::request("https://127.0.0.1:" + std::to_string(silent.port()) + "/stalled", options, nullptr, nullptr);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.error, "request cancelled");
    EXPECT_LT(seconds, 2.0);
    EXPECT_TRUE(silent.connected()) << "the request never reached the server, so nothing stalled";
}

// Requests that run at once reach an HTTP/2 server as streams of one connection, each
// body whole and in order, also where a slow consumer holds its stream up meanwhile and
// where one of them is cancelled half-way: the others go on on the same connection.
TEST_F(Https, RequestsAtOnceShareOneHttp2ConnectionAndWaitForSlowConsumers) {
    trustTestCa();
    const std::string expected = streamsBody();
    constexpr int count = 12;
    std::atomic<int> multiplexed{0};
    std::vector<std::string> got(count), errors(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            http::Options options = through();
            options.bufferSize = 16 * 1024;
            if (i == 0)
                options.cancelled = [&] { return got[0].size() > 256 * 1024; };
            http::Result r = http::request(
                nginx->url(TlsNginx::Good, "/streams.bin?" + std::to_string(i)), options,
                [&](const http::Response& response) {
                    multiplexed += response.multiplexed ? 1 : 0;
                    return true;
                },
                [&, i](const char* data, size_t n) {
                    // Slower than the line: this stream waits for its consumer. The
                    // cancelled one too, so that it is held back when the cancel comes.
                    if (i % 2 || i == 0)
                        std::this_thread::sleep_for(1ms);
                    got[i].append(data, n);
                    return true;
                });
            errors[i] = r.ok() ? "" : r.error + "/" + r.response.statusLine;
            if (i == 0)
                errors[i] = r.cancelled ? "" : "not cancelled: " + errors[i];
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(errors[0], "");
    EXPECT_LT(got[0].size(), expected.size()) << "the cancelled one ended early";
    for (int i = 1; i < count; ++i) {
        EXPECT_EQ(errors[i], "") << i;
        EXPECT_EQ(got[i].size(), expected.size()) << i;
        EXPECT_TRUE(got[i] == expected) << "body " << i << " differs";
    }
    EXPECT_EQ(multiplexed, count) << "every answer came over HTTP/2";
    std::set<std::string> connections;
    int logged = 0;
    for (const auto& entry : nginx->logged(TlsNginx::Good)) {
        if (entry.path.rfind("/streams.bin?", 0) != 0)
            continue;
        // nginx logs a stream the client reset as well, so every request is here.
        ++logged;
        connections.insert(entry.connection);
        EXPECT_EQ(entry.protocol, "HTTP/2.0") << entry.path;
    }
    EXPECT_EQ(logged, count);
    EXPECT_EQ(connections.size(), 1u) << "the requests shared one connection";
}

// Streams of one connection whose consumers are slower than the line: the server gets
// no further ahead of them than the sockets' and the inboxes' buffers allow, however
// large the bodies, so a slow or paced download does not pile up in memory. Then the
// server goes away: every request ends soon after, and none cut short is reported whole.
TEST_F(Https, SlowConsumersAreNotReadAheadAndStreamsCutShortFail) {
    trustTestCa();
    TempAppDir own;
    std::filesystem::create_directories(own.join("nginx"));
    // Far more than the sockets' buffers hold.
    constexpr size_t bodySize = 16 << 20;
    own.write("www/streams.bin", randomBytes(bodySize, 11));
    auto server = std::make_unique<TlsNginx>(own.join("www"), files->join("pki"), own.join("nginx"));
    ASSERT_TRUE(server->running()) << own.read("nginx/error.log");
    constexpr int count = 8;
    std::vector<std::atomic<size_t>> got(count);
    std::vector<http::Result> results(count);
    std::atomic<bool> slow{true};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        // The address is taken before the thread starts: the server may be gone before a
        // request has begun.
        threads.emplace_back([&, i, url = server->url(TlsNginx::Good, "/streams.bin?" + std::to_string(i))] {
            http::Options options = through();
            options.bufferSize = 16 * 1024;
            options.idleSeconds = 5;
            results[i] = http::request(url, options, nullptr, [&, i](const char*, size_t n) {
                if (slow) // far slower than the line
                    std::this_thread::sleep_for(5ms);
                got[i] += n;
                return true;
            });
        });
    ASSERT_TRUE(waitFor([&] { return std::any_of(got.begin(), got.end(), [](auto& n) { return n > 0; }); }, 10));
    std::this_thread::sleep_for(400ms);
    // nginx logs a request once it has sent the whole body.
    EXPECT_EQ(server->logged(TlsNginx::Good).size(), 0u) << "the server sent whole bodies that no consumer had taken";

    auto killed = Clock::now();
    server.reset(); // nginx's fast shutdown closes the connection under every stream
    slow = false;   // what the sockets still held is taken at once
    for (auto& t : threads)
        t.join();
    EXPECT_LT(Clock::now() - killed, 5s) << "the requests ended long after the server went away";
    for (int i = 0; i < count; ++i) {
        EXPECT_FALSE(results[i].ok()) << "request " << i << " reported whole with " << got[i] << " bytes";
        EXPECT_FALSE(results[i].error.empty()) << i;
        EXPECT_LT(got[i], bodySize) << i;
    }
}

// nginx ends an HTTP/2 connection after 1,000 requests. The requests waiting on it then
// need a new connection: together they open no more than the limit of connections to
// one server, and none of them fails.
TEST_F(Https, AServerEndingItsConnectionGetsNoMoreConnectionsThanTheLimit) {
    trustTestCa();
    constexpr long limit = 3;
    http::setConnectionsPerServer(limit);
    const auto before = nginx->logged(TlsNginx::Good).size();
    constexpr int threads = 24, each = 50; // well past nginx's 1,000 requests a connection
    std::atomic<int> failures{0};
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i)
        running.emplace_back([&, i, url = nginx->url(TlsNginx::Good, "/hello.txt?")] {
            for (int k = 0; k < each; ++k)
                if (getAll(url + std::to_string(i * each + k)).body != helloBody)
                    ++failures;
        });
    for (auto& t : running)
        t.join();
    http::setConnectionsPerServer(18); // the most there is, as before the test
    EXPECT_EQ(failures, 0);
    auto logged = nginx->logged(TlsNginx::Good);
    ASSERT_EQ(logged.size(), before + threads * each);
    std::set<std::string> connections;
    for (size_t i = before; i < logged.size(); ++i)
        connections.insert(logged[i].connection);
    EXPECT_LE(connections.size(), size_t(1 + limit)) << "the first connection, then at most the limit at once";
}

// A compressed body arrives decoded, and one that decodes to more than the caller's cap
// ends there: it is not held back while the consumer catches up, so the cap is what
// bounds it.
TEST_F(Https, ACompressedBodyIsDecodedAndEndsAtTheCap) {
    trustTestCa();
    http::Options options = through();
    options.acceptEncoding = true;
    const std::string url = nginx->url(TlsNginx::Good, "/spaces.txt");
    http::Body whole = http::getAll(url, options, spacesSize);
    ASSERT_TRUE(whole.result.ok()) << whole.result.error;
    EXPECT_EQ(whole.result.response.contentEncoding, "gzip");
    EXPECT_FALSE(whole.tooLarge);
    EXPECT_TRUE(whole.body == std::string(spacesSize, ' '));

    http::Body capped = http::getAll(url, options, 1 << 20);
    EXPECT_TRUE(capped.tooLarge);
    EXPECT_FALSE(capped.result.ok());
    EXPECT_LE(capped.body.size(), size_t(1) << 20);
}
