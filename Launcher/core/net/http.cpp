#include "core/net/http.h"

#include "core/net/http_transfer.h"
#include "core/support/config.h"
#include "core/support/text.h"
#include "platform/platform.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

namespace brantock::http {

using detail::Transfer;

namespace {

constexpr long receiveSize = 512 * 1024;
// More than the downloads that may run at once, with the register's requests beside them.
constexpr long maxIdleConnections = 32;

bool isHttps(std::string_view url) {
    return toLower(url.substr(0, 8)) == "https://";
}

// One part of a URL as libcurl reads it; empty when it cannot be read.
std::string urlPart(const std::string& url, CURLUPart part) {
    std::string out;
    CURLU* parsed = curl_url();
    char* value = nullptr;
    if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, part, &value, 0) == CURLUE_OK) {
        out = value;
        curl_free(value);
    }
    curl_url_cleanup(parsed);
    return out;
}

// libcurl's text for a failed transfer, except where an operator or a player must see
// what went wrong with https: those texts name the host concerned, which is the one
// redirected to when the failure came after a redirect.
std::string failureText(CURL* easy, CURLcode code, const char* errbuf, bool startedOnHttps) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
    char* last = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &last);
    std::string url = last ? last : "";
    std::string host = urlPart(url, CURLUPART_HOST);
    if (host.empty())
        host = "the server";
    switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION: { // also CURLE_SSL_CACERT, the same code
        // The chain and the host name are checked under one code; only the detail says which failed.
        std::string lower = toLower(detail);
        if (lower.find("host name") != std::string::npos || lower.find("hostname") != std::string::npos)
            return "the certificate is not valid for the host " + host + ": " + detail;
        return "the certificate of " + host + " is not trusted: " + detail;
    }
    case CURLE_SSL_CONNECT_ERROR:
        return "TLS handshake with " + host + " failed: " + detail;
    case CURLE_UNSUPPORTED_PROTOCOL:
        // The redirect protocols refused it, before anything was sent to that address.
        if (startedOnHttps && urlPart(url, CURLUPART_SCHEME) == "http")
            return "refused a redirect from https to http: " + url;
        break;
    default:
        break;
    }
    std::string text = curl_easy_strerror(code);
    if (errbuf[0])
        text += std::string(": ") + errbuf;
    return text;
}

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return std::string(s.substr(b, e - b));
}

// ---- A request alone on its thread (plain http) -----------------------------------

// One connection cache for the requests that run alone, so that consecutive requests
// to one server use one TCP connection instead of a new one each.
struct SharedConnections {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
};

SharedConnections& shared() {
    static SharedConnections* s = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        auto* made = new SharedConnections; // lives as long as the process: transfers may run at exit
        made->share = curl_share_init();
        if (made->share) {
            curl_share_setopt(
                made->share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
                    static_cast<SharedConnections*>(user)->locks[data].lock();
                });
            curl_share_setopt(
                made->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
                    static_cast<SharedConnections*>(user)->locks[data].unlock();
                });
            curl_share_setopt(made->share, CURLSHOPT_USERDATA, made);
            curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        }
        return made;
    }();
    return *s;
}

