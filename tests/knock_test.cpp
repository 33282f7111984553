// Knocks between launchers of one game folder: a live listener answers at once, nobody
// and a peer that says nothing cost the knocker little, only the exact knock is
// answered, and closing stops the listener promptly.

#include "platform/knock_protocol.h"
#include "platform/platform.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace brantock;
using namespace std::chrono_literals;
using testsupport::TempAppDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How long a call took, in milliseconds.
template <class F> long long timed(F&& f) {
    auto start = Clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// A raw connection to a folder's endpoint, as any program of the user's could open.
class RawPeer {
public:
    explicit RawPeer(const std::string& endpoint) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = addressOf(endpoint);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawPeer() { ::close(fd); }
    // Sends what fits without waiting; a listener that hung up is no error here.
    void send(std::string_view bytes) { (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }
    void hangUp() { ::shutdown(fd, SHUT_WR); }
    // Everything the other side sends until it hangs up or `limit` passes.
    std::string reply(std::chrono::milliseconds limit) {
        std::string got;
        auto deadline = Clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
                return got;
            char buf[256];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return got;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    bool connected = false;

private:
    int fd = -1;
};

// A socket at a folder's endpoint that is no launcher: it takes connections and answers
// each with `reply` (nothing at all when empty), then holds them open until it goes.
class FakeListener {
public:
    FakeListener(const std::string& endpoint, std::string reply) : path(endpoint), reply(std::move(reply)) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::unlink(path.c_str());
        sockaddr_un addr = addressOf(path);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(fd, 4), 0);
        thread = std::thread([this] {
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0)
                    continue;
                int peer = ::accept(fd, nullptr, nullptr);
                if (peer < 0)
                    continue;
                if (!this->reply.empty())
                    (void)!::send(peer, this->reply.data(), this->reply.size(), MSG_NOSIGNAL);
                held.push_back(peer);
            }
        });
    }
    ~FakeListener() {
        stop = true;
        thread.join();
        for (int peer : held)
            ::close(peer);
        ::close(fd);
        ::unlink(path.c_str());
    }

private:
    std::string path, reply;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::vector<int> held; // the thread's until it is joined
    std::thread thread;
};

// A listener for `folder` that counts the knocks it answered.
struct CountingListener {
    explicit CountingListener(const std::string& folder) {
        std::string error;
        listener = platform::KnockListener::listen(
            folder, [this] { ++knocks; }, &error);
        EXPECT_TRUE(listener) << error;
    }
    std::atomic<int> knocks{0};
    std::optional<platform::KnockListener> listener;
};

std::string endpointOf(const TempAppDir& game) {
    std::string error;
    std::optional<std::string> endpoint = platform::knockEndpoint(game.path(), &error);
    EXPECT_TRUE(endpoint) << error;
    return endpoint.value_or("");
}

} // namespace

// Every knock at a live listener is answered, at once, and runs its callback once; a
// listener for another folder hears none of them.
TEST(Knock, ALiveListenerAnswersEveryKnock) {
    TempAppDir game;
    TempAppDir other;
    CountingListener listener(game.path());
    CountingListener elsewhere(other.path());
    for (int i = 1; i <= 3; ++i) {
        bool answered = false;
        EXPECT_LT(timed([&] { answered = platform::knock(game.path(), 1s); }), 500);
        EXPECT_TRUE(answered) << "knock " << i;
        EXPECT_EQ(listener.knocks, i);
    }
    EXPECT_EQ(elsewhere.knocks, 0);
}

