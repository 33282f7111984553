/*
 * Serves scripted HTTP answers on a loopback port so that tests can provoke both correct and
 * broken transfers. An accept thread gives each connection its own worker, which parses a request,
 * records it, looks up the handler for its path and lets that handler write through a Connection.
 * A complete answer from respond() may keep the connection for another request, while raw send()
 * calls lead to its closing. The routes, the request log and the open sockets share one mutex,
 * which is not held while a handler runs. The handler factories build on a common file answer or
 * write their own head and body.
 */
#include "http_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

namespace testsupport {

namespace {

// The phrase only decorates the status line; an unlisted code still gets a valid line with the
// placeholder "Status".
std::string reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Status";
    }
}

// The status line and header fields; no Content-Type when `contentType` is empty, no
// Content-Length when `length` is negative.
std::string head(int status, int64_t length, std::string_view contentType, const Fields& fields = {},
                 bool close = true) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    if (!contentType.empty())
        h += "Content-Type: " + std::string(contentType) + "\r\n";
    // Extra fields are written as given, without checking whether they repeat one that this
    // function adds itself.
    for (const auto& [name, value] : fields)
        h += name + ": " + value + "\r\n";
    if (length >= 0)
        h += "Content-Length: " + std::to_string(length) + "\r\n";
    if (close)
        h += "Connection: close\r\n";
    h += "\r\n";
    return h;
}

// These answers end at the blank line, so callers send them without body, Content-Type or
// Content-Length.
bool bodyless(int status) {
    return status == 204 || status == 304;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // A carriage return is stripped at the end only, where a line ending can leave one behind.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The items of a comma-separated field, trimmed, empty ones left out.
std::vector<std::string_view> items(std::string_view list) {
    // The views point into `list`, so its text must outlive the result. "gzip, , br" gives "gzip"
    // and "br".
    std::vector<std::string_view> out;
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = trim(list.substr(0, comma));
        if (!item.empty())
            out.push_back(item);
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

// A run of decimal digits and nothing else.
std::optional<uint64_t> number(std::string_view s) {
    uint64_t n = 0;
    // The digit check comes first, so signs, spaces and an empty string are refused before
    // conversion.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Digits that do not fit 64 bits make from_chars report an error, so an overflowing number
    // yields nullopt and not a wrapped value.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return n;
}

// ---- Reading requests -------------------------------------------------------------

constexpr size_t maxHead = 65536;
// 64 shifted left by 20 is 67108864 bytes, or 64 MiB.
constexpr uint64_t maxBody = 64u << 20;

// The next request from the connection into `req`, `in` holding what was read past
// the previous one. False when the client closed or sent no request line. `keepAlive`
// says whether one more request may follow on the connection.
bool readRequest(int fd, std::string& in, Request& req, bool& keepAlive) {
    // Stays false on every early return, so a connection is reused only after the checks further
    // down have passed.
    keepAlive = false;
    size_t end;
    char buf[4096];
    // The search runs before each receive, so a request already buffered behind the previous one
    // is handled without waiting for the socket. Without a blank line the loop ends at the size
    // limit, on a close or on an error, and `end` stays npos.
    while ((end = in.find("\r\n\r\n")) == std::string::npos && in.size() < maxHead) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        in.append(buf, static_cast<size_t>(n));
    }
    if (in.empty())
        return false;
    // A head cut short is still parsed as far as it goes, but it rules out a further request.
    bool complete = end != std::string::npos;
    std::string text = in.substr(0, complete ? end : in.size());
    // What remains in `in` is the start of this request's body or of the next request.
    in.erase(0, complete ? end + 4 : in.size());

    std::string_view rest = text;
    size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    size_t sp1 = line.find(' ');
    // The second space is searched only if there is a first; either one missing leaves npos and
    // the line is rejected.
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos)
        return false;
    req.method = std::string(line.substr(0, sp1));
    req.path = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(trim(line.substr(sp2 + 1)));

    while (!rest.empty()) {
        eol = rest.find("\r\n");
        std::string_view field = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
        size_t colon = field.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string name = lower(trim(field.substr(0, colon)));
        std::string value(trim(field.substr(colon + 1)));
        // Names are stored in lower case, which Request::header relies on. A repeated field is
        // joined to the earlier value with a comma: "a" and then "b" become "a, b".
        auto [it, fresh] = req.headers.try_emplace(name, value);
        if (!fresh)
            it->second += ", " + value;
    }

    bool close = false;
    for (std::string_view token : items(req.header("connection")))
        close = close || lower(token) == "close";
    // A chunked request body is not read: nothing can follow it on the connection.
    keepAlive = complete && req.version == "HTTP/1.1" && !close && !req.hasHeader("transfer-encoding");

    if (req.hasHeader("content-length")) {
        std::optional<uint64_t> length = number(req.header("content-length"));
        // The request is still handed on, with an empty body. Its unread bytes could be mistaken
        // for the next request, so the connection must not be kept.
        if (!length || *length > maxBody) {
            keepAlive = false;
            return true;
        }
        // The interim answer is needed only while body bytes are outstanding: a client that sent
        // this expectation may hold them back until it arrives.
        if (*length > in.size() && lower(req.header("expect")) == "100-continue") {
            std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            ::send(fd, cont.data(), cont.size(), MSG_NOSIGNAL);
        }
        while (in.size() < *length) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            // The client stopped early; the request goes on with the part that came, and the
            // connection ends after it.
            if (n <= 0) {
                keepAlive = false;
                break;
            }
            in.append(buf, static_cast<size_t>(n));
        }
        // Only the declared bytes are taken. With 150 buffered and a length of 100, the last 50
        // stay for the next request.
        size_t taken = std::min<size_t>(in.size(), *length);
        req.body = in.substr(0, taken);
        in.erase(0, taken);
    }
    return true;
}

