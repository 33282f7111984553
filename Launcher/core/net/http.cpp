#include "core/net/http.h"

#include "core/support/config.h"
#include "core/support/text.h"
#include "platform/platform.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace brantock::http {

namespace {

constexpr long receiveSize = 512 * 1024;
// More than the downloads that may run at once, with the register's requests beside them.
constexpr long maxIdleConnections = 32;
// The most connections the downloads a player allows may take, with the register's and
// the launcher's own requests beside them: no server gets more than that. Requests
// beyond wait in libcurl for a free connection.
constexpr long maxHostConnections = 18;
constexpr long maxTotalConnections = 48;
// A consumer that falls this far behind pauses its transfer until it has caught up:
// kept small, so that a paced or paused download does not read far ahead of its consumer.
constexpr size_t minInbox = 512 * 1024;

// One request, from the requesting thread's call until the driver has let go of it.
struct Transfer {
    const Options* options = nullptr;
    const std::function<bool(const Response&)>* onResponse = nullptr;
    const std::function<bool(const char*, size_t)>* onData = nullptr;
    CURL* easy = nullptr;
    size_t inboxCap = minInbox;
    Result result; // the requesting thread's
    bool stoppedByCancel = false;

    // The driver's thread only: the headers of the response being read; a redirect or
    // an interim answer starts over.
    Response current;
    bool sawLocation = false;
    bool touched = false;  // bytes arrived in this pass of the driver
    uint64_t received = 0; // of the body

    // Guarded by the driver's lock.
    std::condition_variable changed;
    std::vector<char> inbox;       // body bytes the requesting thread has not taken yet
    bool flushable = false;        // a whole chunk waits, or the connection ran dry
    bool heldBack = false;         // paused because the inbox is full
    std::optional<Response> final; // the response, once its headers are complete
    bool overCap = false;          // the body went past maxBody
    bool finished = false;         // libcurl has let go of the handle
    CURLcode code = CURLE_OK;
    // When a byte last arrived (or the consumer last finished): the idle limit counts from here.
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
};

// One thread and one multi handle carry every request of the process: requests to one
// server share its connections, and over HTTP/2 they share one connection as streams.
// The requesting thread keeps the consumer's work (writing, hashing, pacing): the bytes
// are handed over through a small inbox, and a consumer that falls behind pauses its
// transfer instead of letting the inbox grow.
class Driver {
public:
    // The process's one driver, started on first use.
    static Driver* get();

    // Hands `t` to the driver's thread. False while the process ends.
    bool start(Transfer& t);
    // Asks for `t` to be taken off its connection and waits until it is.
    void abandonHeld(Transfer& t, std::unique_lock<std::mutex>& lock);
    // Under the lock: the inbox of `t` was emptied, so a paused transfer may go on.
    // Whether the driver must be woken for it (after the lock is let go).
    bool resumeHeld(Transfer& t);
    void wake() { curl_multi_wakeup(multi); }
    // The driver's thread only: bytes for `t` arrived in this pass.
    void touch(Transfer& t) {
        if (!t.touched) {
            t.touched = true;
            touched.push_back(&t);
        }
    }

    std::mutex mu;

private:
    Driver();
    void run();
    void stop();
    void attach(const std::vector<Transfer*>& adds);
    void detach(Transfer& t, CURLcode code);
    // Under `mu`: `t` is done, and the commands that still name it are dropped.
    void finishHeld(Transfer& t, CURLcode code);

    CURLM* multi = nullptr;
    std::vector<Transfer*> toAdd, toRemove, toResume; // guarded by `mu`
    bool stopping = false;                            // guarded by `mu`
    std::vector<Transfer*> attached;                  // the driver's thread only
    std::vector<Transfer*> touched;                   // the driver's thread only
    std::thread thread;
};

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
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

bool isCancelled(const Transfer& t) {
    return (t.options->network && t.options->network->aborted()) || (t.options->cancelled && t.options->cancelled());
}

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return std::string(s.substr(b, e - b));
}

// The driver's thread: the headers are parsed as they come; the final response is
// handed over once its block has ended.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t n = size * count;
    Driver* driver = Driver::get();
    std::string_view line(data, n);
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
    } else if (trim(line).empty()) {
        // End of one header block: interim answers and followed redirects are not the response.
        long code = t.current.status;
        bool passing = (code >= 100 && code < 200) || (code >= 300 && code < 400 && t.sawLocation);
        std::lock_guard lock(driver->mu);
        t.lastActivity = std::chrono::steady_clock::now();
        if (!passing && !t.final) {
            t.final = t.current;
            t.changed.notify_all();
        }
        return n;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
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
    }
    std::lock_guard lock(driver->mu);
    t.lastActivity = std::chrono::steady_clock::now();
    return n;
}

