#pragma once

// Registers of many small files served from a folder, the real launcher fetching them
// until every entry is recorded, and curl fetching the same files: what the many-files
// benchmarks share.

#include "support.h"

#include <string>

namespace bench {

constexpr size_t smallFileSize = 8192;

// The server folder: `count` archives of 8 KiB of random bytes named "f00000.mpq"...,
// and one of `bigMiB` named "big.mpq" when not 0, with a register listing them all.
void makeManyFilesServer(const fs::path& www, int count, long bigMiB);

struct LauncherRun {
    double total = 0;   // from the start until every entry is recorded, seconds
    double perFile = 0; // from the first request to the last record, per entry, seconds
    long peakMiB = 0;   // VmHWM
};

// The launcher `exe` in `game` against `baseURL` until `entries` entries are recorded,
// then asked to close with SIGTERM; dies when it does not get there within `extra` plus
// a minute and a second per 20 entries.
LauncherRun runLauncherUntilRecorded(const std::string& exe, const fs::path& game, const std::string& baseURL,
                                     size_t entries, std::chrono::seconds extra = std::chrono::seconds(0));

// curl fetching every file of `www`'s "MPQ" folder through `baseURL` into `out`; with
// `parallel` above 1, that many transfers at once (`--parallel --parallel-max`), else
// one after another over one connection (`-K`). Seconds.
double runCurlOnAll(const fs::path& www, const fs::path& out, const std::string& baseURL, int parallel = 1);

} // namespace bench
