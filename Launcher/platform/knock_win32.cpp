// Knocks between launchers of one game folder, over a named pipe. The pipe keeps the
// system's default security (full access for the user who made it, reading only for
// others), takes local clients only, and exists as one instance made with the
// first-instance flag: while this launcher holds it, nobody can make another instance
// to answer in its place.

#include "platform/knock_protocol.h"
#include "platform/platform.h"
#include "platform/win32_text.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

namespace brantock::platform {

namespace {

using Clock = std::chrono::steady_clock;

void setError(std::string* error, const std::string& text) {
    if (error)
        *error = text;
}

// The folder as the file system names it (links resolved), in capitals: Windows paths
// differ in case and in links, yet name one folder.
std::wstring canonicalFolder(const std::string& folder) {
    std::wstring path = toWide(folder);
    HANDLE h = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        std::wstring final(32768, L'\0');
        DWORD n = ::GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
        if (n > 0 && n < final.size())
            path.assign(final.data(), n);
        ::CloseHandle(h);
    }
    if (!path.empty())
        ::CharUpperBuffW(path.data(), static_cast<DWORD>(path.size()));
    return path;
}

DWORD millisecondsUntil(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max())
        return INFINITE;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
}

enum class Io { Done, Failed, Stopped, TimedOut };

// Waits for an overlapped operation that `started` (its call's result) began, until it
// completes, `stop` is set or `deadline` passes; an operation that did not complete is
// cancelled and waited for, so that `ov` and the buffer may go.
Io finish(HANDLE h, OVERLAPPED& ov, BOOL started, HANDLE stop, Clock::time_point deadline, DWORD& bytes) {
    bytes = 0;
    if (started)
        return ::GetOverlappedResult(h, &ov, &bytes, FALSE) ? Io::Done : Io::Failed;
    DWORD err = ::GetLastError();
    if (err == ERROR_PIPE_CONNECTED)
        return Io::Done;
    if (err != ERROR_IO_PENDING)
        return Io::Failed;
    HANDLE waits[2] = {ov.hEvent, stop};
    DWORD r = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, millisecondsUntil(deadline));
    if (r == WAIT_OBJECT_0)
        return ::GetOverlappedResult(h, &ov, &bytes, FALSE) ? Io::Done : Io::Failed;
    ::CancelIoEx(h, &ov);
    ::GetOverlappedResult(h, &ov, &bytes, TRUE);
    return r == WAIT_OBJECT_0 + 1 ? Io::Stopped : Io::TimedOut;
}

// Reads until `want` bytes are in, the peer hangs up, `stop` is set or `deadline`
// passes; at most `want` + 63 bytes. nullopt when stopped.
std::optional<std::string> readUpTo(HANDLE h, HANDLE event, size_t want, HANDLE stop, Clock::time_point deadline) {
    std::string got;
    char buf[64];
    while (got.size() < want) {
        OVERLAPPED ov{};
        ov.hEvent = event;
        ::ResetEvent(event);
        DWORD bytes = 0;
        Io r = finish(h, ov, ::ReadFile(h, buf, sizeof buf, nullptr, &ov), stop, deadline, bytes);
        if (r == Io::Stopped)
            return std::nullopt;
        if (r != Io::Done || bytes == 0)
            break;
        got.append(buf, bytes);
    }
    return got;
}

bool writeAll(HANDLE h, HANDLE event, std::string_view data, HANDLE stop, Clock::time_point deadline) {
    while (!data.empty()) {
        OVERLAPPED ov{};
        ov.hEvent = event;
        ::ResetEvent(event);
        DWORD bytes = 0;
        BOOL started = ::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), nullptr, &ov);
        if (finish(h, ov, started, stop, deadline, bytes) != Io::Done || bytes == 0)
            return false;
        data.remove_prefix(bytes);
    }
    return true;
}

} // namespace

std::optional<std::string> knockEndpoint(const std::string& folder, std::string*) {
    return "\\\\.\\pipe\\" + knockEndpointName(toUtf8(canonicalFolder(folder)));
}

struct KnockListener::State {
    std::function<void()> onKnock;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE stop = nullptr; // set once by close(): the thread ends
    HANDLE io = nullptr;   // the event of the pipe's operations
    std::thread thread;
    std::mutex closeMu;
    bool closed = false;

