// Plays the launcher's entry point for the crash guard's tests.
// usage: crash_host <application directory> throw|return|segfault|abort-in-thread|overflow|
//                   illegal-instruction|bus-error|divide-by-zero

#include "core/support/crash_guard.h"
#include "core/support/logger.h"
#include "core/support/paths.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <thread>

// Exported (the program links with -rdynamic) so that the trace can name them.
[[gnu::noinline]] void provokeFailure();
void provokeFailure() {
    throw std::runtime_error("provoked failure");
}

// A write to a page that may not be touched: a real fault, where a null pointer would
// be caught first by the undefined-behaviour sanitizer's checks.
[[gnu::noinline]] void provokeSegfault();
void provokeSegfault() {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

// Called through a pointer and followed by a store, so that the call is neither a jump
// nor the function's last instruction and the trace names this function.
volatile int afterAbort = 0;
[[gnu::noinline]] void provokeAbort();
void provokeAbort() {
    void (*volatile abortNow)() = std::abort;
    abortNow();
    afterAbort = 1;
}

[[gnu::noinline]] void provokeIllegalInstruction();
void provokeIllegalInstruction() {
    __builtin_trap();
}

// Reading a mapped page that lies past the end of its (empty) file.
[[gnu::noinline]] int provokeBusError();
int provokeBusError() {
    int fd = ::memfd_create("crash_host", 0);
    auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    return page[0];
}

// The sanitizer would report the division instead of letting the processor trap.
volatile int dividend = 1, divisor = 0;
[[gnu::noinline, gnu::no_sanitize_undefined]] int provokeDivideByZero();
int provokeDivideByZero() {
    return dividend / divisor;
}

volatile int overflowLimit = -1; // never reached; keeps the recursion from looking endless
[[gnu::noinline]] int provokeOverflow(int depth);
int provokeOverflow(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth == overflowLimit)
        return 0;
    return provokeOverflow(depth + 1) + frame[0];
}

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    // Provoked crashes leave no core file behind.
    ::prctl(PR_SET_DUMPABLE, 0);
    const std::string app = argv[1];
    brantock::initLogger(app);
    std::string mode = argv[2];
    return brantock::runWithCrashGuard(app, [&] {
        brantock::logInfo("started");
        if (mode == "throw")
            provokeFailure();
        else if (mode == "segfault")
            provokeSegfault();
        else if (mode == "abort-in-thread")
            std::thread(provokeAbort).join();
        else if (mode == "overflow")
            provokeOverflow(0);
        else if (mode == "illegal-instruction")
            provokeIllegalInstruction();
        else if (mode == "bus-error")
            provokeBusError();
        else if (mode == "divide-by-zero")
            provokeDivideByZero();
    });
}
