#include "core/crash_guard.h"

#include "core/logger.h"
#include "core/paths.h"
#include "platform/platform.h"

#include <exception>
#include <string>
#include <thread>
#include <typeinfo>

namespace brantock {

namespace {

std::thread::id guardedThread;
std::terminate_handler previousHandler = nullptr;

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
        // Failures of background tasks end the process the platform's way.
        if (previousHandler)
            previousHandler();
        std::abort();
    }
    std::string report = "FATAL PANIC: " + describe(failure) + "\n" + platform::stackTrace();
    logReport("ERROR", report);
    if (auto f = platform::File::open(joinPath(getAppDirectory(), "crash.log"), platform::File::Mode::Truncate, 0644))
        f->writeAll(report.data(), report.size());
    platform::exitNow(0);
}

void runGuarded(const std::function<void()>& body) noexcept {
    body();
}

} // namespace

int runWithCrashGuard(const std::function<void()>& body) {
    guardedThread = std::this_thread::get_id();
    previousHandler = std::set_terminate(onTerminate);
    runGuarded(body);
    std::set_terminate(previousHandler);
    return 0;
}

} // namespace brantock
