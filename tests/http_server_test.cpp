// The test server itself, through a plain socket client: connections kept open,
// request fields, validators and 304, ranges, gzip, and the misbehaving handlers.

#include "http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using namespace testsupport;

namespace {

using Clock = std::chrono::steady_clock;

// A status of 0 means that no usable answer arrived, so the tests check for it before they trust
// any other member. When a field is repeated in an answer, the last value replaces the earlier
// ones.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;

    // An absent field and an empty one both give "", so use has() where the difference matters.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
    // The lookup is exact, so callers must pass the name in lower case.
    bool has(const std::string& name) const { return headers.count(name) > 0; }
};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold.
std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A request as the client writes it: `fields` are whole header lines without CRLF.
std::string request(const std::string& path, const std::vector<std::string>& fields = {},
                    const std::string& method = "GET", const std::string& version = "HTTP/1.1") {
    // A Host field is part of every request, and the blank line added on return ends the head. No
    // body is ever appended, so a test that posts one writes its request by hand.
    std::string r = method + " " + path + " " + version + "\r\nHost: 127.0.0.1\r\n";
    for (const auto& f : fields)
        r += f + "\r\n";
    return r + "\r\n";
}

// One TCP connection to the server; answers are read by their own framing.
class Client {
public:
    // A failed connect does not throw or assert here. It is only recorded, and ok() reports it.
    explicit Client(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The timeout applies to each recv() call, not to a whole answer, so a slow answer that
        // keeps arriving can take longer in total.
        timeval tv{5, 0}; // a read never hangs a test for long
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // The object owns the descriptor. Copying is deleted because two owners would close the same
    // number twice.
    ~Client() { ::close(fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool ok() const { return connected; }

    // The kernel may accept only part of the bytes, so the loop drops what was taken and sends the
    // rest. True means that everything was handed to the socket, not that the server has read it.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
            // SIGPIPE would end the whole test program.
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // The status line and fields of the next answer; its body stays unread.
    std::optional<Reply> readHead() {
        // Bytes are gathered until the blank line that ends the head is in the buffer. One recv()
        // may also bring body bytes or the start of the next answer, so whatever follows the head
        // must stay in `in`.
        size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos)
            if (fill() <= 0)
                return std::nullopt;
        // The text stops before the blank line, so the last field has no CRLF behind it. The loop
        // below takes npos as the end of that field.
        std::string text = in.substr(0, end);
        in.erase(0, end + 4);
        Reply r;
        size_t eol = text.find("\r\n");
        std::string line = text.substr(0, eol);
        // "HTTP/1.1 " is 9 characters and the status code 3, so a line of at least 12 makes the
        // substr(9, 3) below a full code.
        if (line.rfind("HTTP/1.1 ", 0) != 0 || line.size() < 12)
            return std::nullopt;
        r.status = std::stoi(line.substr(9, 3));
        // `eol` is the CRLF before the field being read. In "HTTP/1.1 200 OK\r\nA: b" it starts at
        // 15, the field begins at 17, and as no further CRLF is found the field runs to the end
        // and the loop stops.
        while (eol != std::string::npos) {
            size_t next = text.find("\r\n", eol + 2);
            std::string field = text.substr(eol + 2, next == std::string::npos ? std::string::npos : next - eol - 2);
            size_t colon = field.find(':');
            // Lines without a colon are skipped. Spaces between the colon and the value are
            // dropped, but trailing ones are kept.
            if (colon != std::string::npos)
                r.headers[lower(field.substr(0, colon))] = field.substr(field.find_first_not_of(' ', colon + 1));
            eol = next;
        }
        return r;
    }

    // A whole answer: no body for HEAD, 204 and 304, else by Content-Length, else to the
    // end. Status 0 when none came.
    Reply read(bool head = false) {
        std::optional<Reply> r = readHead();
        if (!r)
            return {};
        if (head || r->status == 204 || r->status == 304)
            return *r;
        // Without a length only the end of the connection marks the end of the body. How the
        // connection ended is not passed on, so a test that cares calls readHead() and drain()
        // itself.
        if (!r->has("content-length")) {
            r->body = drain().bytes;
            return *r;
        }
        size_t length = std::stoul(r->header("content-length"));
        // Part or all of the body may have arrived with the head, so the socket is read only while
        // bytes are lacking. If the connection ends or times out first, the whole reply is given
        // up and status 0 is returned, even though the head was good.
        while (in.size() < length)
            if (fill() <= 0)
                return {};
        r->body = in.substr(0, length);
        // Only this body is removed. With two requests sent in one write, the second answer may
        // already follow it in the buffer.
        in.erase(0, length);
        return *r;
    }

    // The answer's framing depends on the request: a HEAD answer can state a Content-Length with
    // no body behind it, and waiting for one would run into the timeout.
    Reply exchange(const std::string& req) {
        if (!send(req))
            return {};
        return read(req.rfind("HEAD ", 0) == 0);
    }

    // The error tells a clean close from a reset, which the tests of dropped downloads depend on.
    struct Drained {
        std::string bytes;
        int error = 0; // 0: the server closed; ECONNRESET: it reset; EAGAIN: still open after 5 s
    };
    // Everything until the connection ends.
    Drained drain() {
        Drained d;
        ssize_t n;
        // fill() does the work by appending to `in`, so bytes left over from readHead() come first
        // in the result.
        while ((n = fill()) > 0) {
        }
        d.bytes.swap(in);
        // lastError is only set by a failing recv(), so after a clean close it could be stale and
        // must not be used.
        d.error = n == 0 ? 0 : lastError;
        return d;
    }

    // "open" when nothing comes within `ms`, else "closed", "reset" or "data".
    std::string ending(int ms = 200) {
        // Bytes already buffered would not show up in poll(), so they are checked first.
        if (!in.empty())
            return "data";
        pollfd p{fd, POLLIN, 0};
        // The "open" verdict costs the full wait, as nothing but silence proves it.
        if (::poll(&p, 1, ms) == 0)
            return "open";
        char c;
        // A closed or reset connection also wakes poll(), so a read is needed to tell the cases
        // apart. MSG_PEEK leaves the byte in the socket for a later read().
        ssize_t n = ::recv(fd, &c, 1, MSG_PEEK);
        return n > 0 ? "data" : n == 0 ? "closed" : errno == ECONNRESET ? "reset" : "error";
    }

private:
    // One successful recv() is appended to `in`, with interrupted calls retried. The result is
    // that of recv(): positive for data, 0 when the server closed, negative on an error or
    // timeout.
    ssize_t fill() {
        char buf[65536];
        ssize_t n;
        do
            n = ::recv(fd, buf, sizeof buf, 0);
        while (n < 0 && errno == EINTR);
        if (n > 0)
            in.append(buf, static_cast<size_t>(n));
        else if (n < 0)
            lastError = errno;
        return n;
    }

    int fd = -1;
    bool connected = false;
    // Received bytes that no answer has claimed yet. They carry over from one read to the next.
    std::string in;
    int lastError = 0;
};

// The bytes look random but are the same on every run, so a wrong offset shows up as a mismatch.
// The seed is fixed, which makes a shorter pattern a prefix of a longer one. The unsigned
// arithmetic wraps by definition.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245 + 12345;
        // The higher bits are taken because the lowest bits of such a generator repeat after very
        // few steps.
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// Failures come back as a marker text instead of an exception, so a comparison with the expected
// content simply fails.
std::string gunzip(std::string_view data) {
    z_stream zs{};
    // 15 is the largest window size, and adding 16 makes zlib expect a gzip header and trailer
    // instead of its own format.
    if (inflateInit2(&zs, 15 + 16) != Z_OK)
        return "<inflateInit2 failed>";
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[16384];
    int rc;
    // Each round fills the buffer at most once and appends only what was produced. Cut-off input
    // ends the loop too, since inflate() stops returning Z_OK once it can make no progress.
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&zs);
    // Z_STREAM_END means that the trailer was reached and matched. The check on avail_in also
    // rejects extra bytes after the stream.
    return rc == Z_STREAM_END && zs.avail_in == 0 ? out : "<not a whole gzip stream>";
}

// The suffix goes inside the closing quote, so "abc" with its quotes becomes "abc-gzip" with its
// quotes. The tag must not be empty.
std::string withGzipSuffix(std::string etag) {
    return etag.insert(etag.size() - 1, "-gzip");
}

// Each TEST_F builds a new fixture and so gets its own server, with no routes or counts left from
// another test.
class Http : public ::testing::Test {
protected:
    TestServer srv;
};

} // namespace