// ---- Files ------------------------------------------------------------------------

struct FileContent {
    std::string body, gzipped;
    FileOptions options;
    std::string etag, gzipEtag; // empty: none
};

std::shared_ptr<const FileContent> makeFile(std::string body, FileOptions options) {
    auto f = std::make_shared<FileContent>();
    f->body = std::move(body);
    f->options = std::move(options);
    // An explicit tag wins over one computed from the content; without `withEtag` both tags stay
    // empty.
    if (f->options.withEtag)
        f->etag = f->options.etag.empty() ? etagOf(f->body) : f->options.etag;
    if (f->options.gzip) {
        f->gzipped = gzipCompress(f->body);
        // Another representation, another strong validator.
        f->gzipEtag = f->etag;
        // The suffix goes inside the closing quote, so "5-ab" in quotes becomes "5-ab-gzip" in
        // quotes. A tag without a closing quote gets it at the end.
        if (!f->gzipEtag.empty())
            f->gzipEtag.insert(f->gzipEtag.back() == '"' ? f->gzipEtag.size() - 1 : f->gzipEtag.size(), "-gzip");
    }
    return f;
}

// An explicit gzip entry outranks the wildcard wherever it stands in the list: "gzip;q=0, *"
// refuses gzip, while "*" alone accepts it. A request without the field gets the plain body.
bool acceptsGzip(const Request& req) {
    bool listed = false, gzip = false, any = false;
    for (std::string_view item : items(req.header("accept-encoding"))) {
        size_t semi = item.find(';');
        std::string coding = lower(trim(item.substr(0, semi)));
        // A coding without a weight counts as 1, and so does one whose weight cannot be parsed,
        // since from_chars then leaves the value alone.
        double q = 1;
        if (semi != std::string_view::npos) {
            std::string_view param = trim(item.substr(semi + 1));
            if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
                std::from_chars(param.data() + 2, param.data() + param.size(), q);
        }
        if (coding == "gzip" || coding == "x-gzip") {
            listed = true;
            gzip = q > 0;
        } else if (coding == "*") {
            any = q > 0;
        }
    }
    return listed ? gzip : any;
}

// Drops the weakness mark, so that W/"a" and "a" compare equal.
std::string_view opaqueTag(std::string_view tag) {
    if (tag.starts_with("W/"))
        tag.remove_prefix(2);
    return tag;
}

