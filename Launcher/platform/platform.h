#pragma once

// Operating-system services, with one implementation for POSIX and one for Win32.
// Paths are UTF-8 text everywhere in the launcher; only this unit turns them into
// the platform's own form (wide strings on Windows, never the ANSI code page).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brantock::platform {

std::filesystem::path toPath(std::string_view utf8);
std::string fromPath(const std::filesystem::path& path);

// The running executable's path as the system reports it, links not resolved.
std::optional<std::string> executablePath(std::string* error = nullptr);

// The command-line arguments of this process, without the program name.
std::vector<std::string> commandLineArguments();

std::optional<std::string> homeDirectory();

// Names of the executables of all running processes. A program run under Wine
// appears under its Windows executable's name.
std::optional<std::vector<std::string>> processNames(std::string* error = nullptr);

// A started child process. Waiting is optional; a child that is never waited for
// is left to the system.
class Process {
public:
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    ~Process();
    // Blocks until the process ends; returns its exit status (-1 when unknown).
    int wait();
    struct Handle;

private:
    friend std::optional<Process> startProcess(const std::string&, const std::vector<std::string>&, const std::string&,
                                               std::string*);
    explicit Process(std::unique_ptr<Handle> h);
    std::unique_ptr<Handle> handle;
};

// Starts `program` with `args` (argument 0 is the program itself, added here) in the
// folder `workDir`, without a shell and without waiting.
std::optional<Process> startProcess(const std::string& program, const std::vector<std::string>& args,
                                    const std::string& workDir, std::string* error = nullptr);

// Renames `from` to `to` in one step, replacing a file already at `to`. When it
// fails, both files are as they were.
bool replaceFile(const std::string& from, const std::string& to, std::string* error = nullptr);

// A file opened for one operation. Writes are handed to the system unbuffered.
class File {
public:
    enum class Mode {
        Read,     // existing file, read only
        Append,   // write only, appending, created when missing
        Truncate, // write only, created or truncated
        ReadWriteTruncate,
    };
    static std::optional<File> open(const std::string& path, Mode mode, unsigned permissions = 0644,
                                    std::string* error = nullptr);
    File(File&&) noexcept;
    File& operator=(File&&) noexcept;
    ~File();

    // Bytes read, 0 at the end of the file, nullopt on an error.
    std::optional<size_t> read(void* buffer, size_t size, std::string* error = nullptr);
    // Reads up to `size` bytes from `offset`, repeating short reads; fewer only at the end.
    // Where a following read() starts is unspecified (Windows moves the position, POSIX not).
    std::optional<size_t> readAt(uint64_t offset, void* buffer, size_t size, std::string* error = nullptr);
    // Writes everything or reports why not.
    bool writeAll(const void* data, size_t size, std::string* error = nullptr);
    bool sync(std::string* error = nullptr);
    bool close(std::string* error = nullptr);
    // The file's length in bytes.
    std::optional<uint64_t> size(std::string* error = nullptr);
    // Makes the file `size` bytes long with its disk room taken now, so that a full disk
    // is reported here and never later, in a write through a mapping.
    bool reserve(uint64_t size, std::string* error = nullptr);

private:
    friend class MappedFile;
    File() = default;
    intptr_t fd = -1;
};

// All bytes of an open file in memory, paged in from the file as they are touched: read
// only (a file opened with Read), or with every write landing in the file (one opened
// with ReadWriteTruncate and reserved to its length). The file may be closed once mapped.
class MappedFile {
public:
    static std::optional<MappedFile> map(File& file, std::string* error = nullptr);
    MappedFile(MappedFile&&) noexcept;
    MappedFile& operator=(MappedFile&&) noexcept;
    ~MappedFile();

    const unsigned char* data() const { return bytes; }
    unsigned char* writableData() { return writable ? bytes : nullptr; }
    uint64_t size() const { return length; }
    // Hands the memory of the whole pages inside [offset, offset + count) back to the
    // system; touching them again reads them from the file (written bytes included).
    void release(uint64_t offset, uint64_t count);
    // Hands written bytes to the file; the file's own sync puts them on the disk.
    bool flush(std::string* error = nullptr);

private:
    MappedFile() = default;
    void unmap();
    unsigned char* bytes = nullptr;
    uint64_t length = 0;
    bool writable = false;
    intptr_t mapping = 0; // Windows: the file mapping object
};

// Writes `data` to `path` + ".tmp", hands it to the disk and renames it over `path`
// in one step, so that a crash or a full disk leaves the previous file intact. The
// temporary file is deleted on failure.
bool writeFileAtomically(const std::string& path, std::string_view data, unsigned permissions = 0644,
                         std::string* error = nullptr);

// An exclusive operating-system lock on a file, held while the object lives. The
// system releases it when the process ends in any way (a crash, a kill), so it never
// goes stale as a file holding a process number would.
class FileLock {
public:
    enum class Outcome { Acquired, HeldElsewhere, Unavailable };
    // Creates the file when missing. HeldElsewhere when another process holds the lock;
    // Unavailable when the file cannot be made or locked at all (a read-only folder).
    static std::optional<FileLock> acquire(const std::string& path, Outcome& outcome, std::string* error = nullptr);
    FileLock(FileLock&&) noexcept;
    FileLock& operator=(FileLock&&) noexcept;
    ~FileLock();

private:
    FileLock() = default;
    intptr_t fd = -1;
};