// ---- Connections ------------------------------------------------------------------

TEST_F(Http, CompleteAnswersKeepTheConnectionOthersCloseIt) {
    struct Case {
        std::string name;
        Handler handler; // empty: no route, the server's 404
        std::string request;
        bool kept;
        int status;
    };
    // respond() completes the answer, so a later send() must refuse. Stray bytes would otherwise
    // be taken for the start of the next answer on the kept connection.
    Handler sendAfterRespond = [](const Request& req, Connection& c) {
        c.respond(req, 200, "done");
        EXPECT_FALSE(c.send("stray bytes")) << "the answer was complete";
    };
    // The first five cases end with the connection reusable. The others close it because the
    // client asked for that, the version is 1.0, or the handler's answer does not keep it open.
    std::vector<Case> cases = {
        {"respond()", withStatus(200, "abc"), request("/x"), true, 200},
        {"a file route", fileHandler("file"), request("/x"), true, 200},
        {"a HEAD to a file route", fileHandler("file"), request("/x", {}, "HEAD"), true, 200},
        {"a 404 without a route", nullptr, request("/x"), true, 404},
        {"respond() and then send()", sendAfterRespond, request("/x"), true, 200},
        {"a request with Connection: close", withStatus(200, "abc"), request("/x", {"Connection: close"}), false, 200},
        {"close among other tokens", withStatus(200, "abc"), request("/x", {"Connection: TE, Close"}), false, 200},
        {"HTTP/1.0", withStatus(200, "abc"), request("/x", {}, "GET", "HTTP/1.0"), false, 200},
        {"HTTP/1.0 asking for keep-alive", withStatus(200, "abc"),
         request("/x", {"Connection: keep-alive"}, "GET", "HTTP/1.0"), false, 200},
        {"a raw answer",
         [](const Request&, Connection& c) {
             c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
         },
         request("/x"), false, 200},
        {"no length", withoutLength("abc"), request("/x"), false, 200},
        {"a redirect", redirectTo("/y"), request("/x"), false, 302},
        {"respond() after raw bytes",
         [](const Request& req, Connection& c) {
             // Even an empty send() counts as raw output, so the respond() after it must announce
             // and perform a close.
             c.send("");
             c.respond(req, 200, "abc");
         },
         request("/x"), false, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The route of the previous case has to go as well as the counts, or the case without a
        // handler would not get its 404.
        srv.clear();
        if (c.handler)
            srv.route("/x", c.handler);
        Client client(srv.port());
        ASSERT_TRUE(client.ok());
        Reply r = client.exchange(c.request);
        ASSERT_NE(r.status, 0);
        EXPECT_EQ(r.status, c.status);
        // A kept connection is not announced: the field is absent, as keeping open is the default
        // in HTTP/1.1.
        EXPECT_EQ(lower(r.header("connection")), c.kept ? "" : "close");
        EXPECT_EQ(client.ending(), c.kept ? "open" : "closed");
        // Silence alone does not show that the connection still works, so a second request goes
        // over it. Both count as hits, also when no route matches.
        if (c.kept) {
            Reply again = client.exchange(request("/x"));
            ASSERT_NE(again.status, 0);
            EXPECT_EQ(again.status, c.status);
            EXPECT_EQ(srv.hits("/x"), 2);
        }
        EXPECT_EQ(srv.connections(), 1);
    }
}

TEST_F(Http, RequestsOnOneConnectionCountOneConnection) {
    srv.file("/a", "aaa");
    srv.file("/b", "bbbb");
    {
        Client client(srv.port());
        EXPECT_EQ(client.exchange(request("/a")).body, "aaa");
        EXPECT_EQ(client.exchange(request("/b")).body, "bbbb");
        // Two requests in one write, answered in order.
        ASSERT_TRUE(client.send(request("/b") + request("/a", {"Connection: close"})));
        // Both answers may arrive in one recv(). read() takes exactly one of them by its
        // Content-Length and leaves the other buffered.
        EXPECT_EQ(client.read().body, "bbbb");
        EXPECT_EQ(client.read().body, "aaa");
        EXPECT_EQ(client.ending(), "closed");
    }
    EXPECT_EQ(srv.connections(), 1);
    std::vector<Request> seen = srv.requests();
    // Two single exchanges and the two requests sent together make four.
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& r : seen)
        EXPECT_EQ(r.connection, seen[0].connection);

    Client other(srv.port());
    EXPECT_EQ(other.exchange(request("/a")).status, 200);
    EXPECT_EQ(srv.connections(), 2);
    // Each request records which connection it came over, and a new client must get a different
    // value.
    EXPECT_NE(srv.requests().back().connection, seen[0].connection);
    // The count goes back to 0 although `other` is still connected.
    srv.clear();
    EXPECT_EQ(srv.connections(), 0);
}