// An easy handle added to a multi handle for the length of one transfer.
class Attachment {
public:
    Attachment(CURLM* multi, CURL* easy) : multi(multi), easy(easy), added(curl_multi_add_handle(multi, easy)) {}
    ~Attachment() {
        if (added == CURLM_OK)
            curl_multi_remove_handle(multi, easy);
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    CURLMcode status() const { return added; }

private:
    CURLM* multi;
    CURL* easy;
    CURLMcode added;
};

size_t onHeaderAlone(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t n = size * count;
    t.lastActivity = std::chrono::steady_clock::now();
    if (!detail::readHeaderLine(t, std::string_view(data, n)) || t.result.responded)
        return n;
    return detail::deliverResponse(t, t.current) ? n : 0;
}

// Hands one chunk to the consumer; false when it asked to stop.
bool deliverAlone(Transfer& t, const char* data, size_t n) {
    bool go = (*t.onData)(data, n);
    // A consumer that held the transfer up is not the server falling silent.
    t.lastActivity = std::chrono::steady_clock::now();
    if (!go)
        t.result.stopped = true;
    return go;
}

// Hands the gathered bytes to the consumer; false when it asked to stop.
bool flush(Transfer& t) {
    if (t.held == 0 || t.result.stopped || t.stoppedByCancel)
        return !t.result.stopped;
    size_t n = t.held;
    t.held = 0;
    return deliverAlone(t, t.buffer.get(), n);
}

size_t onBodyAlone(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t n = size * count;
    if (!t.result.responded && !detail::deliverResponse(t, t.current))
        return 0;
    if (detail::isCancelled(t)) {
        t.stoppedByCancel = true;
        return 0;
    }
    t.lastActivity = std::chrono::steady_clock::now();
    if (!*t.onData)
        return n;
    if (detail::pastCap(t, n))
        return 0;
    size_t cap = t.options->bufferSize;
    if (!t.buffer)
        t.buffer = std::make_unique<char[]>(cap);
    size_t used = 0;
    // A chunk begun earlier is completed first, so the consumer sees the bytes in order.
    if (t.held > 0) {
        used = std::min(n, cap - t.held);
        std::memcpy(t.buffer.get() + t.held, data, used);
        t.held += used;
        if (t.held == cap && !flush(t))
            return 0;
    }
    // Whole chunks go to the consumer straight from libcurl's buffer, without a copy.
    for (; t.held == 0 && n - used >= cap; used += cap)
        if (!deliverAlone(t, data + used, cap))
            return 0;
    if (used < n) {
        std::memcpy(t.buffer.get() + t.held, data + used, n - used);
        t.held += n - used;
    }
    return n;
}

int onProgressAlone(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (detail::isCancelled(t)) {
        t.stoppedByCancel = true;
        return 1;
    }
    return 0;
}

} // namespace

// ---- What both ways share ---------------------------------------------------------

namespace detail {

bool isCancelled(const Transfer& t) {
    return (t.options->network && t.options->network->aborted()) || (t.options->cancelled && t.options->cancelled());
}

bool readHeaderLine(Transfer& t, std::string_view line) {
    if (line.rfind("HTTP/", 0) == 0) {
        t.current = Response{};
        t.sawLocation = false;
        t.current.multiplexed = line.rfind("HTTP/2", 0) == 0 || line.rfind("HTTP/3", 0) == 0;
        std::string rest = trim(line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ')));
        t.current.status = std::strtol(rest.c_str(), nullptr, 10);
        std::string reason = trim(rest.size() > 3 ? std::string_view(rest).substr(3) : std::string_view());
        if (reason.empty())
            reason = reasonPhrase(t.current.status);
        t.current.statusLine = std::to_string(t.current.status) + (reason.empty() ? "" : " " + reason);
        return false;
    }
    if (trim(line).empty()) {
        // End of one header block: interim answers and followed redirects are not the response.
        long code = t.current.status;
        return !((code >= 100 && code < 200) || (code >= 300 && code < 400 && t.sawLocation));
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string name = toLower(trim(line.substr(0, colon)));
    std::string value = trim(line.substr(colon + 1));
    if (name == "content-length") {
        char* end = nullptr;
        long long v = std::strtoll(value.c_str(), &end, 10);
        if (end && *end == '\0' && !value.empty() && v >= 0)
            t.current.contentLength = v;
    } else if (name == "location") {
        t.sawLocation = true;
    } else if (name == "etag") {
        t.current.etag = value;
    } else if (name == "last-modified") {
        t.current.lastModified = value;
    } else if (name == "content-range") {
        t.current.contentRange = value;
    } else if (name == "content-encoding") {
        t.current.contentEncoding = value;
    }
    return false;
}

bool deliverResponse(Transfer& t, const Response& response) {
    t.result.responded = true;
    t.result.response = response;
    if (*t.onResponse && !(*t.onResponse)(t.result.response)) {
        t.result.stopped = true;
        return false;
    }
    return true;
}

bool pastCap(Transfer& t, size_t n) {
    t.received += n;
    if (t.options->maxBody == 0 || t.received <= t.options->maxBody)
        return false;
    t.overCap = true;
    return true;
}

CURLcode runAlone(Transfer& t) {
    MultiHandle multiHandle(curl_multi_init());
    if (!multiHandle)
        return CURLE_FAILED_INIT;
    // The shared cache keeps the idle connections of every running request. Left at its
    // default, a multi handle of one request allows it four, so with several downloads
    // at once each finished request would close another's idle connection and every
    // request would open a new one.
    curl_multi_setopt(multiHandle.get(), CURLMOPT_MAXCONNECTS, maxIdleConnections);
    CURL* easy = t.easy;
    if (CURLSH* share = shared().share)
        curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderAlone);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBodyAlone);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgressAlone);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    // The multi interface lets a cancel be seen within a tenth of a second even
    // while the server sends nothing.
    CURLM* multi = multiHandle.get();
    Attachment attached(multi, easy);
    if (attached.status() != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode code = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            return CURLE_FAILED_INIT;
        // What arrived before the connection ran dry (or ended, or failed) is one read.
        if (!flush(t))
            break;
        if (!running) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE)
                    code = msg->data.result;
            break;
        }
        if (isCancelled(t)) {
            t.stoppedByCancel = true;
            break;
        }
        // Measured here rather than with libcurl's low-speed limit, which also fails a
        // slow trickle, not only silence.
        if (t.options->idleSeconds > 0 &&
            std::chrono::steady_clock::now() - t.lastActivity >= std::chrono::seconds(t.options->idleSeconds)) {
            t.idle = true;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    return code;
}

} // namespace detail

