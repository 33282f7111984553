#pragma once

// The launcher's start-up sequence.

#include "ui/main_window.h"

#include <functional>

namespace brantock {

// The launcher's start-up once the log is open, in its fixed order: the start line,
// the self-update clean-up, the application with its theme, the engine, the window
// with its icon, the background work, then the event loop until the window closes;
// the background work is stopped and joined before the engine goes. `beforeShow`,
// when given, sees the window just before it is shown. Qt is handed only argv[0], so
// its own command-line options (-platform, -style, -reverse, ...) change nothing;
// argv is left untouched.
void runLauncher(int argc, char** argv, const std::function<void(MainWindow&)>& beforeShow = {});

} // namespace brantock