TEST_F(Http, RequestsCarryTheirFieldsVersionAndBody) {
    srv.route("/h", withStatus(200, ""));
    Client client(srv.port());
    // This request is written by hand to cover spaces around a value, a name repeated in different
    // case, and a body.
    Reply r = client.exchange("POST /h HTTP/1.1\r\nHost: here\r\nX-Custom:  Some Value \r\nx-multi: a\r\n"
                              "X-Multi: b\r\nContent-Length: 5\r\n\r\nhello");
    ASSERT_EQ(r.status, 200);
    const Request req = srv.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/h");
    EXPECT_EQ(req.version, "HTTP/1.1");
    EXPECT_EQ(req.header("x-custom"), "Some Value");
    EXPECT_EQ(req.header("X-CUSTOM"), "Some Value");
    // The map is keyed by lower-case names and joins repeated fields with a comma and a space,
    // while header() accepts a name in any case.
    EXPECT_EQ(req.headers.at("x-multi"), "a, b");
    EXPECT_EQ(req.header("host"), "here");
    EXPECT_TRUE(req.hasHeader("Content-Length"));
    EXPECT_FALSE(req.hasHeader("x-absent"));
    EXPECT_EQ(req.header("x-absent"), "");
    EXPECT_EQ(req.body, "hello");
    // The body was taken off the connection: the next request reads cleanly.
    EXPECT_EQ(client.exchange(request("/h")).status, 200);
    EXPECT_EQ(srv.hits("/h"), 2);
}

