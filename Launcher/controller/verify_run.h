#pragma once

// "Verify game files": one cancellable run at a time that hashes every installed file
// of the register and says what it found.

#include "controller/window_view.h"
#include "core/files/verify.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brantock {

class PatchRegisterClient;

class VerifyRun {
public:
    // `shuttingDown` ends a run early, as a cancel does, and keeps its result unshown.
    VerifyRun(const PatchRegisterClient& pr, const WindowView& view, const std::atomic<bool>& shuttingDown);

    // Claims the run; false while one runs.
    bool begin();
    // The claimed run: hashes, shows its progress and its closing line, and answers its
    // report (with the files to repair); nullopt when the launcher is shutting down.
    std::optional<VerifyReport> run();
    void cancel();
    bool running() const;

private:
    const PatchRegisterClient& pr;
    const WindowView& view;
    const std::atomic<bool>& shuttingDown;
    mutable std::mutex mu;
    std::shared_ptr<std::atomic<bool>> cancelFlag; // set while a run is claimed
};

} // namespace brantock