Result request(const std::string& url, const Options& options, const std::function<bool(const Response&)>& onResponse,
               const std::function<bool(const char*, size_t)>& onData) {
    Transfer t;
    t.options = &options;
    t.onResponse = &onResponse;
    t.onData = &onData;

    EasyHandle handle(curl_easy_init());
    if (!handle) {
        t.result.error = "cannot create an HTTP client";
        return t.result;
    }
    CURL* easy = t.easy = handle.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Connections outlive their request in the cache: a game or a restarted launcher
    // started meanwhile must not inherit them.
    static const platform::SocketOpener openSocket = platform::uninheritedSocketOpener();
    if (openSocket)
        curl_easy_setopt(
            easy, CURLOPT_OPENSOCKETFUNCTION, +[](void*, curlsocktype, curl_sockaddr* address) -> curl_socket_t {
                return static_cast<curl_socket_t>(openSocket(address->family, address->socktype, address->protocol));
            });
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // What began encrypted stays encrypted: a redirect must not hand the files to plain http.
    bool startedOnHttps = isHttps(url);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, startedOnHttps ? "https" : "http,https");
    // libcurl's defaults; stated so that verification stays on whatever else is set.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (platform::certificatesInSystemStore())
        curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    if (std::string ca = options.network ? options.network->caBundle() : std::string(); !ca.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
    // libcurl reads the socket in pieces of up to this size: fewer system calls than
    // reading a chunk at a time, while the consumer still gets chunks of bufferSize.
    // A request on the driver keeps a small buffer: many run at once, and HTTP/2 hands
    // over a frame of at most 16 KiB at a time.
    long receive = startedOnHttps ? 0L : receiveSize;
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, std::max(receive, static_cast<long>(options.bufferSize)));
    if (options.head)
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    static const std::string agent = userAgent();
    curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
    std::string range;
    if (options.rangeFrom >= 0) {
        range = std::to_string(options.rangeFrom) + "-";
        curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    }
    // Every encoding this libcurl decodes; the consumer sees the decoded bytes.
    if (options.acceptEncoding)
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    struct SlistFree {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };
    std::unique_ptr<curl_slist, SlistFree> fields;
    for (const std::string& field : options.headers) {
        curl_slist* grown = curl_slist_append(fields.get(), field.c_str());
        if (!grown)
            break;
        fields.release();
        fields.reset(grown);
    }
    if (fields)
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, fields.get());
    if (options.timeoutSeconds > 0)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, options.timeoutSeconds * 1000L);

    // Over https a server may speak HTTP/2, and then one connection carries many
    // requests: those run on the shared driver. A plain http connection carries one
    // request at a time, so there each runs on its own thread, which spares the bytes
    // a hand-over between threads.
    CURLcode code = startedOnHttps ? detail::runDriven(t) : detail::runAlone(t);

    if (t.stoppedByCancel) {
        t.result.cancelled = true;
        t.result.error = "request cancelled";
        return t.result;
    }
    if (t.result.stopped)
        return t.result;
    if (t.overCap) {
        t.result.tooLarge = true;
        t.result.error = "the body is larger than " + std::to_string(options.maxBody) + " bytes";
        return t.result;
    }
    if (t.idle) {
        t.result.error = "nothing received for " + std::to_string(options.idleSeconds) + " s";
        return t.result;
    }
    if (code != CURLE_OK) {
        t.result.protocolRefused = code == CURLE_UNSUPPORTED_PROTOCOL;
        if (code == CURLE_FAILED_INIT && !errbuf[0])
            std::snprintf(errbuf, sizeof errbuf, "%s", "cannot create an HTTP client");
        else if (code == CURLE_ABORTED_BY_CALLBACK && !errbuf[0])
            std::snprintf(errbuf, sizeof errbuf, "%s", "the launcher is closing");
        t.result.error = failureText(easy, code, errbuf, startedOnHttps);
        return t.result;
    }
    // A response without a body (HEAD, or an empty body) still ends its headers.
    if (!t.result.responded && t.current.status != 0)
        detail::deliverResponse(t, t.current);
    if (!t.result.responded && t.result.error.empty())
        t.result.error = "no response";
    return t.result;
}