// Idle kept connections, a silent client and a half-sent request do not hold up stop().
TEST(HttpStop, EndsPromptlyWithConnectionsOpen) {
    // The server sits in a unique_ptr so that one round can destroy it while the clients are still
    // alive.
    for (bool byDestructor : {false, true}) {
        SCOPED_TRACE(byDestructor ? "destructor" : "stop()");
        auto srv = std::make_unique<TestServer>();
        srv->file("/a", "aaa");
        srv->route("/held", [](const Request&, Connection& c) { c.hold(); });
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<Client>(srv->port()));
            ASSERT_EQ(clients.back()->exchange(request("/a")).status, 200);
        }
        clients.push_back(std::make_unique<Client>(srv->port())); // says nothing
        clients.push_back(std::make_unique<Client>(srv->port()));
        clients.back()->send("GET /a HTTP/1.1\r\nHost:"); // half a request
        clients.push_back(std::make_unique<Client>(srv->port()));
        clients.back()->send(request("/held"));
        // Only a recorded hit shows that the request has reached the server. Stopping earlier
        // might not meet a held connection at all.
        while (srv->hits("/held") == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Three idle, one silent, one with half a request and one held.
        EXPECT_EQ(srv->connections(), 6);

        auto start = Clock::now();
        if (byDestructor)
            srv.reset();
        else
            srv->stop();
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
        // Each client must see an orderly close, not a reset, whatever state its connection was
        // in.
        for (auto& c : clients)
            EXPECT_EQ(c->ending(1000), "closed");
    }
}

// ---- Files: validators and 304 ----------------------------------------------------

