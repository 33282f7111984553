#include "core/support/crash_guard.h"

#include "core/support/logger.h"
#include "core/support/paths.h"
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cerrno>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace brantock {

namespace {

// Everything from here to the handlers runs while the process may be broken (a corrupt
// heap, a held lock, no stack left): it allocates nothing, takes no lock and uses only
// calls that are safe in a signal handler. What it needs is prepared at installation.

std::thread::id guardedThread;
std::terminate_handler previousHandler = nullptr;

// The thread writing the one report, 0 while none is. A second failure elsewhere waits
// for that thread to end the process; a failure of the reporting thread itself ends it.
std::atomic<uint64_t> reportingThread{0};

#ifdef _WIN32
using ReportFile = HANDLE;
const ReportFile noReport = INVALID_HANDLE_VALUE;
std::wstring reportPath;
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;
void (*previousAbortHandler)(int) = SIG_DFL;

uint64_t currentThread() {
    return ::GetCurrentThreadId();
}

void pauseBriefly() {
    ::Sleep(100);
}

ReportFile openReport() {
    // A link in the report's place is removed, not written through.
    DWORD attributes = ::GetFileAttributesW(reportPath.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        ::DeleteFileW(reportPath.c_str());
    return ::CreateFileW(reportPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

void writeText(ReportFile f, const char* text, size_t size) {
    while (size > 0) {
        DWORD written = 0;
        if (!::WriteFile(f, text, static_cast<DWORD>(std::min<size_t>(size, 1 << 20)), &written, nullptr) ||
            written == 0)
            return;
        text += written;
        size -= written;
    }
}

void closeReport(ReportFile f) {
    ::CloseHandle(f);
}

char* appendText(char* out, const char* end, const char* text) {
    while (*text && out < end)
        *out++ = *text++;
    return out;
}

char* appendHex(char* out, const char* end, uint64_t value, int minDigits) {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value && n < 16);
    while (n < minDigits && n < 16)
        digits[n++] = '0';
    while (n > 0 && out < end)
        *out++ = digits[--n];
    return out;
}

// One frame a line, "module+0xoffset [0xaddress]", as platform::stackTrace() writes them.
void writeStack(ReportFile f) {
    void* frames[62];
    USHORT n = ::CaptureStackBackTrace(0, static_cast<DWORD>(std::size(frames)), frames, nullptr);
    for (USHORT i = 0; i < n; ++i) {
        char line[MAX_PATH * 3 + 64];
        char* const end = line + sizeof line;
        char* out = line;
        auto address = reinterpret_cast<uintptr_t>(frames[i]);
        uintptr_t offset = address;
        HMODULE module = nullptr;
        // A null frame ends some walks; it belongs to no module.
        if (address != 0 &&
            ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(frames[i]), &module) &&
            module && reinterpret_cast<uintptr_t>(module) <= address) {
            wchar_t file[MAX_PATH];
            DWORD length = ::GetModuleFileNameW(module, file, MAX_PATH);
            DWORD base = length;
            while (base > 0 && file[base - 1] != L'\\' && file[base - 1] != L'/')
                --base;
            int bytes = ::WideCharToMultiByte(CP_UTF8, 0, file + base, static_cast<int>(length - base), out,
                                              MAX_PATH * 3, nullptr, nullptr);
            out += std::max(bytes, 0);
            offset = address - reinterpret_cast<uintptr_t>(module);
        } else {
            out = appendText(out, end, "?");
        }
        out = appendText(out, end, "+0x");
        out = appendHex(out, end, offset, 1);
        out = appendText(out, end, " [0x");
        out = appendHex(out, end, address, 1);
        out = appendText(out, end, "]\n");
        writeText(f, line, static_cast<size_t>(out - line));
    }
}
#else
using ReportFile = int;
const ReportFile noReport = -1;
std::string reportPath;
constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previousActions[std::size(fatalSignals)];
stack_t previousAltStack{};
void* altStackMapping = MAP_FAILED;
size_t altStackMappingSize = 0;

uint64_t currentThread() {
    return static_cast<uint64_t>(::gettid());
}

void pauseBriefly() {
    timespec pause{0, 100'000'000};
    ::nanosleep(&pause, nullptr);
}

ReportFile openReport() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Non-blocking, so that a fifo in the report's place cannot hang a dying process.
        int fd = ::open(reportPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
        if (fd < 0 && errno == ELOOP) {
            // A link in the report's place is removed, not written through.
            ::unlink(reportPath.c_str());
            continue;
        }
        if (fd < 0)
            return noReport;
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return noReport;
        }
        return fd;
    }
    return noReport;
}

void writeText(ReportFile fd, const char* text, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, text, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        size -= static_cast<size_t>(n);
    }
}

void closeReport(ReportFile fd) {
    ::close(fd);
}

