// Plays the launcher's entry point for the crash guard's tests.
// usage: crash_host <application directory> throw|return

#include "core/crash_guard.h"
#include "core/logger.h"
#include "core/paths.h"

#include <stdexcept>
#include <string>

// Exported (the program links with -rdynamic) so that the trace can name it.
[[gnu::noinline]] void provokeFailure();
void provokeFailure() {
    throw std::runtime_error("provoked failure");
}

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    brantock::setAppDirectoryForTesting(argv[1]);
    brantock::initLogger();
    std::string mode = argv[2];
    return brantock::runWithCrashGuard([&] {
        brantock::logInfo("started");
        if (mode == "throw")
            provokeFailure();
    });
}
