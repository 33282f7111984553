// Entry point: opens the log, then brings the launcher up behind the crash guard and
// hands the main thread to the window's event loop.

#include "core/support/crash_guard.h"
#include "core/support/logger.h"
#include "ui/startup.h"

int main(int argc, char** argv) {
    brantock::initLogger();
    return brantock::runWithCrashGuard([&] { brantock::runLauncher(argc, argv); });
}
