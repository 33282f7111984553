/*
 * Implements the platform services with POSIX and Linux calls, reading /proc for what the system
 * knows about processes. Most calls that can fail return an empty optional or false and put the
 * reason into the caller's `error` string if there is one. File and FileLock each own a
 * descriptor, with -1 for none, while MappedFile borrows one from File only long enough to make a
 * mapping that then lives by itself. Signals to close travel through a pipe from the handler to a
 * waiting thread, which runs the callback outside signal context.
 */
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace brantock::platform {

namespace {

// Takes the code as an argument because some calls, such as posix_spawn, return it without setting
// errno, and because errno may have changed by the time the text is built.
std::string errnoText(int err) {
    return std::strerror(err);
}

void setError(std::string* error, const std::string& text) {
    if (error)
        *error = text;
}

std::string basenameOf(std::string_view path) {
    // Windows paths of programs under Wine use "\", native ones "/".
    size_t cut = path.find_last_of("/\\");
    // "C:\Games\Wow.exe" gives "Wow.exe" and a name without separators comes back whole. A path
    // ending in a separator gives an empty string, which processNames leaves out.
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

} // namespace

std::filesystem::path toPath(std::string_view utf8) {
    return std::filesystem::path(utf8);
}
std::string fromPath(const std::filesystem::path& path) {
    return path.string();
}

std::string lastErrorText() {
    // Describes errno as it stands now, so call it before anything else that may change errno.
    return errnoText(errno);
}

std::optional<std::string> executablePath(std::string* error) {
    std::string buf(4096, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) {
            setError(error, errnoText(errno));
            return std::nullopt;
        }
        // readlink adds no terminator and cuts a long path without an error. A completely filled
        // buffer may therefore hold a cut path, so it is doubled (4096, then 8192) and read again.
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::vector<std::string> commandLineArguments() {
    std::vector<std::string> args;
    auto content = readWholeFile("/proc/self/cmdline", 1 << 20);
    if (!content)
        return args;
    size_t start = 0;
    bool first = true;
    // Each argument ends in a zero byte, and an empty one still counts: "launcher\0-a\0\0" gives
    // "-a" and "". The first entry is the program's name and is dropped.
    while (start < content->size()) {
        size_t end = content->find('\0', start);
        if (end == std::string::npos)
            end = content->size();
        if (!first)
            args.emplace_back(content->substr(start, end - start));
        first = false;
        start = end + 1;
    }
    return args;
}

std::optional<std::string> homeDirectory() {
    // An empty HOME counts as unset, and the user's entry in the password database is asked
    // instead.
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::string(pw->pw_dir);
    return std::nullopt;
}

std::optional<std::vector<std::string>> processNames(std::string* error) {
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        setError(error, errnoText(errno));
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(proc)) {
        const char* pid = entry->d_name;
        // Only the entries that begin with a digit are processes; /proc holds other files and
        // folders too.
        if (*pid < '0' || *pid > '9')
            continue;
        std::string dir = std::string("/proc/") + pid;
        // "pid (name) state ...": the kernel's short name (at most 15 bytes) is what a
        // process started from "Wow.exe" or under Wine carries. A process that has ended
        // but is not yet reaped by its parent is no longer running.
        auto stat = readWholeFile(dir + "/stat", 4096);
        // The name may itself contain parentheses, so it runs from the first "(" to the last ")":
        // "12 (a) b) S 1" has the name "a) b" and the state S, two characters after the closing
        // one.
        size_t open = stat ? stat->find('(') : std::string::npos;
        size_t close = stat ? stat->rfind(')') : std::string::npos;
        // A process can end between the listing and this read; its missing or incomplete stat only
        // skips that process and does not fail the whole list.
        if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat->size())
            continue;
        char state = (*stat)[close + 2];
        if (state == 'Z' || state == 'X' || state == 'x')
            continue;
        names.push_back(stat->substr(open + 1, close - open - 1));
        // argv[0] gives the full name when it is longer.
        if (auto cmdline = readWholeFile(dir + "/cmdline", 4096); cmdline && !cmdline->empty()) {
            std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
            std::string base = basenameOf(argv0);
            // The last entry is the short name just added for this same process, so a program
            // whose two names agree is listed once.
            if (!base.empty() && (names.empty() || names.back() != base))
                names.push_back(base);
        }
    }
    ::closedir(proc);
    return names;
}

struct Process::Handle {
    // After a successful wait the system may give this number to another process, so `waited`
    // keeps wait() from using it twice.
    pid_t pid = -1;
    bool waited = false;
};

Process::Process(std::unique_ptr<Handle> h) : handle(std::move(h)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Handle to
// delete it, and the header only declares that type.
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
// Neither waits for the child nor ends it; the child runs on without this object.
Process::~Process() = default;

int Process::wait() {
    if (!handle || handle->waited)
        return -1;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(handle->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // Set even when waitpid failed, so any later call returns -1 at once.
    handle->waited = true;
    if (r < 0)
        return -1;
    // A child ended by a signal has no exit status and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<Process> startProcess(const std::string& program, const std::vector<std::string>& args,
                                    const std::string& workDir, std::string* error) {
    std::vector<std::string> all;
    all.reserve(args.size() + 1);
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, which must be complete by now and stay
    // unchanged until the spawn: a reallocation would leave them dangling.
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The game and a restarted launcher get none of this launcher's descriptors: some
    // are opened by libraries without close-on-exec (libcurl's wake-up pair).
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    if (!workDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    // A program name without a folder is looked up in PATH, as a shell would.
    bool search = program.find('/') == std::string::npos;
    pid_t pid = -1;
    int rc = search ? ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                    : ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error code instead of setting errno, so the message is made from
    // `rc`.
    if (rc != 0) {
        setError(error, "fork/exec " + program + ": " + errnoText(rc));
        return std::nullopt;
    }
    auto h = std::make_unique<Process::Handle>();
    h->pid = pid;
    return Process(std::move(h));
}

bool replaceFile(const std::string& from, const std::string& to, std::string* error) {
    // rename replaces the target atomically but works only within one file system, which is why
    // writeFileAtomically puts its temporary file next to the target.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        setError(error, "rename " + from + " " + to + ": " + errnoText(errno));
        return false;
    }
    return true;
}

std::optional<File> File::open(const std::string& path, Mode mode, unsigned permissions, std::string* error) {
    // Never blocks in open (a FIFO without a writer would), and a write never follows
    // a link in the file's own place.
    int flags = O_CLOEXEC | O_NONBLOCK;
    switch (mode) {
    case Mode::Read:
        flags |= O_RDONLY;
        break;
    case Mode::Append:
        flags |= O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW;
        break;
    case Mode::Truncate:
        flags |= O_WRONLY | O_TRUNC | O_CREAT | O_NOFOLLOW;
        break;
    case Mode::ReadWriteTruncate:
        flags |= O_RDWR | O_TRUNC | O_CREAT | O_NOFOLLOW;
        break;
    }
    int fd;
    do {
        // `permissions` count only when this call creates the file, and the process's umask is
        // taken off them; an existing file keeps its own.
        fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // With O_NOFOLLOW, a link as the last part of the path fails with ELOOP, whose usual text
        // would not tell the user what is in the way.
        setError(error,
                 "open " + path + ": " + (errno == ELOOP ? std::string("is a symbolic link") : errnoText(errno)));
        return std::nullopt;
    }
    struct stat st {};
    // Asks about the open descriptor and not the path, so the answer holds for the very file that
    // was opened, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        setError(error, "open " + path + ": not a regular file");
        return std::nullopt;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    File f;
    f.fd = fd;
    return f;
}

void releaseFreeMemory() {
    // Under a sanitizer glibc's allocator is never used nor initialised, and trimming its arenas
    // from two threads at once reads an arena list that is not there yet.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    ::malloc_trim(0);
#endif
}

void keepSystemAwake(bool) {
    // Desktop sessions on Linux inhibit sleep through their own services; nothing to do here.
}

std::optional<FileLock> FileLock::acquire(const std::string& path, Outcome& outcome, std::string* error) {
    // Preset so that the early returns below, which are all failures to open a usable file, need
    // not set it.
    outcome = Outcome::Unavailable;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    // A lock file made read-only still locks: flock needs no write access.
    if (fd < 0 && errno == EACCES)
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        setError(error, "open " + path + ": " + errnoText(errno));
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        setError(error, "open " + path + ": not a regular file");
        return std::nullopt;
    }
    int rc;
    do {
        // LOCK_NB makes a lock held elsewhere fail at once instead of waiting for its holder.
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first, because close() may overwrite the errno that tells a held lock from a
        // failed one.
        int err = errno;
        ::close(fd);
        outcome = err == EWOULDBLOCK ? Outcome::HeldElsewhere : Outcome::Unavailable;
        setError(error, "lock " + path + ": " + errnoText(err));
        return std::nullopt;
    }
    outcome = Outcome::Acquired;
    FileLock lock;
    lock.fd = fd;
    return lock;
}

FileLock::FileLock(FileLock&& other) noexcept : fd(other.fd) {
    other.fd = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // Closing the old descriptor gives up the lock this object held before it takes over the
        // other.
        if (fd >= 0)
            ::close(static_cast<int>(fd));
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    // Closing the descriptor releases the lock; the lock file itself stays in place for the next
    // acquire().
    if (fd >= 0)
        ::close(static_cast<int>(fd));
}

std::optional<size_t> File::read(void* buffer, size_t size, std::string* error) {
    for (;;) {
        // One successful read may bring fewer bytes than asked for without being at the end;
        // callers loop until 0, as readWholeFile does.
        ssize_t n = ::read(static_cast<int>(fd), buffer, size);
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno != EINTR) {
            setError(error, "read: " + errnoText(errno));
            return std::nullopt;
        }
    }
}

std::optional<size_t> File::readAt(uint64_t offset, void* buffer, size_t size, std::string* error) {
    size_t done = 0;
    auto* p = static_cast<char*>(buffer);
    while (done < size) {
        // pread takes its own offset and leaves the file position alone. If 4 of 10 bytes at
        // offset 100 arrive, the next round asks for 6 at 104.
        ssize_t n = ::pread(static_cast<int>(fd), p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            setError(error, "read: " + errnoText(errno));
            return std::nullopt;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

bool File::writeAll(const void* data, size_t size, std::string* error) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(static_cast<int>(fd), p, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes with data left counts as a failure, or the loop could go round
        // forever.
        if (n <= 0) {
            setError(error, "write: " + (n < 0 ? errnoText(errno) : std::string("short write")));
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool File::sync(std::string* error) {
    if (::fsync(static_cast<int>(fd)) != 0) {
        setError(error, "sync: " + errnoText(errno));
        return false;
    }
    return true;
}

std::optional<uint64_t> File::size(std::string* error) {
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0) {
        setError(error, "stat: " + errnoText(errno));
        return std::nullopt;
    }
    return static_cast<uint64_t>(st.st_size);
}

bool File::reserve(uint64_t size, std::string* error) {
    // Sets the length, which alone may leave a sparse file without disk blocks; the allocation
    // below takes the room. That step is skipped for size 0, which posix_fallocate rejects.
    if (::ftruncate(static_cast<int>(fd), static_cast<off_t>(size)) != 0) {
        setError(error, "resize: " + errnoText(errno));
        return false;
    }
    // glibc writes the blocks itself where the file system cannot reserve them.
    if (int rc = size ? ::posix_fallocate(static_cast<int>(fd), 0, static_cast<off_t>(size)) : 0; rc != 0) {
        setError(error, "reserve " + std::to_string(size) + " bytes: " + errnoText(rc));
        return false;
    }
    return true;
}

std::optional<MappedFile> MappedFile::map(File& file, std::string* error) {
    int fd = static_cast<int>(file.fd);
    int flags = ::fcntl(fd, F_GETFL);
    auto size = file.size(error);
    if (flags < 0 || !size)
        return std::nullopt;
    MappedFile m;
    m.length = *size;
    // Writability follows the mode the file was opened with: only a read-write descriptor gives a
    // writable mapping.
    m.writable = (flags & O_ACCMODE) == O_RDWR;
    // mmap refuses a length of 0, so an empty file becomes a valid object with null data and size
    // 0.
    if (m.length == 0)
        return m;
    if (m.length > static_cast<uint64_t>(SIZE_MAX)) {
        setError(error, "map: the file is too large for this system");
        return std::nullopt;
    }
    // MAP_SHARED is what carries writes through to the file. The mapping keeps its own hold on the
    // file, so the descriptor may be closed afterwards.
    void* at = ::mmap(nullptr, static_cast<size_t>(m.length), m.writable ? PROT_READ | PROT_WRITE : PROT_READ,
                      MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) {
        setError(error, "map: " + errnoText(errno));
        return std::nullopt;
    }
    m.bytes = static_cast<unsigned char*>(at);
    return m;
}

void MappedFile::unmap() {
    if (bytes)
        ::munmap(bytes, static_cast<size_t>(length));
    // The null pointer makes a second unmap() do nothing.
    bytes = nullptr;
}

void MappedFile::release(uint64_t offset, uint64_t count) {
    uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // The start is rounded up and the end down, so pages only partly in the range stay. With pages
    // of 4096, offset 5000 and count 10000 in a longer file give 8192 to 12288, one page; a range
    // without a whole page releases nothing.
    uint64_t first = (offset + page - 1) / page * page;
    uint64_t end = std::min(offset + count, length) / page * page;
    if (bytes && end > first)
        ::madvise(bytes + first, static_cast<size_t>(end - first), MADV_DONTNEED);
}

bool MappedFile::flush(std::string* error) {
    // MS_SYNC waits until the write is done. An empty or read-only mapping has nothing to write
    // and succeeds.
    if (bytes && writable && ::msync(bytes, static_cast<size_t>(length), MS_SYNC) != 0) {
        setError(error, "flush: " + errnoText(errno));
        return false;
    }
    return true;
}

bool File::close(std::string* error) {
    if (fd < 0)
        return true;
    int rc = ::close(static_cast<int>(fd));
    // Forgotten whatever close() returned: Linux frees the descriptor even on EINTR, and a second
    // try could close one that another thread has just been given. Closing again is a success that
    // does nothing.
    fd = -1;
    if (rc != 0 && errno != EINTR) {
        setError(error, "close: " + errnoText(errno));
        return false;
    }
    return true;
}

std::string stackTrace() {
    void* frames[64];
    // At most 64 frames are taken; the outer callers of a deeper stack are left out.
    int n = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, n);
    std::string out;
    for (int i = 0; i < n; ++i) {
        // backtrace_symbols returns null when it cannot allocate; each frame then still gets its
        // line, as "?". Its strings share one block, so the single free below covers them.
        out += symbols ? symbols[i] : "?";
        out += '\n';
    }
    std::free(symbols);
    return out;
}

void exitNow(int status) {
    ::_exit(status);
}

std::tm localTime(std::time_t t) {
    std::tm out{};
    // The _r form fills the caller's struct instead of a static one that other threads could
    // overwrite.
    localtime_r(&t, &out);
    return out;
}

std::tm utcTime(std::time_t t) {
    std::tm out{};
    gmtime_r(&t, &out);
    return out;
}

void writeStandardOutput(std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(1, text.data() + done, text.size() - done);
        // Gives up silently, since there is nowhere to report that standard output is closed or
        // failing.
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

SocketOpener uninheritedSocketOpener() {
    // SOCK_CLOEXEC applies as the socket is made, leaving no moment in which another thread could
    // start a process that inherits it. The lambda captures nothing, so it converts to the plain
    // function pointer.
    return
        [](int family, int type, int protocol) -> intptr_t { return ::socket(family, type | SOCK_CLOEXEC, protocol); };
}

bool certificatesInSystemStore() {
    return false;
}

namespace {

// Read end first, write end second. It is global because a signal handler is given no context of
// its own through which to reach it.
int closePipe[2] = {-1, -1};

} // namespace

// The handler only writes a byte to a pipe; a thread of its own waits for it and runs
// `onClose`, so the GUI thread being busy cannot delay it. The pipe is close-on-exec,
// so the game and a restarted launcher never inherit it, and its write end is
// non-blocking, so the handler never waits.
void onCloseSignal(std::function<void()> onClose) {
    // The pipe and the thread exist before the handlers are installed, so a signal always finds
    // its reader. Without a pipe the signals keep the handling they had.
    if (::pipe2(closePipe, O_CLOEXEC) != 0)
        return;
    ::fcntl(closePipe[1], F_SETFL, ::fcntl(closePipe[1], F_GETFL) | O_NONBLOCK);
    std::thread([onClose = std::move(onClose)] {
        char c;
        // Reads one byte and never returns to the pipe, so `onClose` runs once however many
        // signals come; the later bytes just stay there.
        while (::read(closePipe[0], &c, 1) < 0 && errno == EINTR) {
        }
        onClose();
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = [](int) {
        // The signal may land between a failed call and its check of errno, so the interrupted
        // code must find the value unchanged.
        int saved = errno;
        char c = 1;
        (void)!::write(closePipe[1], &c, 1);
        errno = saved;
    };
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

} // namespace brantock::platform