Body getAll(const std::string& url, long timeoutSeconds, size_t maxBytes) {
    Options options;
    options.timeoutSeconds = timeoutSeconds;
    return getAll(url, options, maxBytes);
}

Body getAll(const std::string& url, const Options& given, size_t maxBytes) {
    Body out;
    Options options = given;
    options.maxBody = maxBytes;
    out.result = request(
        url, options,
        [&](const Response& r) {
            // A compressed body's length says nothing of its decoded size: onData counts that.
            if (r.contentEncoding.empty() && r.contentLength > 0 && static_cast<uint64_t>(r.contentLength) > maxBytes) {
                out.tooLarge = true;
                return false;
            }
            return true;
        },
        [&](const char* data, size_t n) {
            if (out.body.size() + n > maxBytes) {
                out.tooLarge = true;
                return false;
            }
            out.body.append(data, n);
            return true;
        });
    out.tooLarge = out.tooLarge || out.result.tooLarge;
    return out;
}

void setConnectionsPerServer(long count) {
    detail::setDriverHostLimit(count);
}

std::string userAgent() {
#ifdef _WIN32
    const char* system = "Windows";
#else
    const char* system = "Linux";
#endif
    return "BrantockLauncher/" + std::string(appVersion) + " (" + system + "; x64)";
}

std::optional<ContentRange> parseContentRange(std::string_view text) {
    auto number = [](std::string_view& s, int64_t& out) {
        size_t n = 0;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9')
            ++n;
        if (n == 0 || n > 18)
            return false;
        out = std::strtoll(std::string(s.substr(0, n)).c_str(), nullptr, 10);
        s.remove_prefix(n);
        return true;
    };
    if (toLower(text.substr(0, 6)) != "bytes ")
        return std::nullopt;
    text.remove_prefix(6);
    ContentRange r;
    if (!number(text, r.first) || text.empty() || text[0] != '-')
        return std::nullopt;
    text.remove_prefix(1);
    if (!number(text, r.last) || text.empty() || text[0] != '/')
        return std::nullopt;
    text.remove_prefix(1);
    if (text == "*")
        r.complete = -1;
    else if (!number(text, r.complete) || !text.empty())
        return std::nullopt;
    if (r.last < r.first || (r.complete >= 0 && r.last >= r.complete))
        return std::nullopt;
    return r;
}

std::string hostOf(const std::string& url) {
    return urlPart(url, CURLUPART_HOST);
}

void Network::setCaBundle(std::string pemPath) {
    std::lock_guard lock(mu);
    ca = std::move(pemPath);
}

std::string Network::caBundle() const {
    std::lock_guard lock(mu);
    return ca;
}

std::string reasonPhrase(long status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Request Entity Too Large";
    case 414:
        return "Request URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Requested Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "";
    }
}

} // namespace brantock::http
