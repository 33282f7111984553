// Knocks between launchers of one game folder, over a Unix socket in a folder that only
// the user can enter: nobody else can reach the listener, nor put a socket of their own
// in its place.

#include "platform/knock_protocol.h"
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace brantock::platform {

namespace {

using Clock = std::chrono::steady_clock;

void setError(std::string* error, const std::string& text) {
    if (error)
        *error = text;
}

// A folder of the user's that nobody else may enter or write: not a link, owned by the
// user, no access for group or others.
bool isPrivateFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

// The user's runtime folder when the session has a usable one.
std::optional<std::string> runtimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && isPrivateFolder(runtime))
        return std::string(runtime);
    return std::nullopt;
}

// A folder of the user's own under /tmp, made here. /tmp's sticky bit keeps others from
// replacing it once it is ours; one that someone else made first is refused, not used.
std::optional<std::string> ownTmpFolder() {
    std::string own = "/tmp/brantock-launcher-" + std::to_string(::geteuid());
    if ((::mkdir(own.c_str(), 0700) == 0 || errno == EEXIST) && isPrivateFolder(own))
        return own;
    return std::nullopt;
}

int millisecondsUntil(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max())
        return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits until `fd` has `events` or `stop` is readable, until `deadline`. Returns the
// events of `fd` (0 on a timeout), or -1 when `stop` is readable.
int waitFor(int fd, short events, int stop, Clock::time_point deadline) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
        int n = ::poll(fds, stop >= 0 ? 2 : 1, millisecondsUntil(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 0;
        if (stop >= 0 && fds[1].revents)
            return -1;
        return fds[0].revents;
    }
}

// Reads from `fd` until `want` bytes are in, the peer hangs up, `stop` is readable or
// `deadline` passes; at most `want` + 63 bytes. nullopt when stopped.
std::optional<std::string> readUpTo(int fd, size_t want, int stop, Clock::time_point deadline) {
    std::string got;
    char buf[64];
    while (got.size() < want) {
        int ready = waitFor(fd, POLLIN, stop, deadline);
        if (ready < 0)
            return std::nullopt;
        if (ready == 0)
            break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

bool sendAll(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && waitFor(fd, POLLOUT, -1, deadline) > 0)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

} // namespace

std::optional<std::string> knockEndpoint(const std::string& folder, std::string* error) {
    // Both launchers must find the same name however the folder was reached.
    std::string canonical = folder;
    if (char* real = ::realpath(folder.c_str(), nullptr)) {
        canonical = real;
        std::free(real);
    }
    const std::string name = knockEndpointName(canonical);
    // A runtime folder with a path too long for a socket leaves the one under /tmp.
    for (auto place : {runtimeFolder, ownTmpFolder}) {
        std::optional<std::string> folderPath = place();
        if (folderPath && folderPath->size() + 1 + name.size() < sizeof(sockaddr_un::sun_path))
            return *folderPath + "/" + name;
    }
    setError(error, "no private folder for the socket (XDG_RUNTIME_DIR or /tmp/brantock-launcher-" +
                        std::to_string(::geteuid()) + ")");
    return std::nullopt;
}

struct KnockListener::State {
    std::function<void()> onKnock;
    int socket = -1;
    int wake[2] = {-1, -1}; // written once by close(): the thread ends
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    std::thread thread;
    std::mutex closeMu;
    bool closed = false;

    ~State() {
        for (int fd : {socket, wake[0], wake[1]})
            if (fd >= 0)
                ::close(fd);
    }

    void run() {
        for (;;) {
            int ready = waitFor(socket, POLLIN, wake[0], Clock::time_point::max());
            if (ready < 0)
                return;
            if (ready & (POLLERR | POLLNVAL))
                return;
            int peer = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (peer < 0 && (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED))
                continue;
            if (peer < 0) {
                // Out of descriptors, say: try again a little later rather than spin.
                if (waitFor(wake[0], POLLIN, -1, Clock::now() + std::chrono::milliseconds(100)) != 0)
                    return;
                continue;
            }
            bool stopped = !answer(peer);
            ::close(peer);
            if (stopped)
                return;
        }
    }

    // One knocker: the exact knock gets the answer, anything else nothing. False when
    // close() asked the thread to end meanwhile.
    bool answer(int peer) {
        auto deadline = Clock::now() + knockPatience;
        std::optional<std::string> got = readUpTo(peer, knockMessage.size(), wake[0], deadline);
        if (!got)
            return false;
        if (*got != knockMessage)
            return true;
        onKnock();
        sendAll(peer, knockAnswer, Clock::now() + knockPatience);
        return true;
    }
};

std::optional<KnockListener> KnockListener::listen(const std::string& folder, std::function<void()> onKnock,
                                                   std::string* error) {
    auto path = knockEndpoint(folder, error);
    if (!path)
        return std::nullopt;
    auto state = std::make_unique<State>();
    state->onKnock = std::move(onKnock);
    state->path = *path;
    auto fail = [&](const std::string& what) {
        setError(error, what + " " + *path + ": " + std::strerror(errno));
        return std::nullopt;
    };
    state->socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (state->socket < 0 || ::pipe2(state->wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail("socket");
    // A socket left by a launcher that ended without closing (a crash, a kill) is in the
    // way; whoever holds the folder's lock owns the name, so it goes.
    struct stat st {};
    if (::lstat(path->c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        ::unlink(path->c_str());
    sockaddr_un addr = addressOf(*path);
    if (::bind(state->socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail("bind");
    if (::lstat(path->c_str(), &st) != 0)
        return fail("stat");
    state->device = st.st_dev;
    state->inode = st.st_ino;
    if (::listen(state->socket, 8) != 0) {
        int err = errno;
        ::unlink(path->c_str());
        errno = err;
        return fail("listen");
    }
    state->thread = std::thread([s = state.get()] { s->run(); });
    return KnockListener(std::move(state));
}

KnockListener::KnockListener(std::unique_ptr<State> s) : state(std::move(s)) {}
KnockListener::KnockListener(KnockListener&&) noexcept = default;
KnockListener& KnockListener::operator=(KnockListener&& other) noexcept {
    if (this != &other) {
        close();
        state = std::move(other.state);
    }
    return *this;
}
KnockListener::~KnockListener() {
    close();
}

void KnockListener::close() {
    if (!state)
        return;
    std::lock_guard lock(state->closeMu);
    if (state->closed)
        return;
    state->closed = true;
    char c = 1;
    (void)!::write(state->wake[1], &c, 1);
    if (state->thread.joinable())
        state->thread.join();
    // Only the socket this listener made: a later launcher's socket under the same name stays.
    struct stat st {};
    if (::lstat(state->path.c_str(), &st) == 0 && st.st_dev == state->device && st.st_ino == state->inode)
        ::unlink(state->path.c_str());
    ::close(state->socket);
    state->socket = -1;
}

bool knock(const std::string& folder, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    auto path = knockEndpoint(folder);
    if (!path)
        return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr = addressOf(*path);
    bool connected = false;
    for (;;) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            connected = true;
            break;
        }
        if (errno == EINTR)
            continue;
        // A full backlog: the listener is busy with other knockers; try again shortly.
        if (errno != EAGAIN || Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool answered = false;
    if (connected && sendAll(fd, knockMessage, deadline)) {
        std::optional<std::string> got = readUpTo(fd, knockAnswer.size(), -1, deadline);
        answered = got && *got == knockAnswer;
    }
    ::close(fd);
    return answered;
}

} // namespace brantock::platform