TEST_F(Http, ValidatorsAnswerNotModified) {
    const std::string body = "the register";
    const std::string etag = etagOf(body);
    const std::string date = httpDate(defaultLastModified);
    srv.file("/f", body);
    // The given ETag includes its quotes, as it is sent unchanged.
    srv.file("/given", body, {.etag = "\"v7\"", .lastModified = 1000000000});
    // Without an ETag and with a time of 0 the file has no validators, so no condition can match
    // and the answer is always 200.
    srv.file("/bare", body, {.withEtag = false, .lastModified = 0});

    struct Case {
        std::string path;
        std::vector<std::string> fields;
        int status;
    };
    // A date equal to or later than the file's gives 304, and one a second earlier gives 200. The
    // same moment is tried in all three HTTP date forms, while a text that is no date is ignored.
    const std::vector<Case> cases = {
        {"/f", {}, 200},
        {"/f", {"If-None-Match: " + etag}, 304},
        {"/f", {"If-None-Match: W/" + etag}, 304}, // compared weakly
        {"/f", {"If-None-Match: \"other\", " + etag}, 304},
        {"/f", {"If-None-Match: *"}, 304},
        {"/f", {"If-None-Match: \"other\""}, 200},
        {"/f", {"If-Modified-Since: " + date}, 304},
        {"/f", {"If-Modified-Since: " + httpDate(defaultLastModified + 3600)}, 304},
        {"/f", {"If-Modified-Since: " + httpDate(defaultLastModified - 1)}, 200},
        {"/f", {"If-Modified-Since: Monday, 01-Jan-24 00:00:00 GMT"}, 304},
        {"/f", {"If-Modified-Since: Mon Jan  1 00:00:00 2024"}, 304},
        {"/f", {"If-Modified-Since: yesterday"}, 200},
        // If-None-Match decides when both are there.
        {"/f", {"If-None-Match: \"other\"", "If-Modified-Since: " + date}, 200},
        {"/given", {"If-None-Match: \"v7\""}, 304},
        {"/given", {"If-None-Match: " + etag}, 200},
        {"/given", {"If-Modified-Since: " + httpDate(1000000000)}, 304},
        {"/given", {"If-Modified-Since: " + date}, 304},
        {"/bare", {"If-None-Match: " + etag}, 200},
        {"/bare", {"If-Modified-Since: " + date}, 200},
    };
    // One client serves the whole table, so a 304 followed by stray body bytes would spoil the
    // next case.
    Client client(srv.port());
    for (const auto& c : cases) {
        std::string fields;
        for (const auto& f : c.fields)
            fields += f + "; ";
        SCOPED_TRACE(c.path + " with " + fields);
        Reply r = client.exchange(request(c.path, c.fields));
        ASSERT_NE(r.status, 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(r.has("connection")) << "the connection stays open";
        if (c.status == 304) {
            EXPECT_FALSE(r.has("content-length"));
            EXPECT_FALSE(r.has("content-type"));
        } else {
            EXPECT_EQ(r.body, body);
        }
        // The validators are expected on 304 as well as on 200.
        if (c.path == "/f") {
            EXPECT_EQ(r.header("etag"), etag);
            EXPECT_EQ(r.header("last-modified"), date);
        } else if (c.path == "/given") {
            EXPECT_EQ(r.header("etag"), "\"v7\"");
            EXPECT_EQ(r.header("last-modified"), "Sun, 09 Sep 2001 01:46:40 GMT");
        } else {
            EXPECT_FALSE(r.has("etag"));
            EXPECT_FALSE(r.has("last-modified"));
        }
    }
    EXPECT_EQ(srv.connections(), 1);
}

TEST_F(Http, ChangingTheContentChangesTheEtag) {
    // v1 is the first 500 bytes of v2, so the two differ only by one byte at the end.
    const std::string v1 = pattern(500), v2 = pattern(501);
    srv.file("/f", v1);
    Client client(srv.port());
    std::string e1 = client.exchange(request("/f")).header("etag");
    EXPECT_EQ(e1, etagOf(v1));

    srv.file("/f", v2);
    // The old tag no longer matches, so the range is dropped and the whole new file comes back.
    // Bytes from 100 on would have been joined to an outdated beginning.
    Reply r = client.exchange(request("/f", {"Range: bytes=100-", "If-Range: " + e1}));
    ASSERT_NE(r.status, 0);
    EXPECT_EQ(r.status, 200) << "the resumed file changed";
    EXPECT_TRUE(r.body == v2);
    std::string e2 = r.header("etag");
    EXPECT_EQ(e2, etagOf(v2));
    EXPECT_NE(e1, e2);
    EXPECT_EQ(client.exchange(request("/f", {"If-None-Match: " + e1})).status, 200);
    r = client.exchange(request("/f", {"Range: bytes=100-", "If-Range: " + e2}));
    EXPECT_EQ(r.status, 206);
    EXPECT_TRUE(r.body == v2.substr(100));
}

// ---- Files: ranges ----------------------------------------------------------------

TEST_F(Http, RangesAnswerPartOfTheFile) {
    const std::string body = pattern(1000);
    const std::string etag = etagOf(body);
    srv.file("/f", body);
    srv.file("/noranges", body, {.ranges = false});
    srv.file("/empty", "");

    struct Case {
        std::string path;
        std::vector<std::string> fields;
        int status;
        std::string contentRange;    // of a 206 or 416
        // These stay 0 for the other statuses, where the check does not use them.
        size_t from = 0, length = 0; // of a 206
    };
    const std::string date = httpDate(defaultLastModified);
    // Offsets run from 0 to 999. An end past that is cut, so 990-5000 gives 10 bytes, and -10
    // counts from the end to start at 990. A suffix longer than the file still gives 206, with all
    // of it. A start at 1000 or later, or a suffix of 0, selects nothing and gives 416.
    const std::vector<Case> cases = {
        {"/f", {}, 200, ""},
        {"/f", {"Range: bytes=100-"}, 206, "bytes 100-999/1000", 100, 900},
        {"/f", {"Range: bytes=100-199"}, 206, "bytes 100-199/1000", 100, 100},
        {"/f", {"Range: bytes=0-0"}, 206, "bytes 0-0/1000", 0, 1},
        {"/f", {"Range: bytes=999-"}, 206, "bytes 999-999/1000", 999, 1},
        {"/f", {"Range: bytes=990-5000"}, 206, "bytes 990-999/1000", 990, 10},
        {"/f", {"Range: bytes=-10"}, 206, "bytes 990-999/1000", 990, 10},
        {"/f", {"Range: bytes=-5000"}, 206, "bytes 0-999/1000", 0, 1000},
        {"/f", {"Range: bytes=1000-"}, 416, "bytes */1000"},
        {"/f", {"Range: bytes=5000-6000"}, 416, "bytes */1000"},
        {"/f", {"Range: bytes=-0"}, 416, "bytes */1000"},
        {"/empty", {"Range: bytes=0-"}, 416, "bytes */0"},
        // Not understood or not served: the whole file.
        {"/f", {"Range: bytes=200-100"}, 200, ""},
        {"/f", {"Range: bytes=0-1,5-6"}, 200, ""},
        {"/f", {"Range: items=0-5"}, 200, ""},
        {"/f", {"Range: bytes=x-"}, 200, ""},
        {"/noranges", {"Range: bytes=100-"}, 200, ""},
        // If-Range: the same strong ETag or the same date, else the whole file.
        {"/f", {"Range: bytes=100-", "If-Range: " + etag}, 206, "bytes 100-999/1000", 100, 900},
        {"/f", {"Range: bytes=100-", "If-Range: \"other\""}, 200, ""},
        {"/f", {"Range: bytes=100-", "If-Range: W/" + etag}, 200, ""},
        {"/f", {"Range: bytes=100-", "If-Range: " + date}, 206, "bytes 100-999/1000", 100, 900},
        {"/f", {"Range: bytes=100-", "If-Range: " + httpDate(defaultLastModified - 1)}, 200, ""},
        {"/f", {"If-Range: " + etag}, 200, ""},
    };
    Client client(srv.port());
    for (const auto& c : cases) {
        std::string fields;
        for (const auto& f : c.fields)
            fields += f + "; ";
        SCOPED_TRACE(c.path + " with " + fields);
        Reply r = client.exchange(request(c.path, c.fields));
        ASSERT_NE(r.status, 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("content-range"), c.contentRange);
        EXPECT_EQ(r.header("accept-ranges"), c.path == "/noranges" ? "" : "bytes");
        if (c.status == 206)
            EXPECT_TRUE(r.body == body.substr(c.from, c.length));
        else if (c.status == 416)
            EXPECT_EQ(r.body, "");
        else
            EXPECT_TRUE(r.body == (c.path == "/empty" ? "" : body));
        // This covers the 416 answers too, which must state a length of 0 to keep the connection
        // usable.
        EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    }
    // HEAD ignores Range.
    Reply head = client.exchange(request("/f", {"Range: bytes=100-"}, "HEAD"));
    // The length is that of the whole file, not the 900 bytes of the range. The "open" below also
    // shows that no body followed, since stray bytes would give "data".
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "1000");
    EXPECT_EQ(client.ending(), "open");
    EXPECT_EQ(srv.connections(), 1);
}