// If-None-Match compares weakly; "*" matches the file.
bool noneMatchHits(std::string_view list, std::string_view etag) {
    // The wildcard hits even when the file has no tag; any other item needs a tag to compare with.
    for (std::string_view item : items(list))
        if (item == "*" || (!etag.empty() && opaqueTag(item) == opaqueTag(etag)))
            return true;
    return false;
}

// If-Range holds for the same strong ETag or exactly the Last-Modified date.
bool ifRangeHolds(std::string_view value, std::string_view etag, std::time_t lastModified) {
    value = trim(value);
    // A weak tag does not promise identical bytes, so it cannot justify joining a new part to an
    // old one.
    if (value.starts_with("W/"))
        return false;
    if (value.starts_with('"'))
        return !etag.empty() && !etag.starts_with("W/") && value == etag;
    // Anything not in quotes is read as a date. It must be equal, not merely later, and a file
    // without a modification date never matches.
    std::optional<std::time_t> date = parseHttpDate(value);
    return date && lastModified != 0 && *date == lastModified;
}

// Both ends are inclusive and meaningful only for Satisfiable. Ignored leads to the whole body,
// Unsatisfiable to a 416.
struct ByteRange {
    enum Kind { Ignored, Satisfiable, Unsatisfiable } kind = Ignored;
    uint64_t first = 0, last = 0;
};

// One range of bytes; anything else (another unit, several ranges, bad syntax) is
// ignored and the whole body is the answer.
ByteRange parseRange(std::string_view value, uint64_t size) {
    ByteRange r;
    value = trim(value);
    if (value.size() < 6 || lower(value.substr(0, 6)) != "bytes=")
        return r;
    std::string_view range = trim(value.substr(6));
    size_t dash = range.find('-');
    if (range.find(',') != std::string_view::npos || dash == std::string_view::npos)
        return r;
    std::string_view a = trim(range.substr(0, dash)), b = trim(range.substr(dash + 1));
    // For a size of 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" is cut to the whole
    // body, 0 to 999.
    if (a.empty()) { // the last b bytes
        std::optional<uint64_t> suffix = number(b);
        // An empty body has no last byte, and size - 1 would wrap, so a suffix range on it is
        // ignored.
        if (!suffix || size == 0)
            return r;
        // Asking for the last zero bytes is valid syntax that selects nothing, hence a 416 and not
        // the whole body.
        if (*suffix == 0) {
            r.kind = ByteRange::Unsatisfiable;
            return r;
        }
        r = {ByteRange::Satisfiable, size - std::min(*suffix, size), size - 1};
        return r;
    }
    std::optional<uint64_t> first = number(a);
    // An open end becomes the largest value and is cut to the last byte below, so "bytes=500-"
    // needs no branch of its own.
    std::optional<uint64_t> last = b.empty() ? std::optional<uint64_t>(UINT64_MAX) : number(b);
    // A reversed range such as "9-5" counts as bad syntax and is ignored, unlike one that starts
    // past the end.
    if (!first || !last || *last < *first)
        return r;
    // This also catches every range on an empty body, which keeps size - 1 below from wrapping.
    if (*first >= size) {
        r.kind = ByteRange::Unsatisfiable;
        return r;
    }
    // An end past the body is cut: "bytes=900-2000" of 1000 bytes gives 900 to 999.
    r = {ByteRange::Satisfiable, *first, std::min(*last, size - 1)};
    return r;
}

// The body is a view into the FileContent it was made from, which must stay alive until the answer
// is written.
struct FileAnswer {
    int status = 200;
    std::string_view body;
    Fields fields;
    uint64_t first = 0, last = 0, size = 0; // of a 206
};

