// One thread and one multi handle carry every https request of the process: requests to
// one server share its connections, and over HTTP/2 they share one connection as
// streams. The requesting thread keeps the consumer's work (writing, hashing, pacing):
// the bytes are handed over through a small inbox, and a consumer that falls behind
// holds its transfer up instead of letting the inbox grow.

#include "core/net/http_transfer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace brantock::http::detail {

namespace {

// More than the downloads that may run at once, with the register's requests beside them.
constexpr long maxIdleConnections = 32;
// The most connections the downloads a player may allow take, with the register's and
// the launcher's own requests beside them: no server gets more than that, and a
// server gets no more than the player's setting asks for (setConnectionsPerServer).
// Requests beyond wait in libcurl for a free connection.
constexpr long maxHostConnections = 18;
std::atomic<long> hostLimit{maxHostConnections};
constexpr long maxTotalConnections = 48;
// A consumer that falls this far behind holds its transfer up until it has caught up:
// kept small, so that a paced or paused download does not read far ahead of its consumer.
constexpr size_t minInbox = 512 * 1024;
// libcurl 7.88 keeps reading a paused HTTP/2 stream while its connection's other streams
// are read, up to the stream's window of 32 MiB, and holds all of it: a stream is held up
// by the driver waiting for its consumer instead. New requests and removals wake it;
// it looks again this often in any case.
constexpr auto roomCheck = std::chrono::milliseconds(100);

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
    void wake() {
        curl_multi_wakeup(multi);
        room.notify_all();
    }
    // The driver's thread, under the lock: waits until the consumer of the multiplexed
    // transfer `t` has taken bytes from its full inbox, or until other work waits.
    void waitForRoom(Transfer& t, std::unique_lock<std::mutex>& lock);
    // The driver's thread only: bytes for `t` arrived in this pass.
    void touch(Transfer& t) {
        if (!t.touched) {
            t.touched = true;
            touched.push_back(&t);
        }
    }

    std::mutex mu;
    // Notified when a consumer has taken its bytes (and by wake()).
    std::condition_variable room;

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
    long hostLimitApplied = 0;                        // the driver's thread only
    std::thread thread;
};

// The driver's thread: the headers are read as they come; the final response is handed
// over once its block has ended.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t.dropping)
        return n;
    bool ended = readHeaderLine(t, std::string_view(data, n));
    std::lock_guard lock(Driver::get()->mu);
    t.lastActivity = std::chrono::steady_clock::now();
    if (ended && !t.final) {
        t.final = t.current;
        t.changed.notify_all();
    }
    return n;
}

// The driver's thread: the body goes to the inbox; a full inbox pauses the transfer,
// and libcurl hands the same bytes again once it goes on.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t.dropping)
        return n;
    Driver* driver = Driver::get();
    std::unique_lock lock(driver->mu);
    t.lastActivity = std::chrono::steady_clock::now();
    if (!t.final) {
        t.final = t.current;
        t.changed.notify_all();
    }
    if (!*t.onData)
        return n;
    if (t.inbox.size() >= t.inboxCap) {
        if (t.final->multiplexed) {
            driver->waitForRoom(t, lock);
        } else if (!(t.options->acceptEncoding && t.options->maxBody > 0)) {
            // One request on its connection: a paused transfer is not read, so the
            // server waits. (libcurl would keep all that one read of a compressed body
            // decodes to while paused: such a body is bounded by maxBody instead.)
            t.heldBack = true;
            return CURL_WRITEFUNC_PAUSE;
        }
    }
    if (pastCap(t, n))
        return 0;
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
    hostLimitApplied = hostLimit.load();
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, hostLimitApplied);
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

void Driver::waitForRoom(Transfer& t, std::unique_lock<std::mutex>& lock) {
    t.flushable = true;
    t.changed.notify_all();
    const auto began = std::chrono::steady_clock::now();
    // What waits for the driver is seen at the next pass: till then this transfer's
    // bytes go to its inbox, which grows by at most what one pass reads.
    while (t.inbox.size() >= t.inboxCap && !stopping && toAdd.empty() && toRemove.empty() && toResume.empty())
        room.wait_for(lock, roomCheck);
    // Nothing was read meanwhile: that time does not count towards any server's silence.
    const auto now = std::chrono::steady_clock::now();
    for (Transfer* other : attached)
        other->lastActivity = std::min(now, other->lastActivity + (now - began));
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
    // libcurl keeps what came while a transfer was paused, and frees it only when no
    // other transfer uses the connection: on a shared one that would leak. Going on
    // once more hands it to the callbacks, which now drop it.
    t.dropping = true;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
    curl_multi_remove_handle(multi, t.easy);
    attached.erase(std::remove(attached.begin(), attached.end(), &t), attached.end());
    // Its requester may be gone as soon as it hears of the end: nothing here names it after.
    touched.erase(std::remove(touched.begin(), touched.end(), &t), touched.end());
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
        // A changed limit holds from this pass on; a new request wakes the driver anyway.
        if (long wanted = hostLimit.load(); wanted != hostLimitApplied) {
            curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, wanted);
            hostLimitApplied = wanted;
        }
        attach(adds);
        // Nothing finishes a transfer before this pass ends, so every one named here is attached.
        for (Transfer* t : resumes)
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
        // One whose handle could not be added has been told so already.
        for (Transfer* t : removes)
            if (std::find(attached.begin(), attached.end(), t) != attached.end())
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

void setDriverHostLimit(long count) {
    hostLimit = std::clamp(count, 1L, maxHostConnections);
}

CURLcode runDriven(Transfer& t) {
    CURL* easy = t.easy;
    t.inboxCap = std::max(minInbox, 4 * t.options->bufferSize);
    // Requests that start together wait for the first connection to a server: when it
    // speaks HTTP/2 they all run on it instead of each opening its own.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onConnected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);

    Driver* driver = Driver::get();
    if (!driver->start(t))
        return CURLE_FAILED_INIT;
    // Woken for each chunk and at the end, and ten times a second besides, so that a
    // cancel or silence is seen even while the server sends nothing.
    const long idleSeconds = t.options->idleSeconds;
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
            if (!taken.empty())
                driver->room.notify_all();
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
        if (go && !finished && !consumed && idleSeconds > 0 &&
            std::chrono::steady_clock::now() - last >= std::chrono::seconds(idleSeconds)) {
            t.idle = true;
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
    return t.code;
}

} // namespace brantock::http::detail