// Without a live listener a knock fails at once: no endpoint at all, one a listener
// closed, and one a crashed launcher left behind. The next launcher listens there anyway.
TEST(Knock, WithoutAListenerAKnockFailsAtOnce) {
    const struct Case {
        const char* what;
        void (*prepare)(const TempAppDir& game);
    } cases[] = {
        {"nothing ever listened", [](const TempAppDir&) {}},
        {"a listener closed",
         [](const TempAppDir& game) {
             auto listener = platform::KnockListener::listen(game.path(), [] {});
             ASSERT_TRUE(listener);
             listener->close();
         }},
        {"a crashed launcher's socket",
         [](const TempAppDir& game) {
             std::string endpoint = endpointOf(game);
             int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr = addressOf(endpoint);
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             ASSERT_EQ(::listen(fd, 1), 0);
             ::close(fd); // the file stays, nobody listens
             ASSERT_TRUE(fs::is_socket(endpoint));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempAppDir game;
        c.prepare(game);
        bool answered = true;
        EXPECT_LT(timed([&] { answered = platform::knock(game.path(), 1s); }), 200);
        EXPECT_FALSE(answered);

        CountingListener next(game.path());
        EXPECT_TRUE(platform::knock(game.path(), 1s));
        EXPECT_EQ(next.knocks, 1);
    }
}

// A peer at the endpoint that is no launcher never counts as one: silent, answering
// something else, or only the start of the answer. The knock gives up at its timeout.
TEST(Knock, APeerThatDoesNotAnswerTheKnockTimesOut) {
    const std::string answer(platform::knockAnswer);
    const struct Case {
        const char* what;
        std::string reply;
    } cases[] = {
        {"silent", ""},
        {"another answer", "HTTP/1.1 200 OK\r\n\r\n"},
        {"half the answer", answer.substr(0, answer.size() / 2)},
        {"the answer in capitals",
         [&] {
             std::string s = answer;
             for (char& ch : s)
                 ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return s;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempAppDir game;
        FakeListener peer(endpointOf(game), c.reply);
        bool answered = true;
        auto took = timed([&] { answered = platform::knock(game.path(), 300ms); });
        EXPECT_FALSE(answered);
        EXPECT_LT(took, 700);
    }
}

// Only the exact knock is answered: anything else read from the endpoint is ignored,
// and the listener answers the next knock as before. A knock that arrives a byte at a
// time is still the knock.
TEST(Knock, OnlyTheExactKnockIsAnsweredAndTheListenerGoesOn) {
    const std::string knock(platform::knockMessage);
    const struct Case {
        const char* what;
        std::vector<std::string> pieces;
        bool hangUp;
        bool answered;
    } cases[] = {
        {"nothing, hung up", {}, true, false},
        {"nothing, held open", {}, false, false},
        {"other words", {"GET / HTTP/1.1\r\n\r\n"}, true, false},
        {"the knock without its end, held open", {knock.substr(0, knock.size() - 1)}, false, false},
        {"the knock without its end, hung up", {knock.substr(0, knock.size() - 1)}, true, false},
        {"the knock and more", {knock + "and more"}, false, false},
        {"a long stream", {std::string(1 << 16, 'x')}, false, false},
        {"binary zeros of the knock's length", {std::string(knock.size(), '\0')}, false, false},
        {"the knock", {knock}, false, true},
        {"the knock a byte at a time",
         [&] {
             std::vector<std::string> bytes;
             for (char ch : knock)
                 bytes.emplace_back(1, ch);
             return bytes;
         }(),
         false, true},
    };
    TempAppDir game;
    CountingListener listener(game.path());
    const std::string endpoint = endpointOf(game);
    int expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            RawPeer peer(endpoint);
            ASSERT_TRUE(peer.connected);
            for (const std::string& piece : c.pieces) {
                peer.send(piece);
                std::this_thread::sleep_for(2ms);
            }
            if (c.hangUp)
                peer.hangUp();
            // The listener hangs up on what is no knock within its patience.
            std::string reply = peer.reply(platform::knockPatience + 1s);
            EXPECT_EQ(reply, c.answered ? std::string(platform::knockAnswer) : "");
        }
        expected += c.answered;
        EXPECT_EQ(listener.knocks, expected);
        EXPECT_TRUE(platform::knock(game.path(), 1s)) << "the listener must go on";
        EXPECT_EQ(listener.knocks, ++expected);
    }
}

// Closing (or destroying) a listener ends its thread within a fraction of a second,
// even while a peer holds it in the middle of a knock, and frees the endpoint; close
// may come from two threads at once, and again.
TEST(Knock, ClosingStopsTheListenerPromptly) {
    const struct Case {
        const char* what;
        bool peerMidKnock;
        bool byDestructor;
        bool twoThreads;
    } cases[] = {
        {"idle, closed", false, false, false},
        {"idle, destroyed", false, true, false},
        {"a peer in the middle of a knock, closed", true, false, false},
        {"a peer in the middle of a knock, destroyed", true, true, false},
        {"closed from two threads at once", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempAppDir game;
        const std::string endpoint = endpointOf(game);
        auto listener = std::make_unique<CountingListener>(game.path());
        ASSERT_TRUE(platform::knock(game.path(), 1s));
        std::optional<RawPeer> peer;
        if (c.peerMidKnock) {
            peer.emplace(endpoint);
            peer->send(std::string(platform::knockMessage).substr(0, 4));
            std::this_thread::sleep_for(50ms); // the listener is reading it now
        }
        auto took = timed([&] {
            if (c.byDestructor) {
                listener.reset();
            } else if (c.twoThreads) {
                std::thread other([&] { listener->listener->close(); });
                listener->listener->close();
                other.join();
                listener->listener->close();
            } else {
                listener->listener->close();
            }
        });
        EXPECT_LT(took, 250);
        EXPECT_FALSE(fs::exists(fs::symlink_status(endpoint))) << "the endpoint must be freed";
        bool answered = true;
        EXPECT_LT(timed([&] { answered = platform::knock(game.path(), 1s); }), 200);
        EXPECT_FALSE(answered);
        if (listener) {
            EXPECT_EQ(listener->knocks, 1);
        }
    }
}

// One endpoint per folder, whatever the spelling of the folder's path, in a folder only
// the user can enter: the session's runtime folder when it is private and leaves room
// for a socket's name, else one of the user's own under /tmp.
TEST(Knock, TheEndpointIsTheFoldersOwnInAPrivateFolder) {
    TempAppDir game;
    TempAppDir other;
    TempAppDir runtimes;
    fs::create_directories(game.join("logs"));
    fs::create_symlink(game.path(), other.join("link"));
    const std::string endpoint = endpointOf(game);
    EXPECT_EQ(platform::knockEndpoint(game.path() + "/."), endpoint);
    EXPECT_EQ(platform::knockEndpoint(game.path() + "/logs/.."), endpoint);
    EXPECT_EQ(platform::knockEndpoint(other.join("link")), endpoint);
    EXPECT_NE(platform::knockEndpoint(other.path()), endpoint);

    const std::string ownTmp = "/tmp/brantock-launcher-" + std::to_string(::geteuid());
    fs::create_directories(runtimes.join("private"));
    fs::permissions(runtimes.join("private"), fs::perms::owner_all);
    fs::create_directories(runtimes.join("open"));
    fs::permissions(runtimes.join("open"), fs::perms(0755));
    fs::create_directory_symlink(runtimes.join("private"), runtimes.join("link"));
    std::string deep = runtimes.join("private/" + std::string(100, 'd'));
    fs::create_directories(deep);
    fs::permissions(deep, fs::perms::owner_all);
    const struct Case {
        const char* what;
        std::optional<std::string> runtime;
        std::string folder;
    } cases[] = {
        {"no runtime folder", std::nullopt, ownTmp},
        {"a private runtime folder", runtimes.join("private"), runtimes.join("private")},
        {"a runtime folder others may enter", runtimes.join("open"), ownTmp},
        {"a link as the runtime folder", runtimes.join("link"), ownTmp},
        {"a relative runtime folder", "relative", ownTmp},
        {"a runtime folder too deep for a socket's name", deep, ownTmp},
    };
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.runtime)
            ::setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        std::optional<std::string> at = platform::knockEndpoint(game.path());
        ASSERT_TRUE(at);
        EXPECT_EQ(fs::path(*at).parent_path(), c.folder);
        EXPECT_LT(at->size(), sizeof(sockaddr_un::sun_path));
        struct stat st {};
        ASSERT_EQ(::lstat(c.folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 077, 0u);
        // And a listener there is reached.
        CountingListener listener(game.path());
        EXPECT_TRUE(platform::knock(game.path(), 1s));
        EXPECT_EQ(listener.knocks, 1);
    }
    if (before)
        ::setenv("XDG_RUNTIME_DIR", before->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}