// Picks the representation first, then tests the conditional fields, then the range. A 304
// therefore wins over a 206, and tags, sizes and offsets all refer to the bytes chosen, compressed
// or plain.
FileAnswer answerFile(const FileContent& f, const Request& req) {
    const FileOptions& o = f.options;
    bool gzip = o.gzip && acceptsGzip(req);
    const std::string& bytes = gzip ? f.gzipped : f.body;
    const std::string& etag = gzip ? f.gzipEtag : f.etag;

    FileAnswer a;
    if (!etag.empty())
        a.fields.emplace_back("ETag", etag);
    if (o.lastModified != 0)
        a.fields.emplace_back("Last-Modified", httpDate(o.lastModified));
    // Sent with the plain body too: a cache must know that the answer depends on Accept-Encoding
    // whichever form it received.
    if (o.gzip)
        a.fields.emplace_back("Vary", "Accept-Encoding");

    if (req.method == "GET" || req.method == "HEAD") {
        bool notModified = false;
        // When a tag condition is present the date is not consulted, even if the tag does not
        // match.
        if (req.hasHeader("if-none-match")) {
            notModified = noneMatchHits(req.header("if-none-match"), etag);
        } else if (o.lastModified != 0 && req.hasHeader("if-modified-since")) {
            std::optional<std::time_t> since = parseHttpDate(req.header("if-modified-since"));
            // An unparsable date leaves the condition unmet, so the file is sent in full.
            notModified = since && o.lastModified <= *since;
        }
        // Returns before the body and its description are set; the validators and Vary are already
        // in the fields.
        if (notModified) {
            a.status = 304;
            return a;
        }
    }

    if (o.ranges)
        a.fields.emplace_back("Accept-Ranges", "bytes");
    if (gzip)
        a.fields.emplace_back("Content-Encoding", "gzip");
    a.body = bytes;
    a.size = bytes.size();
    // Ranges apply to GET only; HEAD describes the whole file with a 200.
    if (!o.ranges || req.method != "GET" || !req.hasHeader("range"))
        return a;
    // The client's partial copy belongs to other content, so it gets the whole file with a 200 to
    // start over.
    if (req.hasHeader("if-range") && !ifRangeHolds(req.header("if-range"), etag, o.lastModified))
        return a;
    ByteRange r = parseRange(req.header("range"), bytes.size());
    if (r.kind == ByteRange::Unsatisfiable) {
        a.status = 416;
        a.body = {};
        // The star form carries no range, only the current size, from which a client can correct
        // its request.
        a.fields.emplace_back("Content-Range", "bytes */" + std::to_string(bytes.size()));
    } else if (r.kind == ByteRange::Satisfiable) {
        a.status = 206;
        a.first = r.first;
        a.last = r.last;
        // The last position is inclusive, hence the added one: 0 to 99 is 100 bytes.
        a.body = std::string_view(bytes).substr(r.first, r.last - r.first + 1);
        a.fields.emplace_back("Content-Range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                                                   std::to_string(bytes.size()));
    }
    return a;
}

} // namespace

// ---- Request, Connection ----------------------------------------------------------

const std::string& Request::header(std::string_view name) const {
    // A static empty string lets a missing field return a valid reference; hasHeader tells it
    // apart from an empty field.
    static const std::string none;
    auto it = headers.find(lower(name));
    return it == headers.end() ? none : it->second;
}

bool Request::hasHeader(std::string_view name) const {
    return headers.count(lower(name)) > 0;
}

