#pragma once

// What the download engine's transfers share, and what tests change in place of the
// system's answers. The LauncherEngine owns one and hands it to every download.

#include "core/download/partial_file.h"
#include "core/download/space_claims.h"
#include "core/net/http.h"
#include "core/net/pacing.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace brantock {

struct DownloadContext {
    // The launcher's network, whose close ends every transfer; none in tools and tests
    // that drive transfers alone.
    const http::Network* network = nullptr;
    bool aborted() const { return network && network->aborted(); }
    // The silence after which a transfer fails.
    std::atomic<long> idleLimitSeconds{30};
    // The back-off between retries is 1, 2 and 4 times this; the log still names the
    // seconds a player would wait.
    std::atomic<long> retryUnitMs{1000};
    // Sees the written file after the transfer and before it is verified. Set while no download runs.
    std::function<void(const std::string& partialPath)> verifyHook;
    // Answers the free bytes of the volume of a path in place of the system when set.
    // Set while no download runs.
    std::function<std::optional<uint64_t>(const std::string& path)> freeSpace;
    // The player's speed limit, of every transfer together.
    mutable SpeedLimit speedLimit;
    // Answers of 429 or 503 so far: the server asks for fewer requests at once.
    mutable std::atomic<int64_t> busyAnswers{0};
    // Whether the server's last answer to a download came over HTTP/2: its connection
    // carries many downloads at once as streams.
    mutable std::atomic<bool> multiplexing{false};
    // The partial files the running transfers hold.
    PartialFiles partials;
    // The bytes the running transfers are still to write.
    mutable SpaceClaims spaceClaims;
    // Runs on the self-update's thread just before it starts the new build, which must not
    // take this launcher for one that runs on (its answer to knocks closes here). Set
    // before the downloads start.
    std::function<void()> beforeRestart;
    // Runs with the new build's path after the running launcher was moved aside and
    // before the new build is moved into place (tests make that move fail for real).
    // Set before the downloads start.
    std::function<void(const std::string& newPath)> selfUpdateSwapHook;
};

} // namespace brantock