// Where a launcher in a game folder can be reached by a later one started in the same
// folder, so that the later one can ask it to come forward instead of running twice: a
// Unix socket in a folder only the user can enter, or a named pipe with the default
// per-user security. Only the fixed knock counts; anything else read there is ignored.

// Answers knocks at a folder's endpoint on a thread of its own.
class KnockListener {
public:
    // Listens at `folder`'s endpoint. `onKnock` runs on the listener's thread once per
    // knock, before the knocker gets its answer; it must return within a fraction of a
    // second and must not close this listener. On Windows the knocker may then take the
    // foreground back from this process, for a message of its own.
    static std::optional<KnockListener> listen(const std::string& folder, std::function<void()> onKnock,
                                               std::string* error = nullptr);
    KnockListener(KnockListener&&) noexcept;
    KnockListener& operator=(KnockListener&&) noexcept;
    ~KnockListener();
    // Stops answering and frees the endpoint; returns once the thread has ended, within
    // a fraction of a second. Callable from any thread, more than once.
    void close();
    struct State;

private:
    explicit KnockListener(std::unique_ptr<State> s);
    std::unique_ptr<State> state;
};

// Knocks at `folder`'s endpoint: true when a listener answered within `timeout`. Fails
// at once when nobody listens. On Windows the listening process may then take the
// foreground, which only the process the player just started may give away.
bool knock(const std::string& folder, std::chrono::milliseconds timeout);

// The endpoint of `folder` (a socket's path, a pipe's name), the same for every spelling
// of the folder; nullopt where there is no private place for it.
std::optional<std::string> knockEndpoint(const std::string& folder, std::string* error = nullptr);

// The whole content of a small file.
std::optional<std::string> readWholeFile(const std::string& path, size_t maxBytes, std::string* error = nullptr);

// Hands memory the program has freed back to the system where the allocator keeps it
// (after a large register was read).
void releaseFreeMemory();

// Keeps the system from going to sleep while the calling thread asks for it (a
// download runs); a no-op where the system has no such request for a program.
void keepSystemAwake(bool awake);

// A text description of the calling thread's stack, one frame per line.
std::string stackTrace();

// Ends the process at once: no destructors, no waiting for other threads.
[[noreturn]] void exitNow(int status);

// The text of the last system error (errno or GetLastError), for "%v".
std::string lastErrorText();

// The calendar time of `t` in the local time zone and in UTC.
std::tm localTime(std::time_t t);
std::tm utcTime(std::time_t t);

// Writes `text` to the standard output; nothing happens when the program has none (a
// Windows window program without a console).
void writeStandardOutput(std::string_view text);

// Opens a socket as socket() does, but one that processes started later never inherit;
// -1 when it fails. Null where the system's own sockets are never inherited by the
// launcher's children (Windows starts them without handle inheritance), so that the
// caller keeps its library's default.
using SocketOpener = intptr_t (*)(int family, int type, int protocol);
SocketOpener uninheritedSocketOpener();

// Whether TLS trusts the system's own certificate store, which no file holds (Windows).
bool certificatesInSystemStore();

// Calls `onClose` once, on a thread of its own, when the system asks the process to
// close: SIGTERM (a logout, a service manager's stop) and a terminal's Ctrl+C; on
// Windows the end of the session (logoff, shutdown) and a console's control events. The
// process is not ended here, but on Windows it may be ended once `onClose` returns.
void onCloseSignal(std::function<void()> onClose);

// Fatal failures. What runs in a handler allocates nothing, takes no lock and makes only
// calls that are safe in a signal handler; what it needs is prepared at installation.

// A failure that ends the process: a signal by its name ("SIGSEGV", "SIGABRT"), or, on
// Windows, an exception nobody handled (signal null, its code in `exceptionCode`).
struct FatalFailure {
    const char* signal = nullptr;
    uint32_t exceptionCode = 0;
};
using FatalHandler = void (*)(const FatalFailure& failure);

// Calls `handler` on the failing thread for a fatal signal (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT; on a stack of its own, so that a stack overflow is caught too) or,
// on Windows, for an unhandled exception and SIGABRT. When it returns, the process ends
// as the failure would have ended it: by the signal itself, or on Windows with the
// exception's code or, for SIGABRT, with status 3 as the C runtime's abort does.
void installFatalHandlers(FatalHandler handler);
// Puts back the handlers that were in place before installFatalHandlers.
void removeFatalHandlers();

// The system's number for the calling thread (never 0).
uint64_t currentThreadId();
// Sleeps a tenth of a second.
void pauseBriefly();

// The report file written from a fatal handler. `path` is set once at installation;
// opening replaces the file, removes a link in its place instead of writing through it
// and refuses anything that is no regular file (a fifo cannot hang a dying process).
using ReportFile = intptr_t;
inline constexpr ReportFile noReportFile = -1;
void setReportPath(const std::string& path);
ReportFile openReportFile();
void writeReportFile(ReportFile file, const char* text, size_t size);
// The calling thread's stack, one frame a line, as stackTrace() gives it.
void writeReportStack(ReportFile file);
void closeReportFile(ReportFile file);

} // namespace brantock::platform