bool Connection::write(std::string_view bytes) {
    // send may accept only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
    // vanished client into a false return instead of a SIGPIPE that would end the test process.
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool Connection::send(std::string_view bytes) {
    // After an answer that keeps the connection, further bytes would be read as the start of the
    // next answer, so they are refused.
    if (keepOpen || resetDone)
        return false;
    // Marks the connection as used by raw output, which stops a later respond() from keeping it
    // open.
    written = true;
    return write(bytes);
}

void Connection::respond(const Request& req, int status, std::string_view body, std::string_view contentType) {
    respond(req, status, body, contentType, {});
}

void Connection::respond(const Request& req, int status, std::string_view body, std::string_view contentType,
                         const Fields& fields) {
    // A second answer after one that keeps the connection, or after a reset, is dropped silently.
    if (keepOpen || resetDone)
        return;
    // Only an answer that is really followed by the next request leaves out "close".
    bool keep = mayKeepAlive && !written && !stopping;
    written = true;
    bool none = bodyless(status);
    // One write: the body does not wait behind the head for the client's acknowledgement.
    std::string bytes =
        head(status, none ? -1 : static_cast<int64_t>(body.size()), none ? "" : contentType, fields, !keep);
    // A HEAD answer still declares the length that a GET would have, but sends no body.
    if (!none && req.method != "HEAD")
        bytes += body;
    // A failed write ends the connection even if it was meant to be kept.
    keepOpen = write(bytes) && keep;
}

void Connection::reset() {
    if (resetDone)
        return;
    // A reset drops what is still queued: wait until the client acknowledged it all.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int queued = 0;
    // SIOCOUTQ counts the bytes not yet acknowledged. The wait also ends on shutdown or after ten
    // seconds, so a client that stops reading cannot hold the worker for good.
    while (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 && !stopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Lingering with a zero timeout makes the later close() send a reset instead of an orderly
    // end. The close itself happens in TestServer::serve.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    resetDone = true;
    keepOpen = false;
}

bool Connection::clientGone() {
    pollfd p{fd, POLLIN, 0};
    // The zero timeout makes this a glance; no event means that the client is still there.
    if (::poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLHUP | POLLERR))
        return true;
    char c;
    // Peeking leaves pipelined bytes in place for readRequest. Zero bytes on a readable socket
    // means that the client ended its side; waiting data or an error here does not count as gone.
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0;
}

// Sleeps in steps of five milliseconds so that a shutdown or a departed client is noticed soon.
// False tells the handler to give up.
bool Connection::pause(int milliseconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < until) {
        if (stopping || clientGone())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stopping;
}

void Connection::hold() {
    // The length of one pause does not matter: the loop ends only on shutdown or when the client
    // leaves.
    while (pause(20)) {
    }
}

// ---- TestServer -------------------------------------------------------------------

TestServer::TestServer() {
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, so parallel test runs do not collide.
    addr.sin_port = 0;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd, 64) != 0)
        throw std::runtime_error("test server cannot listen on 127.0.0.1");
    // The chosen port is known only after bind, so it is read back from the socket.
    socklen_t len = sizeof addr;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    listenPort = ntohs(addr.sin_port);
    // Comes last: the loop uses the listening socket, and url() needs the port as soon as the
    // constructor returns.
    acceptor = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
    stop();
}

std::string TestServer::url() const {
    return "http://127.0.0.1:" + std::to_string(listenPort) + "/";
}

void TestServer::route(const std::string& path, Handler handler) {
    std::lock_guard lock(mu);
    // A second handler for the same path replaces the first. A request already being served keeps
    // the copy it took.
    routes[path] = std::move(handler);
}

void TestServer::file(const std::string& path, std::string body, FileOptions options) {
    route(path, fileHandler(std::move(body), std::move(options)));
}

// Connection ids are not restarted, so an id in the log stays unique across a clear.
void TestServer::clear() {
    std::lock_guard lock(mu);
    routes.clear();
    seen.clear();
    accepted = 0;
}

void TestServer::closeKeptConnections() {
    std::lock_guard lock(mu);
    // Only shut down, not closed: that wakes a worker blocked in recv, and the worker then closes
    // its own descriptor.
    for (int fd : openFds)
        ::shutdown(fd, SHUT_RDWR);
}

int TestServer::hits(const std::string& path) const {
    std::lock_guard lock(mu);
    int n = 0;
    // Counts exact matches of the request target, so a query string makes a different path.
    for (const auto& r : seen)
        n += r.path == path;
    return n;
}

std::vector<Request> TestServer::requests() const {
    std::lock_guard lock(mu);
    return seen;
}

int TestServer::connections() const {
    std::lock_guard lock(mu);
    return accepted;
}

void TestServer::stop() {
    // The exchange lets one caller do the work; later calls, such as the destructor's after an
    // explicit stop, return at once.
    if (stopping.exchange(true))
        return;
    ::shutdown(listenFd, SHUT_RDWR);
    ::close(listenFd);
    // With the acceptor finished, no new socket or worker can appear while the lists below are
    // being emptied.
    if (acceptor.joinable())
        acceptor.join();
    std::vector<std::thread> running;
    {
        // Wakes the workers, those waiting for a next request on a kept connection too.
        std::lock_guard lock(mu);
        for (int fd : openFds)
            ::shutdown(fd, SHUT_RDWR);
        running.swap(workers);
    }
    // Joined outside the lock, because each worker takes the mutex to remove its socket before it
    // ends; joining under it would deadlock.
    for (auto& t : running)
        t.join();
}

