#pragma once

// Installs what waits in the staging folder, records the versions it installed and
// tells the player what happened: one routine for the start-up pass and the pass
// after the game has closed.

#include "controller/window_view.h"

#include <functional>
#include <string>
#include <vector>

namespace brantock {

class LauncherEngine;

class StagedInstaller {
public:
    // `inTransfer` answers the files downloads write now, which the pass leaves alone.
    StagedInstaller(LauncherEngine& engine, const WindowView& view,
                    std::function<std::vector<std::string>()> inTransfer);

    // Installs the staged files (`pending` as listed before the pass) and reports the
    // count; an incomplete copy is deleted and said so. Whether the folder changed: a
    // file was installed or a staged copy removed.
    bool installAndReport(const std::vector<std::string>& pending);

private:
    LauncherEngine& engine;
    const WindowView& view;
    const std::function<std::vector<std::string>()> inTransfer;
};

} // namespace brantock