// ---- Files: gzip ------------------------------------------------------------------

TEST_F(Http, GzipRoutesCompressForClientsThatAcceptIt) {
    // The lines are nearly alike, so the text shrinks well below the quarter demanded further
    // down.
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "{\"patch\": \"patch-" + std::to_string(i) + ".mpq\", \"size\": 12345},\n";
    srv.file("/g", text, {.contentType = "application/json", .gzip = true});
    srv.file("/plain", text);

    struct Case {
        std::string path;
        std::string acceptEncoding; // empty: no field
        bool gzipped;
    };
    // A weight of 0 refuses the coding, and an explicit refusal of gzip wins over the "*" beside
    // it.
    const std::vector<Case> cases = {
        {"/g", "gzip", true},      {"/g", "deflate, gzip;q=0.5, br", true},
        {"/g", "x-gzip", true},    {"/g", "*", true},
        {"/g", "gzip;q=0", false}, {"/g", "gzip;q=0, *", false},
        {"/g", "identity", false}, {"/g", "", false},
        {"/plain", "gzip", false},
    };
    Client client(srv.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " accepting \"" + c.acceptEncoding + "\"");
        std::vector<std::string> fields;
        if (!c.acceptEncoding.empty())
            fields.push_back("Accept-Encoding: " + c.acceptEncoding);
        Reply r = client.exchange(request(c.path, fields));
        ASSERT_NE(r.status, 0);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
        // The gzip route sends Vary even when it answers uncompressed, because the choice depended
        // on the request either way.
        EXPECT_EQ(r.header("vary"), c.path == "/g" ? "Accept-Encoding" : "");
        if (c.gzipped) {
            EXPECT_EQ(r.header("content-encoding"), "gzip");
            EXPECT_LT(r.body.size(), text.size() / 4);
            EXPECT_TRUE(gunzip(r.body) == text);
            // The compressed form has its own tag, so a range of one form cannot be resumed with
            // the tag of the other.
            EXPECT_EQ(r.header("etag"), withGzipSuffix(etagOf(text)));
            EXPECT_EQ(r.header("content-type"), "application/json");
        } else {
            EXPECT_FALSE(r.has("content-encoding"));
            EXPECT_TRUE(r.body == text);
            EXPECT_EQ(r.header("etag"), etagOf(text));
        }
    }

    // Ranges and validators are those of the compressed bytes.
    const std::string zipped = gzipCompress(text);
    Reply r = client.exchange(request("/g", {"Accept-Encoding: gzip", "Range: bytes=10-"}));
    EXPECT_EQ(r.status, 206);
    EXPECT_TRUE(r.body == zipped.substr(10));
    EXPECT_EQ(r.header("content-range"),
              "bytes 10-" + std::to_string(zipped.size() - 1) + "/" + std::to_string(zipped.size()));
    r = client.exchange(request("/g", {"Accept-Encoding: gzip", "If-None-Match: " + withGzipSuffix(etagOf(text))}));
    EXPECT_EQ(r.status, 304);
}

