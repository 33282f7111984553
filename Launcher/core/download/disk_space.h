#pragma once

// Whether the volumes a download writes to can take its bytes.

#include "core/support/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace brantock {

struct DownloadContext;
class SpaceClaim;

// Whether the volumes of `places` can take `toFetch` more bytes, what the running
// downloads are still to write and the spare room (or cannot be asked); when not, the
// error is the log line and status text.
Status checkFreeSpace(const DownloadContext& context, const std::string& name, const std::vector<std::string>& places,
                      int64_t toFetch);

// The same check, and when it passes `claim` holds `toFetch` for its download until it
// is written or given back; what `claim` held before does not count against it. Two
// downloads checking at once are counted one after the other.
Status claimFreeSpace(const DownloadContext& context, const std::string& name, const std::vector<std::string>& places,
                      int64_t toFetch, SpaceClaim& claim);

} // namespace brantock