// The driver's thread: the body goes to the inbox; a full inbox pauses the transfer,
// and libcurl hands the same bytes again once it goes on.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t n = size * count;
    Driver* driver = Driver::get();
    std::lock_guard lock(driver->mu);
    t.lastActivity = std::chrono::steady_clock::now();
    if (!t.final) {
        t.final = t.current;
        t.changed.notify_all();
    }
    if (!*t.onData)
        return n;
    t.received += n;
    if (t.options->maxBody > 0 && t.received > t.options->maxBody) {
        t.overCap = true;
        return 0;
    }
    // libcurl would keep all that one read of a compressed body decodes to while the
    // transfer is paused: such a body is bounded by maxBody instead.
    bool decoded = t.options->acceptEncoding && t.options->maxBody > 0;
    if (!decoded && t.inbox.size() >= t.inboxCap) {
        t.heldBack = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t.inbox.insert(t.inbox.end(), data, data + n);
    if (t.inbox.size() >= t.options->bufferSize) {
        t.flushable = true;
        t.changed.notify_all();
    }
    driver->touch(t);
    return n;
}

// Since the connection was made: a transfer that waited for a free connection was not
// waiting for the server.
int onConnected(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    std::lock_guard lock(Driver::get()->mu);
    t.lastActivity = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
}

Driver* Driver::get() {
    static Driver* d = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        auto* made = new Driver; // lives as long as the process; its thread ends at exit
        // After libcurl's own handlers were registered, so it runs before them.
        std::atexit([] { get()->stop(); });
        return made;
    }();
    return d;
}

Driver::Driver() : multi(curl_multi_init()) {
    if (!multi)
        return;
    // The cache keeps the idle connections of every server for the next request.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, maxIdleConnections);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, maxHostConnections);
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, maxTotalConnections);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    thread = std::thread([this] { run(); });
}

bool Driver::start(Transfer& t) {
    {
        std::lock_guard lock(mu);
        if (stopping || !multi)
            return false;
        t.lastActivity = std::chrono::steady_clock::now();
        toAdd.push_back(&t);
    }
    wake();
    return true;
}

void Driver::abandonHeld(Transfer& t, std::unique_lock<std::mutex>& lock) {
    if (!t.finished) {
        toRemove.push_back(&t);
        lock.unlock();
        wake();
        lock.lock();
    }
    t.changed.wait(lock, [&] { return t.finished; });
}

bool Driver::resumeHeld(Transfer& t) {
    if (!t.heldBack || t.finished)
        return false;
    t.heldBack = false;
    toResume.push_back(&t);
    return true;
}

void Driver::finishHeld(Transfer& t, CURLcode code) {
    for (auto* list : {&toAdd, &toRemove, &toResume})
        list->erase(std::remove(list->begin(), list->end(), &t), list->end());
    t.finished = true;
    t.code = code;
    t.changed.notify_all();
}

void Driver::attach(const std::vector<Transfer*>& adds) {
    for (Transfer* t : adds) {
        curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t);
        if (curl_multi_add_handle(multi, t->easy) == CURLM_OK) {
            attached.push_back(t);
            continue;
        }
        std::lock_guard lock(mu);
        finishHeld(*t, CURLE_FAILED_INIT);
    }
}

void Driver::detach(Transfer& t, CURLcode code) {
    curl_multi_remove_handle(multi, t.easy);
    attached.erase(std::remove(attached.begin(), attached.end(), &t), attached.end());
    std::lock_guard lock(mu);
    finishHeld(t, code);
}