// backtrace_symbols_fd formats straight into the file, without allocating.
void writeStack(ReportFile fd) {
    void* frames[64];
    int n = ::backtrace(frames, static_cast<int>(std::size(frames)));
    ::backtrace_symbols_fd(frames, n, fd);
}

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
#endif

void writeText(ReportFile f, const char* text) {
    writeText(f, text, std::strlen(text));
}

// Whether this thread writes the report. Otherwise another thread does and ends the
// process soon; a failure of the reporting thread itself returns at once.
bool claimReport() {
    uint64_t self = currentThread(), none = 0;
    if (reportingThread.compare_exchange_strong(none, self))
        return true;
    for (int i = 0; i < 100 && reportingThread.load() != self; ++i)
        pauseBriefly();
    return false;
}

// "FATAL PANIC: " + `what` on the first line, then the stack of the calling thread.
void writeSignalReport(const char* what) {
    ReportFile f = openReport();
    if (f == noReport)
        return;
    writeText(f, "FATAL PANIC: ");
    writeText(f, what);
    writeText(f, "\n");
    writeStack(f);
    closeReport(f);
}

#ifdef _WIN32
LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info) {
    DWORD code = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0;
    if (claimReport()) {
        char what[32] = "exception 0x";
        char* end = appendHex(what + std::strlen(what), what + sizeof what - 1, code, 8);
        // Windows writes exception codes in capitals.
        for (char* c = what + std::strlen("exception 0x"); c < end; ++c)
            if (*c >= 'a' && *c <= 'f')
                *c = static_cast<char>(*c - 'a' + 'A');
        *end = '\0';
        writeSignalReport(what);
    }
    ::TerminateProcess(::GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

void onAbortSignal(int) {
    if (claimReport())
        writeSignalReport("signal SIGABRT");
    ::TerminateProcess(::GetCurrentProcess(), 3);
}

void installFatalHandlers() {
    reportPath = platform::toPath(joinPath(getAppDirectory(), "crash.log")).wstring();
    // Room on this thread's stack for the filter after a stack overflow.
    ULONG reserve = 64 * 1024;
    ::SetThreadStackGuarantee(&reserve);
    previousFilter = ::SetUnhandledExceptionFilter(onUnhandledException);
    previousAbortHandler = std::signal(SIGABRT, onAbortSignal);
}

void removeFatalHandlers() {
    ::SetUnhandledExceptionFilter(previousFilter);
    std::signal(SIGABRT, previousAbortHandler);
}
#else
void onFatalSignal(int sig, siginfo_t*, void*) {
    if (claimReport()) {
        char what[32] = "signal ";
        std::strncat(what, signalName(sig), sizeof what - std::strlen(what) - 1);
        writeSignalReport(what);
    }
    dieOf(sig);
}

void installFatalHandlers() {
    reportPath = joinPath(getAppDirectory(), "crash.log");
    // The first backtrace() loads libgcc's unwinder, which a handler must not do.
    void* warmUp[4];
    ::backtrace(warmUp, static_cast<int>(std::size(warmUp)));

    // A stack of its own for the handler, so that a stack overflow is reported too; the
    // page below it stays inaccessible, so that overrunning it faults instead of
    // overwriting other memory.
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_t size = std::max<size_t>(64 * 1024, static_cast<size_t>(SIGSTKSZ));
    size = (size + page - 1) / page * page;
    altStackMapping = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (altStackMapping != MAP_FAILED) {
        altStackMappingSize = size + page;
        ::mprotect(altStackMapping, page, PROT_NONE);
        stack_t stack{};
        stack.ss_sp = static_cast<char*>(altStackMapping) + page;
        stack.ss_size = size;
        ::sigaltstack(&stack, &previousAltStack);
    }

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
#endif

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// An exception that reaches the noexcept boundary below ends here before the stack
// is unwound, so the trace shows where it was raised.
[[noreturn]] void onTerminate() {
    std::exception_ptr failure = std::current_exception();
    if (!failure || std::this_thread::get_id() != guardedThread) {
        // Failures of background tasks end the process the platform's way, which the
        // abort handler above reports.
        if (previousHandler)
            previousHandler();
        std::abort();
    }
    std::string report = "FATAL PANIC: " + describe(failure) + "\n" + platform::stackTrace();
    logReport("ERROR", report);
    if (claimReport()) {
        ReportFile f = openReport();
        if (f != noReport) {
            writeText(f, report.data(), report.size());
            closeReport(f);
        }
    }
    platform::exitNow(0);
}

void runGuarded(const std::function<void()>& body) noexcept {
    body();
}

} // namespace

int runWithCrashGuard(const std::function<void()>& body) {
    guardedThread = std::this_thread::get_id();
    previousHandler = std::set_terminate(onTerminate);
    installFatalHandlers();
    runGuarded(body);
    removeFatalHandlers();
    std::set_terminate(previousHandler);
    return 0;
}

} // namespace brantock