// ---- Misbehaving handlers ---------------------------------------------------------

TEST_F(Http, DropAfterResetsAfterExactlyThatManyBodyBytes) {
    struct Case {
        size_t size;
        int64_t bytes;
        std::vector<std::string> fields;
        int status;
        size_t from; // where the answer's body starts in the file
    };
    // The reset must come even after 0 bytes or after the complete body. The large case needs many
    // reads, and the last one starts inside the file: 100 bytes from offset 500.
    const std::vector<Case> cases = {
        {1000, 100, {}, 200, 0},
        {1000, 0, {}, 200, 0},
        {1000, 1000, {}, 200, 0},
        {3000000, 2000000, {}, 200, 0},
        {1000, 100, {"Range: bytes=500-"}, 206, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " of " + std::to_string(c.size) + (c.from ? " from " : "") +
                     (c.from ? std::to_string(c.from) : ""));
        const std::string body = pattern(c.size);
        srv.route("/d", dropAfter(body, c.bytes));
        Client client(srv.port());
        ASSERT_TRUE(client.send(request("/d", c.fields)));
        // read() would discard everything when the body falls short, so the head and the rest are
        // taken separately.
        std::optional<Reply> head = client.readHead();
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, c.status);
        // The head promises the full length, for example 1000 - 500 = 500, although only 100 bytes
        // follow.
        EXPECT_EQ(head->header("content-length"), std::to_string(c.size - c.from));
        EXPECT_EQ(head->header("etag"), etagOf(body)) << "a resume can ask If-Range";
        EXPECT_EQ(lower(head->header("connection")), "close");
        Client::Drained rest = client.drain();
        EXPECT_EQ(rest.error, ECONNRESET) << "a reset, not a clean close";
        EXPECT_EQ(rest.bytes.size(), static_cast<size_t>(c.bytes));
        EXPECT_TRUE(rest.bytes == body.substr(c.from, static_cast<size_t>(c.bytes)));
    }
}