void Driver::run() {
    for (;;) {
        std::vector<Transfer*> adds, removes, resumes;
        {
            std::lock_guard lock(mu);
            if (stopping)
                break;
            adds.swap(toAdd);
            removes.swap(toRemove);
            resumes.swap(toResume);
        }
        attach(adds);
        // Nothing finishes a transfer before this pass ends, so every one named here is attached.
        for (Transfer* t : resumes)
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
        for (Transfer* t : removes)
            detach(*t, CURLE_ABORTED_BY_CALLBACK);
        int running = 0;
        curl_multi_perform(multi, &running);
        // What arrived before the connections ran dry goes to the consumers now.
        {
            std::lock_guard lock(mu);
            for (Transfer* t : touched) {
                t->touched = false;
                if (!t->inbox.empty()) {
                    t->flushable = true;
                    t->changed.notify_all();
                }
            }
            touched.clear();
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
            CURLcode code = msg->data.result;
            if (t)
                detach(*t, code);
        }
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // The process ends: whoever still waits hears that the transfer was stopped.
    while (!attached.empty())
        detach(*attached.back(), CURLE_ABORTED_BY_CALLBACK);
    std::lock_guard lock(mu);
    while (!toAdd.empty())
        finishHeld(*toAdd.back(), CURLE_ABORTED_BY_CALLBACK);
}

void Driver::stop() {
    {
        std::lock_guard lock(mu);
        if (stopping)
            return;
        stopping = true;
    }
    if (!thread.joinable())
        return;
    wake();
    thread.join();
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

// Hands the taken bytes to the consumer in chunks of at most bufferSize; false when
// it asked to stop or a cancel came between two chunks.
bool deliver(Transfer& t, const std::vector<char>& bytes) {
    size_t cap = t.options->bufferSize;
    for (size_t at = 0; at < bytes.size(); at += cap) {
        if (at > 0 && isCancelled(t)) {
            t.stoppedByCancel = true;
            return false;
        }
        if (!(*t.onData)(bytes.data() + at, std::min(cap, bytes.size() - at))) {
            t.result.stopped = true;
            return false;
        }
    }
    return true;
}

} // namespace

Result request(const std::string& url, const Options& options, const std::function<bool(const Response&)>& onResponse,
               const std::function<bool(const char*, size_t)>& onData) {
    Transfer t;
    t.options = &options;
    t.onResponse = &onResponse;
    t.onData = &onData;
    t.inboxCap = std::max(minInbox, 4 * options.bufferSize);

    Driver* driver = Driver::get();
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
    // Requests that start together wait for the first connection to a server: when it
    // speaks HTTP/2 they all run on it instead of each opening its own.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    // libcurl reads the socket in pieces of up to this size: fewer system calls than
    // reading a chunk at a time, while the consumer still gets chunks of bufferSize.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, std::max(receiveSize, static_cast<long>(options.bufferSize)));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onConnected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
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

    if (!driver->start(t)) {
        t.result.error = "cannot create an HTTP client";
        return t.result;
    }
    // Woken for each chunk and at the end, and ten times a second besides, so that a
    // cancel or silence is seen even while the server sends nothing.
    bool idle = false;
    std::vector<char> taken;
    std::unique_lock lock(driver->mu);
    for (;;) {
        t.changed.wait_for(lock, std::chrono::milliseconds(100),
                           [&] { return t.finished || t.flushable || (t.final && !t.result.responded); });
        bool finished = t.finished;
        std::optional<Response> response;
        if (t.final && !t.result.responded)
            response = *t.final;
        if (t.flushable || finished) {
            taken.swap(t.inbox);
            t.flushable = false;
        }
        bool wake = t.inbox.empty() && driver->resumeHeld(t);
        auto last = t.lastActivity;
        lock.unlock();
        if (wake)
            driver->wake();

        bool go = !response || deliverResponse(t, *response);
        bool consumed = go && !taken.empty();
        if (consumed)
            go = deliver(t, taken);
        taken.clear();
        if (go && !finished && isCancelled(t)) {
            t.stoppedByCancel = true;
            go = false;
        }
        // Measured here rather than with libcurl's low-speed limit, which also fails a
        // slow trickle, not only silence.
        if (go && !finished && !consumed && options.idleSeconds > 0 &&
            std::chrono::steady_clock::now() - last >= std::chrono::seconds(options.idleSeconds)) {
            idle = true;
            go = false;
        }
        lock.lock();
        if (!go) {
            driver->abandonHeld(t, lock);
            break;
        }
        if (finished)
            break;
        // A consumer that held the transfer up is not the server falling silent.
        if (consumed)
            t.lastActivity = std::chrono::steady_clock::now();
    }
    lock.unlock();
    CURLcode code = t.code;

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
    if (idle) {
        t.result.error = "nothing received for " + std::to_string(options.idleSeconds) + " s";
        return t.result;
    }
    if (code != CURLE_OK) {
        t.result.protocolRefused = code == CURLE_UNSUPPORTED_PROTOCOL;
        if (code == CURLE_ABORTED_BY_CALLBACK && !errbuf[0])
            std::snprintf(errbuf, sizeof errbuf, "%s", "the launcher is closing");
        t.result.error = failureText(easy, code, errbuf, startedOnHttps);
        return t.result;
    }
    // A response without a body (HEAD, or an empty body) still ends its headers.
    if (!t.result.responded && t.current.status != 0)
        deliverResponse(t, t.current);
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
