#pragma once

// Deltas: a new version of a file made from the version a player has and a zstd frame
// compressed with that version as its prefix ("patch-from"). The one place that
// includes libzstd's headers.

#include <cstdint>
#include <functional>
#include <optional>
#include "core/support/result.h"

#include <string>

namespace brantock {

// The bytes the delta at `deltaPath` makes, as its frame header states them, or why
// not when the file is no zstd frame or states no size.
Result<uint64_t> deltaContentSize(const std::string& deltaPath);

struct DeltaApplication {
    std::string error; // empty when the delta applied
    bool cancelled = false;
    uint64_t size = 0;  // bytes made
    std::string sha256; // of the bytes made
    std::string md5;    // of the bytes made, when asked for
};

// Makes `outPath` (created or truncated, never through a link) from the file at
// `referencePath` and the delta at `deltaPath`. The reference is mapped read-only and
// never written; the result is written through a mapping of its own file, whose disk
// room is reserved before the first byte, and is on the disk when this returns. A delta
// that would make anything but `expectedSize` bytes fails before anything is written.
// Memory stays small whatever the sizes: pages behind the work are handed back.
// `md5`: the MD5 of the bytes made is taken in the same pass.
DeltaApplication applyDelta(const std::string& referencePath, const std::string& deltaPath, const std::string& outPath,
                            uint64_t expectedSize, const std::function<bool()>& cancelled, bool md5 = false);

} // namespace brantock