TEST_F(Http, FailFirstFailsThatManyRequestsThenPassesThemOn) {
    for (int n : {0, 1, 3}) {
        SCOPED_TRACE(n);
        // Clearing also resets the connection count, which is checked at the end of each round.
        srv.clear();
        srv.route("/f", failFirst(n, 503, fileHandler("content")));
        Client client(srv.port());
        // Two requests beyond the failures show that the handler stays recovered.
        for (int i = 0; i < n + 2; ++i) {
            Reply r = client.exchange(request("/f"));
            ASSERT_NE(r.status, 0);
            if (i < n) {
                EXPECT_EQ(r.status, 503);
                EXPECT_FALSE(r.body.empty());
                EXPECT_LT(r.body.size(), 100u);
            } else {
                EXPECT_EQ(r.status, 200);
                EXPECT_EQ(r.body, "content");
            }
        }
        // The failures are ordinary complete answers, so they do not cost the connection.
        EXPECT_EQ(srv.connections(), 1);
    }
}

TEST_F(Http, BadRangeAnswers) {
    const std::string body = pattern(1000);
    struct Case {
        std::string name;
        Handler handler;
        std::vector<std::string> fields;
        int status;
        std::string contentRange;
        size_t from, length;
    };
    // With npos as the length, substr() takes everything up to the end.
    const size_t all = std::string::npos;
    // With a shift of 5, a request for 100- is labelled 105-1004 but still carries the bytes from
    // 100. With -100, the bytes 100-199 are labelled 0-99. partialWithoutRange() uses its own
    // start whatever was asked, and its label is true to the bytes it sends.
    const std::vector<Case> cases = {
        {"a shifted Content-Range",
         wrongContentRange(body, 5),
         {"Range: bytes=100-"},
         206,
         "bytes 105-1004/1000",
         100,
         all},
        {"a Content-Range before the bytes",
         wrongContentRange(body, -100),
         {"Range: bytes=100-199"},
         206,
         "bytes 0-99/1000",
         100,
         100},
        {"no range asked, no wrong label", wrongContentRange(body, 5), {}, 200, "", 0, all},
        {"206 to a plain request", partialWithoutRange(body, 0), {}, 206, "bytes 0-999/1000", 0, all},
        {"206 from elsewhere", partialWithoutRange(body, 300), {}, 206, "bytes 300-999/1000", 300, all},
        {"206 from elsewhere than asked",
         partialWithoutRange(body, 300),
         {"Range: bytes=100-"},
         206,
         "bytes 300-999/1000",
         300,
         all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        srv.route("/r", c.handler);
        Client client(srv.port());
        Reply r = client.exchange(request("/r", c.fields));
        ASSERT_NE(r.status, 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("content-range"), c.contentRange);
        // The body is compared with the offsets really sent, which in the shifted cases differ
        // from the label checked above.
        EXPECT_TRUE(r.body == body.substr(c.from, c.length));
    }
}

// ---- Dates ------------------------------------------------------------------------

TEST(HttpDates, FormatAndParse) {
    EXPECT_EQ(httpDate(defaultLastModified), "Mon, 01 Jan 2024 00:00:00 GMT");
    EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    // The first three texts are one moment in the three HTTP date forms, and the two-digit year 94
    // is read as 1994. The leap day is accepted. A missing GMT, a 31 February, an hour of 25, an
    // unknown month and an empty text give no value at all.
    const std::vector<std::pair<std::string, std::optional<std::time_t>>> cases = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
        {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
        {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
        {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, time] : cases)
        EXPECT_EQ(parseHttpDate(text), time) << text;
}
