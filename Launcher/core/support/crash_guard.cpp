#include "core/support/crash_guard.h"

#include "core/support/logger.h"
#include "core/support/paths.h"
#include "platform/platform.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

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

char* appendText(char* out, const char* end, const char* text) {
    while (*text && out < end)
        *out++ = *text++;
    return out;
}

// At least `minDigits` hexadecimal digits, in capitals as Windows writes exception codes.
char* appendUpperHex(char* out, const char* end, uint64_t value, int minDigits) {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789ABCDEF"[value & 15];
        value >>= 4;
    } while (value && n < 16);
    while (n < minDigits && n < 16)
        digits[n++] = '0';
    while (n > 0 && out < end)
        *out++ = digits[--n];
    return out;
}

void writeText(platform::ReportFile f, const char* text) {
    platform::writeReportFile(f, text, std::strlen(text));
}

// Whether this thread writes the report. Otherwise another thread does and ends the
// process soon; a failure of the reporting thread itself returns at once.
bool claimReport() {
    uint64_t self = platform::currentThreadId(), none = 0;
    if (reportingThread.compare_exchange_strong(none, self))
        return true;
    for (int i = 0; i < 100 && reportingThread.load() != self; ++i)
        platform::pauseBriefly();
    return false;
}

// "FATAL PANIC: " + `what` on the first line, then the stack of the calling thread.
void writeSignalReport(const char* what) {
    platform::ReportFile f = platform::openReportFile();
    if (f == platform::noReportFile)
        return;
    writeText(f, "FATAL PANIC: ");
    writeText(f, what);
    writeText(f, "\n");
    platform::writeReportStack(f);
    platform::closeReportFile(f);
}

// "signal SIGSEGV", or "exception 0xC0000005" for an exception nobody handled on Windows.
void onFatalFailure(const platform::FatalFailure& failure) {
    if (!claimReport())
        return;
    char what[32] = {};
    char* const end = what + sizeof what - 1;
    char* out = what;
    if (failure.signal) {
        out = appendText(out, end, "signal ");
        appendText(out, end, failure.signal);
    } else {
        out = appendText(out, end, "exception 0x");
        appendUpperHex(out, end, failure.exceptionCode, 8);
    }
    writeSignalReport(what);
}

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
        // fatal handlers report.
        if (previousHandler)
            previousHandler();
        std::abort();
    }
    std::string report = "FATAL PANIC: " + describe(failure) + "\n" + platform::stackTrace();
    logReport("ERROR", report);
    if (claimReport()) {
        platform::ReportFile f = platform::openReportFile();
        if (f != platform::noReportFile) {
            platform::writeReportFile(f, report.data(), report.size());
            platform::closeReportFile(f);
        }
    }
    platform::exitNow(0);
}

void runGuarded(const std::function<void()>& body) noexcept {
    body();
}

} // namespace

int runWithCrashGuard(const std::string& app, const std::function<void()>& body) {
    guardedThread = std::this_thread::get_id();
    previousHandler = std::set_terminate(onTerminate);
    platform::setReportPath(joinPath(app, "crash.log"));
    platform::installFatalHandlers(onFatalFailure);
    runGuarded(body);
    platform::removeFatalHandlers();
    std::set_terminate(previousHandler);
    return 0;
}

} // namespace brantock
