#pragma once

#include <chrono>

namespace brantock {

// Delays of the background work.
struct Timing {
    // The register is asked for as the window comes up: on a line with a round trip
    // every moment before the first request shows in the time to a ready game.
    std::chrono::milliseconds refreshDelay{0};
    std::chrono::milliseconds installDelay{500};
    std::chrono::milliseconds wowCheckPeriod{10000};
    std::chrono::milliseconds patchCheckPeriod{20000};
    // After a rebuild that found files to fetch, this long before they are queued: the
    // pause before a failed file's next automatic attempt.
    std::chrono::milliseconds autoDownloadDelay{500};
    // The files the first list finds are queued after this instead: nothing has failed
    // yet, and on a line with a round trip every moment before the first request shows.
    std::chrono::milliseconds firstAutoDownloadDelay{0};
    // While downloads stream in, the version record is written at most this often.
    std::chrono::milliseconds versionSaveInterval{500};
    // While downloads wait for disk space, the free space is asked this often.
    std::chrono::milliseconds freeSpacePollPeriod{5000};
    // After a server asked for fewer requests (429, 503), this long without another
    // such answer doubles the downloads at once again, up to the player's setting.
    std::chrono::milliseconds busyRecoveryPeriod{60000};
};

} // namespace brantock
