// HTTPS through the http unit, against nginx on 127.0.0.1 with certificates of a CA
// that the test makes with the openssl program and trusts through the unit's test hook.

#include "core/net/http.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace brantock;
using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A socket listening on 127.0.0.1 that never accepts: a client's connection is made by
// the system, and then nothing answers it.
class SilentListener {
public:
    SilentListener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            boundPort = ntohs(addr.sin_port);
    }
    ~SilentListener() {
        if (fd >= 0)
            ::close(fd);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    uint16_t port() const { return boundPort; }
    // Whether a client connected meanwhile.
    bool connected() const {
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        int client = ::accept(fd, nullptr, nullptr);
        if (client < 0)
            return false;
        ::close(client);
        return true;
    }

private:
    int fd;
    uint16_t boundPort = 0;
};

uint16_t freePort() {
    return SilentListener().port();
}

bool accepting(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Starts a program in `dir` with its output appended to `dir`/output.log; -1 when it cannot start.
pid_t spawnIn(const std::string& dir, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string log = dir + "/output.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs a command line of blank-separated words (no shell) in `dir`; true when it succeeded.
bool run(const std::string& dir, const std::string& commandLine) {
    std::vector<std::string> args;
    std::istringstream words(commandLine);
    for (std::string word; words >> word;)
        args.push_back(word);
    pid_t pid = spawnIn(dir, args);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A CA of the test's own and server certificates signed by it, in `dir`: ca.pem, and
// <name>.pem with <name>.key for each server. Empty on success, else what failed.
std::string makeCertificates(const std::string& dir) {
    std::ofstream(dir + "/ca.cnf") << "[req]\ndistinguished_name = dn\n[dn]\n"
                                      "[ca]\ndefault_ca = testca\n"
                                      "[testca]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
                                      "default_md = sha256\npolicy = anyName\nunique_subject = no\n"
                                      "[anyName]\ncommonName = supplied\n";
    std::ofstream(dir + "/index.txt");
    std::ofstream(dir + "/serial") << "01\n";
    const std::string newKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    if (!run(dir, "openssl req -config ca.cnf -x509 -days 30 -subj /CN=brantock-test-ca -keyout ca.key -out ca.pem"
                  " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" +
                      newKey))
        return "the test CA could not be made:\n" + readFile(dir + "/output.log");

    const struct {
        std::string name, altNames, validity;
    } leaves[] = {
        {"good", "IP:127.0.0.1", "-days 30"},
        {"otherhost", "DNS:other.invalid", "-days 30"},
        {"expired", "IP:127.0.0.1", "-startdate 20200101000000Z -enddate 20200201000000Z"},
    };
    for (const auto& leaf : leaves) {
        const std::string& n = leaf.name;
        std::ofstream(dir + "/" + n + ".ext") << "subjectAltName = " << leaf.altNames << "\n";
        if (!run(dir,
                 "openssl req -config ca.cnf -subj /CN=" + n + " -keyout " + n + ".key -out " + n + ".csr" + newKey) ||
            !run(dir, "openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in " + n + ".csr -out " +
                          n + ".pem -extfile " + n + ".ext " + leaf.validity))
            return "the certificate \"" + n + "\" could not be made:\n" + readFile(dir + "/output.log");
    }
    return "";
}

// nginx on 127.0.0.1: one plain server and one TLS server per certificate, each on a
// free port, all serving the folder `www`.
class Nginx {
public:
    enum Server { Plain, Good, OtherHost, Expired, ServerCount };

    Nginx(const std::string& www, const std::string& pki, const std::string& dir) {
        // A port found free may be taken before nginx binds it; then try other ports.
        for (int attempt = 0; attempt < 3 && pid < 0; ++attempt) {
            for (auto& p : ports)
                p = freePort();
            std::ofstream(dir + "/nginx.conf") << config(www, pki, dir);
            pid = spawnIn(dir, {"nginx", "-e", dir + "/error.log", "-p", dir, "-c", dir + "/nginx.conf"});
            auto until = Clock::now() + 10s;
            while (pid > 0 && !allAccepting()) {
                if (::waitpid(pid, nullptr, WNOHANG) == pid)
                    pid = -1; // it ended: a port was taken meanwhile, or the configuration is wrong
                else if (Clock::now() > until)
                    stop();
                else
                    std::this_thread::sleep_for(20ms);
            }
        }
    }
    ~Nginx() { stop(); }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool running() const { return pid > 0; }
    uint16_t port(Server s) const { return ports[s]; }
    std::string url(Server s, const std::string& path) const {
        return std::string(s == Plain ? "http" : "https") + "://127.0.0.1:" + std::to_string(ports[s]) + path;
    }

private:
    std::string config(const std::string& www, const std::string& pki, const std::string& dir) const {
        std::string c;
        // A master started by root would hand the workers to "nobody", who cannot read the folder.
        if (::geteuid() == 0)
            c += "user root;\n";
        c += "worker_processes 1;\ndaemon off;\npid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log warn;\n";
        c += "events { worker_connections 64; }\nhttp {\n  access_log off;\n  root " + www + ";\n";
        for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            c += std::string("  ") + t + "_temp_path " + dir + "/" + t + "_temp;\n";
        const std::string redirects = "    location = /to-http { return 302 " + url(Plain, "/hello.txt") + "; }\n" +
                                      "    location = /to-https { return 302 " + url(Good, "/hello.txt") + "; }\n";
        c += "  server {\n    listen 127.0.0.1:" + std::to_string(ports[Plain]) + ";\n" + redirects + "  }\n";
        const char* certificates[] = {"", "good", "otherhost", "expired"};
        for (int s = Good; s < ServerCount; ++s) {
            std::string name = certificates[s];
            c += "  server {\n    listen 127.0.0.1:" + std::to_string(ports[s]) + " ssl;\n";
            c += "    ssl_certificate " + pki + "/" + name + ".pem;\n";
            c += "    ssl_certificate_key " + pki + "/" + name + ".key;\n";
            c += redirects + "  }\n";
        }
        return c + "}\n";
    }

    bool allAccepting() const {
        for (auto p : ports)
            if (!accepting(p))
                return false;
        return true;
    }

    void stop() {
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

    pid_t pid = -1;
    uint16_t ports[ServerCount] = {};
};

const std::string helloBody = "hello over https\n";

class Https : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        files = std::make_unique<TempAppDir>(TempAppDir::Role::Elsewhere);
        files->write("www/hello.txt", helloBody);
        files->write("www/big.bin", bigBody());
        std::filesystem::create_directories(files->join("pki"));
        std::filesystem::create_directories(files->join("nginx"));
        setupError = makeCertificates(files->join("pki"));
        if (!setupError.empty())
            return;
        nginx = std::make_unique<Nginx>(files->join("www"), files->join("pki"), files->join("nginx"));
        if (!nginx->running())
            setupError = "nginx did not start (is it installed and on the PATH?):\n" + files->read("nginx/error.log") +
                         files->read("nginx/output.log");
    }
    static void TearDownTestSuite() {
        nginx.reset();
        files.reset();
    }
    void SetUp() override { ASSERT_TRUE(setupError.empty()) << setupError; }
    void TearDown() override { http::setCaBundleForTesting(""); }

    static void trustTestCa(bool trust = true) { http::setCaBundleForTesting(trust ? files->join("pki/ca.pem") : ""); }
    // Large enough for many TLS records and several of the consumer's chunks.
    static std::string bigBody() { return randomBytes(300 * 1024 + 17, 7); }

    static std::unique_ptr<TempAppDir> files;
    static std::unique_ptr<Nginx> nginx;
    static std::string setupError;
};

std::unique_ptr<TempAppDir> Https::files;
std::unique_ptr<Nginx> Https::nginx;
std::string Https::setupError;

} // namespace

TEST_F(Https, AFileStreamsInChunksWhenTheCertificateIsTrusted) {
    trustTestCa();
    http::Response seen;
    std::string got;
    size_t largestChunk = 0;
    http::Options options;
    options.timeoutSeconds = 30;
    http::Result r = http::request(
        nginx->url(Nginx::Good, "/big.bin"), options,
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
        {"https", nginx->url(Nginx::Good, "/hello.txt")},
        {"https to https", nginx->url(Nginx::Good, "/to-https")},
        {"http to https", nginx->url(Nginx::Plain, "/to-https")},
        {"http to http", nginx->url(Nginx::Plain, "/to-http")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        http::Body got = http::getAll(c.url, 30, 1 << 20);
        EXPECT_TRUE(got.result.ok()) << got.result.error;
        EXPECT_EQ(got.result.response.status, 200);
        EXPECT_EQ(got.body, helloBody);
    }
}

TEST_F(Https, RefusalsSayWhatFailedAndNameTheHost) {
    const std::string httpsToPlainPort =
        "https://127.0.0.1:" + std::to_string(nginx->port(Nginx::Plain)) + "/hello.txt";
    const struct {
        const char* what;
        std::string url;
        bool trusted;
        std::string start;  // the error begins with this, and libcurl's detail follows
        std::string detail; // a part of the detail that tells this case apart; empty when none
    } cases[] = {
        {"a CA the system does not trust", nginx->url(Nginx::Good, "/hello.txt"), false,
         "the certificate of 127.0.0.1 is not trusted: ", "unable to get local issuer certificate"},
        {"a certificate for another host", nginx->url(Nginx::OtherHost, "/hello.txt"), true,
         "the certificate is not valid for the host 127.0.0.1: ", ""},
        {"an expired certificate", nginx->url(Nginx::Expired, "/hello.txt"), true,
         "the certificate of 127.0.0.1 is not trusted: ", "certificate has expired"},
        {"a server without TLS", httpsToPlainPort, true, "TLS handshake with 127.0.0.1 failed: ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        trustTestCa(c.trusted);
        bool called = false;
        http::Options options;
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
    http::Options options;
    options.timeoutSeconds = 30;
    http::Result r =
        http::request(nginx->url(Nginx::Good, "/to-http"), options, nullptr, [&](const char* data, size_t n) {
            body.append(data, n);
            return true;
        });
    EXPECT_FALSE(r.responded);
    EXPECT_EQ(r.error, "refused a redirect from https to http: " + nginx->url(Nginx::Plain, "/hello.txt"));
    EXPECT_EQ(body, "");

    http::Body got = http::getAll(nginx->url(Nginx::Good, "/to-http"), 30, 1 << 20);
    EXPECT_FALSE(got.result.ok());
    EXPECT_EQ(got.result.error, r.error);
    EXPECT_EQ(got.body, "");
}

TEST_F(Https, AConnectionVerifiedWithTheTestCaIsNotReusedOnceItIsNoLongerTrusted) {
    trustTestCa();
    http::Body first = http::getAll(nginx->url(Nginx::Good, "/hello.txt"), 30, 1 << 20);
    ASSERT_TRUE(first.result.ok()) << first.result.error;
    trustTestCa(false);
    http::Body second = http::getAll(nginx->url(Nginx::Good, "/hello.txt"), 30, 1 << 20);
    EXPECT_FALSE(second.result.responded);
    EXPECT_EQ(second.result.error.rfind("the certificate of 127.0.0.1 is not trusted: ", 0), 0u) << second.result.error;
    EXPECT_EQ(second.body, "");
}

TEST_F(Https, ACancelEndsATransferStalledInTheHandshake) {
    SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    http::Options options;
    options.timeoutSeconds = 30;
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
