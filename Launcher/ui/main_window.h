#pragma once

// The Qt window over its controller, and the view through which the controller
// changes the widgets from any thread.

#include "controller/launcher_controller.h"

#include <chrono>
#include <memory>

class QApplication;
class QWidget;

namespace brantock {

// The Qt window around a LauncherController.
struct MainWindow {
    QWidget* window = nullptr; // owned here; deleted with the MainWindow
    std::unique_ptr<LauncherController> controller;
    WindowView view; // the functions the controller changes the window through

    // Brings the window to the front on the GUI thread; callable from any thread while
    // the window lives. Another thread waits until it is done, or `limit` passed (the
    // GUI thread may be busy, or ending).
    void bringToFront(std::chrono::milliseconds limit = {});
    ~MainWindow();
};

// Builds the window (not shown yet) over `engine`. The theme must be applied first.
std::unique_ptr<MainWindow> buildMainWindow(QApplication& app, LauncherEngine& engine, Timing timing = {});

} // namespace brantock
