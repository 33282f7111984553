// Fatal-signal handling and the crash report's file on POSIX.

#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <iterator>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brantock::platform {

namespace {

std::string reportPath;
FatalHandler fatalHandler = nullptr;
constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previousActions[std::size(fatalSignals)];
stack_t previousAltStack{};
void* altStackMapping = MAP_FAILED;
size_t altStackMappingSize = 0;

const char* signalName(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    }
    return "unknown";
}

// The signal's own default action ends the process: its status and a core dump name
// the real cause, as they would without the guard.
[[noreturn]] void dieOf(int sig) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

void onFatalSignal(int sig, siginfo_t*, void*) {
    if (fatalHandler)
        fatalHandler(FatalFailure{signalName(sig), 0});
    dieOf(sig);
}

// A stack of its own for the handler, so that a stack overflow is reported too; the
// page below it stays inaccessible, so that overrunning it faults instead of
// overwriting other memory.
void installAltStack() {
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_t size = std::max<size_t>(64 * 1024, static_cast<size_t>(SIGSTKSZ));
    size = (size + page - 1) / page * page;
    altStackMapping = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (altStackMapping == MAP_FAILED)
        return;
    altStackMappingSize = size + page;
    ::mprotect(altStackMapping, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(altStackMapping) + page;
    stack.ss_size = size;
    ::sigaltstack(&stack, &previousAltStack);
}

} // namespace

void installFatalHandlers(FatalHandler handler) {
    fatalHandler = handler;
    // The first backtrace() loads libgcc's unwinder, which a handler must not do.
    void* warmUp[4];
    ::backtrace(warmUp, static_cast<int>(std::size(warmUp)));
    installAltStack();

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // A second fault while the report is written ends the process instead of nesting.
    ::sigemptyset(&action.sa_mask);
    for (int sig : fatalSignals)
        ::sigaddset(&action.sa_mask, sig);
    for (size_t i = 0; i < std::size(fatalSignals); ++i)
        ::sigaction(fatalSignals[i], &action, &previousActions[i]);
}

void removeFatalHandlers() {
    for (size_t i = 0; i < std::size(fatalSignals); ++i)
        ::sigaction(fatalSignals[i], &previousActions[i], nullptr);
    if (altStackMapping != MAP_FAILED) {
        ::sigaltstack(&previousAltStack, nullptr);
        ::munmap(altStackMapping, altStackMappingSize);
        altStackMapping = MAP_FAILED;
    }
}

uint64_t currentThreadId() {
    return static_cast<uint64_t>(::gettid());
}

void pauseBriefly() {
    timespec pause{0, 100'000'000};
    ::nanosleep(&pause, nullptr);
}

void setReportPath(const std::string& path) {
    reportPath = path;
}

ReportFile openReportFile() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Non-blocking, so that a fifo in the report's place cannot hang a dying process.
        int fd = ::open(reportPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
        if (fd < 0 && errno == ELOOP) {
            // A link in the report's place is removed, not written through.
            ::unlink(reportPath.c_str());
            continue;
        }
        if (fd < 0)
            return noReportFile;
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return noReportFile;
        }
        return fd;
    }
    return noReportFile;
}

void writeReportFile(ReportFile file, const char* text, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(static_cast<int>(file), text, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        size -= static_cast<size_t>(n);
    }
}

// backtrace_symbols_fd formats straight into the file, without allocating.
void writeReportStack(ReportFile file) {
    void* frames[64];
    int n = ::backtrace(frames, static_cast<int>(std::size(frames)));
    ::backtrace_symbols_fd(frames, n, static_cast<int>(file));
}

void closeReportFile(ReportFile file) {
    ::close(static_cast<int>(file));
}

} // namespace brantock::platform