void TestServer::acceptLoop() {
    while (!stopping) {
        pollfd p{listenFd, POLLIN, 0};
        // The 50 millisecond limit makes the loop look at `stopping` again even when nobody
        // connects.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Held until the worker is stored, so stop() never finds a socket without its thread. The
        // new worker may already run, but it waits here if it needs the lists.
        std::lock_guard lock(mu);
        ++accepted;
        int id = ++connectionIds;
        openFds.push_back(fd);
        workers.emplace_back([this, fd, id] { serve(fd, id); });
    }
}

// Handles the requests of one connection in turn. `in` lives across them, because one receive can
// bring the end of one request and the start of the next.
void TestServer::serve(int fd, int id) {
    std::string in; // read past the current request
    bool reset = false;
    while (!stopping) {
        Request req;
        bool keepAlive = false;
        // The second look at `stopping` keeps a request that was completed during shutdown from
        // being recorded and answered.
        if (!readRequest(fd, in, req, keepAlive) || stopping)
            break;
        req.connection = id;
        Handler h;
        {
            std::lock_guard lock(mu);
            // Recorded before the lookup, so requests for unknown paths show up in the log and the
            // counts too.
            seen.push_back(req);
            if (auto it = routes.find(req.path); it != routes.end())
                h = it->second;
        }
        // A new Connection for each request starts with clean flags; only the socket and the
        // buffer carry over.
        Connection conn(fd, stopping, keepAlive);
        if (h)
            h(req, conn);
        else
            conn.respond(req, 404, "<html><body><h1>404 Not Found</h1></body></html>", "text/html");
        reset = conn.wasReset();
        // A handler that used send(), reset the connection or wrote nothing leaves this false, so
        // the connection ends here.
        if (!conn.keepsOpen())
            break;
    }
    {
        // Removed before the close: the system may reuse the number at once, and a later shutdown
        // through the list would hit a stranger's socket.
        std::lock_guard lock(mu);
        std::erase(openFds, fd);
    }
    // Ends the sending side in order, which tells the client that the body is over. After reset()
    // this is skipped so that the close can break the connection.
    if (!reset)
        ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

// ---- Helpers ----------------------------------------------------------------------

namespace {
// Indexed by weekday::c_encoding(), which counts from Sunday as 0; the months below are indexed by
// month number minus one. Fixed names keep the dates independent of the locale.
const char* const dayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
} // namespace

// Builds a quoted tag from length and hash, so equal content gives an equal tag across runs. Empty
// content keeps the start value: "0-cbf29ce484222325" in quotes.
std::string etagOf(std::string_view content) {
    uint64_t h = 14695981039346656037ull; // FNV-1a
    for (unsigned char c : content) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return "\"" + std::to_string(content.size()) + "-" + hex + "\"";
}

std::string httpDate(std::time_t t) {
    using namespace std::chrono;
    sys_seconds s{seconds{t}};
    // floor rounds towards the past, so times before 1970 also get a day and a non-negative time
    // of day. For 784111777 it leaves 31777 seconds, giving Sun, 06 Nov 1994 08:49:37 GMT.
    sys_days d = floor<days>(s);
    year_month_day ymd{d};
    hh_mm_ss hms{s - d};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", dayNames[weekday{d}.c_encoding()],
                  static_cast<unsigned>(ymd.day()), monthNames[static_cast<unsigned>(ymd.month()) - 1],
                  static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    return buf;
}

// Tries the three date forms of HTTP in turn. The weekday is read but not checked against the
// date.
std::optional<std::time_t> parseHttpDate(std::string_view text) {
    std::string s(trim(text));
    char day[16], mon[4];
    // sscanf returns 7 even if the text after the seconds is missing. `used` is set only when the
    // whole pattern matched, and comparing it with the size also refuses trailing text.
    int d = 0, y = 0, hh = 0, mm = 0, ss = 0, used = -1;
    const int size = static_cast<int>(s.size());
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    bool parsed = std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", day, &d, mon, &y, &hh, &mm,
                              &ss, &used) == 7 &&
                  used == size;
    if (!parsed) { // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
        // Cleared again, since the attempt before may have stored a position.
        used = -1;
        parsed = std::sscanf(s.c_str(), "%9[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", day, &d, mon, &y, &hh, &mm,
                             &ss, &used) == 7 &&
                 used == size;
        // Two-digit years split at 70: 94 becomes 1994 and 06 becomes 2006.
        if (parsed)
            y += y < 70 ? 2000 : 1900;
    }
    if (!parsed) { // asctime: Sun Nov  6 08:49:37 1994
        used = -1;
        parsed = std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", day, mon, &d, &hh, &mm, &ss, &y,
                             &used) == 7 &&
                 used == size;
    }
    if (!parsed)
        return std::nullopt;
    // Zero stands for an unknown month name and is refused below.
    int month = 0;
    for (int i = 0; i < 12; ++i)
        if (lower(mon) == lower(monthNames[i]))
            month = i + 1;
    using namespace std::chrono;
    year_month_day ymd{year{y}, std::chrono::month{static_cast<unsigned>(month)},
                       std::chrono::day{static_cast<unsigned>(d)}};
    // ok() refuses days that the month lacks, such as 31 February. Second 60 is let through as a
    // leap second and runs into the next minute.
    if (month == 0 || !ymd.ok() || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 60)
        return std::nullopt;
    auto t = sys_days{ymd} + hours{hh} + minutes{mm} + seconds{ss};
    return static_cast<std::time_t>(t.time_since_epoch().count());
}

