#pragma once

// The launcher's start-up sequence.

#include "ui/main_window.h"

#include <functional>
#include <memory>

class QMessageBox;

namespace brantock {

// What a launcher says when it finds another running in its folder, with the window's
// icon; `broughtForward` when the running one answered and comes to the front.
std::unique_ptr<QMessageBox> anotherLauncherMessage(bool broughtForward);

// The launcher's start-up once the log is open, in its fixed order: the start line,
// the claim of the game folder (a launcher that finds another running there shows
// anotherLauncherMessage and ends), the self-update clean-up, the application with its
// theme, the engine, the window with its icon, the answer to later launchers' knocks,
// the background work, then the event loop until the window closes; the answer stops
// before the window goes, and the background work is stopped and joined before the
// engine goes. `beforeShow`, when given, sees the window just before it is shown. Qt
// is handed only argv[0], so its own command-line options (-platform, -style,
// -reverse, ...) change nothing; argv is left untouched.
void runLauncher(const GameFolder& folder, int argc, char** argv,
                 const std::function<void(MainWindow&)>& beforeShow = {});

} // namespace brantock