    ~State() {
        if (pipe != INVALID_HANDLE_VALUE)
            ::CloseHandle(pipe);
        for (HANDLE h : {stop, io})
            if (h)
                ::CloseHandle(h);
    }

    void run() {
        for (;;) {
            OVERLAPPED ov{};
            ov.hEvent = io;
            ::ResetEvent(io);
            DWORD bytes = 0;
            Io r = finish(pipe, ov, ::ConnectNamedPipe(pipe, &ov), stop, Clock::time_point::max(), bytes);
            if (r == Io::Stopped)
                return;
            bool stopped = r == Io::Done ? !answer() : ::WaitForSingleObject(stop, 10) == WAIT_OBJECT_0;
            // A knocker that hung up before it was seen (ERROR_NO_DATA) is let go the same way.
            ::DisconnectNamedPipe(pipe);
            if (stopped)
                return;
        }
    }

    // One knocker: the exact knock gets the answer, anything else nothing. False when
    // close() asked the thread to end meanwhile.
    bool answer() {
        auto deadline = Clock::now() + knockPatience;
        std::optional<std::string> got = readUpTo(pipe, io, knockMessage.size(), stop, deadline);
        if (!got)
            return false;
        if (*got != knockMessage)
            return true;
        onKnock();
        // Having come forward, this process hands the foreground on to the knocker, whose
        // message is to appear in front of it.
        ULONG knocker = 0;
        if (::GetNamedPipeClientProcessId(pipe, &knocker))
            ::AllowSetForegroundWindow(knocker);
        deadline = Clock::now() + knockPatience;
        if (!writeAll(pipe, io, knockAnswer, stop, deadline))
            return ::WaitForSingleObject(stop, 0) != WAIT_OBJECT_0;
        // Disconnecting throws away what the knocker has not read yet: wait until it has
        // hung up (its read ends the knock), or for the rest of the patience.
        return readUpTo(pipe, io, 1, stop, deadline).has_value();
    }
};

std::optional<KnockListener> KnockListener::listen(const std::string& folder, std::function<void()> onKnock,
                                                   std::string* error) {
    std::string name = *knockEndpoint(folder);
    auto state = std::make_unique<State>();
    state->onKnock = std::move(onKnock);
    state->pipe = ::CreateNamedPipeW(
        toWide(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 256, 256, 0, nullptr);
    if (state->pipe == INVALID_HANDLE_VALUE) {
        setError(error, "listen " + name + ": " + lastErrorText());
        return std::nullopt;
    }
    state->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state->io = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!state->stop || !state->io) {
        setError(error, "listen " + name + ": " + lastErrorText());
        return std::nullopt;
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
    ::SetEvent(state->stop);
    if (state->thread.joinable())
        state->thread.join();
    // The last handle of the pipe's only instance: the name is free again.
    ::CloseHandle(state->pipe);
    state->pipe = INVALID_HANDLE_VALUE;
}

bool knock(const std::string& folder, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const std::wstring name = toWide(*knockEndpoint(folder));
    HANDLE h = INVALID_HANDLE_VALUE;
    for (;;) {
        // The listener may learn who knocks, but cannot act as this process.
        h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            break;
        // The one instance is busy with another knocker: wait for it, within the timeout.
        DWORD left = millisecondsUntil(deadline);
        if (::GetLastError() != ERROR_PIPE_BUSY || left == 0)
            return false;
        ::WaitNamedPipeW(name.c_str(), left);
        if (Clock::now() >= deadline)
            return false;
    }
    // The player started this launcher, so it may hand the foreground on: the running
    // one then comes in front rather than only flashing on the taskbar.
    ULONG owner = 0;
    if (::GetNamedPipeServerProcessId(h, &owner))
        ::AllowSetForegroundWindow(owner);
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool answered = false;
    if (event && writeAll(h, event, knockMessage, nullptr, deadline)) {
        std::optional<std::string> got = readUpTo(h, event, knockAnswer.size(), nullptr, deadline);
        answered = got && *got == knockAnswer;
    }
    if (event)
        ::CloseHandle(event);
    ::CloseHandle(h);
    return answered;
}

} // namespace brantock::platform