std::string gzipCompress(std::string_view content) {
    z_stream zs{};
    // 15 + 16: a gzip wrapper around the deflate stream.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib: deflateInit2 failed");
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
    // without growing the buffer.
    std::string out(deflateBound(&zs, static_cast<uLong>(content.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    zs.avail_in = static_cast<uInt>(content.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    // Cuts the buffer from the bound to the bytes really written.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("zlib: deflate did not finish");
    return out;
}

// ---- Handlers ---------------------------------------------------------------------

Handler fileHandler(std::string body, FileOptions options) {
    // Compression and tags are computed once here. serve() copies the handler for each request,
    // and the shared pointer makes those copies refer to the same content.
    auto f = makeFile(std::move(body), std::move(options));
    return [f](const Request& req, Connection& c) {
        FileAnswer a = answerFile(*f, req);
        c.respond(req, a.status, a.body, f->options.contentType, a.fields);
    };
}

Handler withStatus(int status, std::string body, std::string contentType) {
    return [=](const Request& req, Connection& c) { c.respond(req, status, body, contentType); };
}

Handler redirectTo(std::string location) {
    // A raw answer that announces a close, so the client has to open a new connection for the
    // target.
    return [=](const Request&, Connection& c) {
        c.send("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    };
}

Handler shortBody(std::string body, int64_t declared) {
    // `declared` need not match the body. A larger value makes the connection end before the
    // promised bytes have arrived.
    return [=](const Request&, Connection& c) {
        if (c.send(head(200, declared, "application/octet-stream")))
            c.send(body);
    };
}

Handler withoutLength(std::string body) {
    return [=](const Request&, Connection& c) {
        // The negative length leaves out Content-Length, so the end of the connection is what
        // marks the end of the body.
        if (c.send(head(200, -1, "application/octet-stream")))
            c.send(body);
    };
}

Handler stall(std::string prefix, int64_t declared) {
    return [=](const Request&, Connection& c) {
        // After the prefix the connection stays open and silent, so a client waiting for the
        // remaining bytes meets its own timeout or cancels.
        if (c.send(head(200, declared, "application/octet-stream")) && c.send(prefix))
            c.hold();
    };
}

Handler trickle(std::string body, size_t piece, int everyMs) {
    return [=](const Request& req, Connection& c) {
        if (!c.send(head(200, static_cast<int64_t>(body.size()), "application/octet-stream")) || req.method == "HEAD")
            return;
        // `piece` must be above zero for the offset to advance. Ten bytes in pieces of four go out
        // as 4, 4 and 2.
        for (size_t off = 0; off < body.size(); off += piece) {
            if (!c.send(std::string_view(body).substr(off, piece)) || !c.pause(everyMs))
                return;
        }
    };
}

Handler halfThenWait(std::string body, std::shared_ptr<std::atomic<bool>> gate) {
    return [body = std::move(body), gate](const Request&, Connection& c) {
        if (!c.send(head(200, static_cast<int64_t>(body.size()), "application/octet-stream")) ||
            !c.send(std::string_view(body).substr(0, body.size() / 2)))
            return;
        // The test opens the gate from its own thread; polling through pause() lets a shutdown or
        // a departed client end the wait too.
        while (!*gate)
            if (!c.pause(10))
                return;
        // An odd size puts the extra byte in the second half: five bytes go out as 2 and 3.
        c.send(std::string_view(body).substr(body.size() / 2));
    };
}

Handler dropAfter(std::string body, int64_t bytes, FileOptions options) {
    auto f = makeFile(std::move(body), std::move(options));
    return [f, bytes](const Request& req, Connection& c) {
        FileAnswer a = answerFile(*f, req);
        bool none = bodyless(a.status);
        // The head promises the full length of this answer, so the cut below is visible as a
        // broken transfer.
        std::string h = head(a.status, none ? -1 : static_cast<int64_t>(a.body.size()),
                             none ? "" : f->options.contentType, a.fields);
        // `bytes` counts within this answer's body: for a resumed range it starts at the range,
        // not at the file. Values outside the body are clamped to none or all of it.
        if (!none && req.method != "HEAD")
            h += a.body.substr(0, static_cast<size_t>(std::clamp<int64_t>(bytes, 0, a.body.size())));
        c.send(h);
        c.reset();
    };
}

Handler failFirst(int n, int status, Handler then) {
    // Shared, because each request runs a copy of the handler; a plain counter would start over
    // every time.
    auto count = std::make_shared<std::atomic<int>>(0);
    return [count, n, status, then = std::move(then)](const Request& req, Connection& c) {
        // fetch_add returns the old value: with n = 2 the calls see 0, 1, 2, so two fail and the
        // third reaches `then`.
        if (count->fetch_add(1) < n) {
            c.respond(req, status, std::to_string(status) + " " + reason(status) + "\n", "text/plain");
            return;
        }
        then(req, c);
    };
}

Handler wrongContentRange(std::string body, int64_t shift) {
    auto f = makeFile(std::move(body), {});
    return [f, shift](const Request& req, Connection& c) {
        FileAnswer a = answerFile(*f, req);
        // Only the field is altered, while the body holds the range that was asked for. A shift of
        // 5 turns "bytes 100-199/1000" into "bytes 105-204/1000".
        if (a.status == 206) {
            for (auto& [name, value] : a.fields)
                if (name == "Content-Range")
                    value = "bytes " + std::to_string(static_cast<int64_t>(a.first) + shift) + "-" +
                            std::to_string(static_cast<int64_t>(a.last) + shift) + "/" + std::to_string(a.size);
        }
        c.respond(req, a.status, a.body, f->options.contentType, a.fields);
    };
}

Handler inTurn(std::vector<Handler> handlers) {
    auto count = std::make_shared<std::atomic<size_t>>(0);
    auto all = std::make_shared<std::vector<Handler>>(std::move(handlers));
    return [count, all](const Request& req, Connection& c) {
        // The last handler repeats once the list is used up: with three, the calls run 0, 1, 2, 2.
        // The list must hold at least one.
        size_t i = count->fetch_add(1);
        (*all)[std::min(i, all->size() - 1)](req, c);
    };
}

Handler partialWithoutRange(std::string body, int64_t from) {
    auto b = std::make_shared<const std::string>(std::move(body));
    // Answers 206 whatever the request asked for. With `from` 100 and 1000 bytes it sends "bytes
    // 100-999/1000"; a start at or past the end gives an empty body and the star form.
    return [b, from](const Request& req, Connection& c) {
        size_t size = b->size();
        size_t start = static_cast<size_t>(std::clamp<int64_t>(from, 0, static_cast<int64_t>(size)));
        std::string range = start < size ? "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
                                               std::to_string(size)
                                         : "bytes */" + std::to_string(size);
        c.respond(req, 206, std::string_view(*b).substr(start), "application/octet-stream",
                  {{"Accept-Ranges", "bytes"}, {"Content-Range", range}});
    };
}

} // namespace testsupport
