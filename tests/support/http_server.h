#pragma once

// A real HTTP/1.1 server on 127.0.0.1 for the tests, on a free port. Each route's
// handler writes its answer through a Connection, so a test can also misbehave on
// purpose: declare a length and send less, send no length, stall, trickle, reset.
//
// An answer written completely by Connection::respond() (file() routes included)
// keeps the connection open for the next request, unless the request asked to close
// it ("Connection: close") or was HTTP/1.0. Bytes written with Connection::send() make
// a raw answer: the connection closes once the handler returns, and such an answer
// says "Connection: close" itself if it says anything.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct Request {
    std::string method;
    std::string path;    // the request target as sent, percent-encoding kept
    std::string version; // "HTTP/1.1"
    // Names lower-cased; a field sent more than once has its values joined with ", ".
    std::map<std::string, std::string> headers;
    std::string body; // as long as its Content-Length
    // The TCP connection it came on: 1 for the server's first, counting up.
    int connection = 0;

    // The field's value, "" when absent; `name` in any case.
    const std::string& header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

// Header fields of an answer, in order, besides those respond() writes itself.
using Fields = std::vector<std::pair<std::string, std::string>>;

class Connection {
public:
    // `mayKeepAlive`: the request allows one more on this connection.
    Connection(int fd, const std::atomic<bool>& stopping, bool mayKeepAlive = false)
        : fd(fd), stopping(stopping), mayKeepAlive(mayKeepAlive) {}
    // Raw bytes; false once the client has gone. The connection closes after the handler.
    bool send(std::string_view bytes);
    // A complete answer with Content-Length (the body is left out for HEAD; 204 and 304
    // have neither length nor body). The connection stays open for the next request
    // when the request allows it and nothing was written before; the answer then
    // completes the exchange: later send()s and respond()s write nothing.
    void respond(const Request& req, int status, std::string_view body,
                 std::string_view contentType = "application/octet-stream");
    void respond(const Request& req, int status, std::string_view body, std::string_view contentType,
                 const Fields& fields);
    // Ends the connection with a TCP reset (SO_LINGER 0) once the client has received
    // everything sent so far. Nothing is written after it. After a complete respond()
    // it plays a server dropping a connection the client may reuse.
    void reset();
    // Waits until the client goes away or the server stops.
    void hold();
    // Sleeps in small steps; false when the client went away or the server stops.
    bool pause(int milliseconds);
    bool clientGone();

    // For the server, once the handler returned.
    bool keepsOpen() const { return keepOpen; }
    bool wasReset() const { return resetDone; }

private:
    bool write(std::string_view bytes);

    int fd;
    const std::atomic<bool>& stopping;
    bool mayKeepAlive;
    bool written = false;  // something was written
    bool keepOpen = false; // a complete respond() kept the connection open
    bool resetDone = false;
};

using Handler = std::function<void(const Request&, Connection&)>;

// 2024-01-01 00:00:00 GMT, the Last-Modified of file() routes unless told otherwise.
inline constexpr std::time_t defaultLastModified = 1704067200;

// How a file() route answers beyond its body.
struct FileOptions {
    std::string contentType = "application/octet-stream";
    // The ETag as sent, quotes included ("\"v2\"", or weak "W/\"v2\""); empty: etagOf(body).
    std::string etag{};
    bool withEtag = true;
    // Last-Modified; 0 sends none.
    std::time_t lastModified = defaultLastModified;
    // Range (one range: bytes=N-, bytes=N-M or bytes=-N) and If-Range; off: always 200.
    bool ranges = true;
    // A request with "Accept-Encoding: gzip" gets the body gzip-compressed, with
    // "Content-Encoding: gzip" and the compressed length; ranges are of the compressed
    // bytes and the ETag gets "-gzip" inside its quotes.
    bool gzip = false;
};

class TestServer {
public:
    TestServer();
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    uint16_t port() const { return listenPort; }
    std::string url() const; // "http://127.0.0.1:<port>/"

    // `path` is matched exactly against the request target (leading "/" included).
    // A route set again replaces the earlier one for the next requests.
    void route(const std::string& path, Handler handler);
    // Serves `body` with its length at `path` (fileHandler); HEAD gets the headers only.
    // Calling it again for the path changes the content, and with it the derived ETag.
    void file(const std::string& path, std::string body, FileOptions options = {});
    // Forgets the routes and requests and counts connections from zero; connections
    // kept open stay open.
    void clear();
    // Closes the connections kept open for a next request, as a server that restarted
    // would: a client's first request then opens a new one instead of reusing a dead one.
    void closeKeptConnections();
    // Requests seen for a path (any method).
    int hits(const std::string& path) const;
    std::vector<Request> requests() const;
    // TCP connections accepted since the last clear().
    int connections() const;

    // Closes every connection, idle ones included, and waits for the handlers.
    void stop();

private:
    void acceptLoop();
    void serve(int fd, int id);

    int listenFd = -1;
    uint16_t listenPort = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    mutable std::mutex mu;
    std::map<std::string, Handler> routes;
    std::vector<Request> seen;
    std::vector<std::thread> workers;
    std::vector<int> openFds;
    int accepted = 0;      // since the last clear()
    int connectionIds = 0; // since the start
};

// A strong validator derived from the content: "\"<length>-<hash>\"".
std::string etagOf(std::string_view content);
// An IMF-fixdate: "Mon, 01 Jan 2024 00:00:00 GMT".
std::string httpDate(std::time_t t);
// Any of the three HTTP date formats; nullopt for anything else.
std::optional<std::time_t> parseHttpDate(std::string_view text);
// The gzip stream (zlib) of `content`, as a gzip file route sends it.
std::string gzipCompress(std::string_view content);

// The handler of file() routes: validators, 304, Range and If-Range, optional gzip.
Handler fileHandler(std::string body, FileOptions options = {});

// Handlers for the usual misbehaviours.
Handler withStatus(int status, std::string body, std::string contentType = "text/html");
Handler redirectTo(std::string location);
// Declares `declared` bytes, sends `body` (shorter) and closes.
Handler shortBody(std::string body, int64_t declared);
// No Content-Length: the body ends when the connection closes.
Handler withoutLength(std::string body);
// Sends the headers (with the full length) and `prefix`, then nothing until the client leaves.
Handler stall(std::string prefix, int64_t declared);
// Sends `body` in pieces of `piece` bytes every `everyMs` milliseconds.
Handler trickle(std::string body, size_t piece, int everyMs);
// Sends the headers (with the full length) and the first half of `body`, then the rest
// once `gate` opens.
Handler halfThenWait(std::string body, std::shared_ptr<std::atomic<bool>> gate);
// Answers as fileHandler(body, options) would (validators, Range, ...), but sends only
// the headers, with the answer's full length, and the first `bytes` bytes of its body,
// then resets the connection: the client reads those bytes, then ECONNRESET.
Handler dropAfter(std::string body, int64_t bytes, FileOptions options = {});
// The first `n` requests get `status` with a small text body; later ones go to `then`.
Handler failFirst(int n, int status, Handler then);
// Honours Range as fileHandler does, but the Content-Range of each 206 names a start
// `shift` bytes off the one sent (the bytes and their length are right).
Handler wrongContentRange(std::string body, int64_t shift);
// The first request goes to the first handler, the second to the second, ...; every
// later one to the last.
Handler inTurn(std::vector<Handler> handlers);
// Answers every request with 206 and the body from `from` on, with a Content-Range for
// those bytes, whether the request asked for no range or for another one.
Handler partialWithoutRange(std::string body, int64_t from);

} // namespace testsupport
