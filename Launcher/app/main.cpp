// Entry point: opens the log, then brings the launcher up behind the crash guard and
// hands the main thread to the window's event loop.

#include "core/support/crash_guard.h"
#include "core/support/game_folder.h"
#include "core/support/logger.h"
#include "ui/startup.h"

int main(int argc, char** argv) {
    // The launcher lives in the game folder: found once, then handed to every part.
    const brantock::GameFolder folder = brantock::GameFolder::ofExecutable();
    brantock::initLogger(folder.path());
    return brantock::runWithCrashGuard(folder.path(), [&] { brantock::runLauncher(folder, argc, argv); });
}
