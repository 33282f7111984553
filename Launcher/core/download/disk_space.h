#pragma once

// Whether the volumes a download writes to can take its bytes.

#include "core/support/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace brantock {

struct DownloadContext;

// Whether the volumes of `places` can take `toFetch` more bytes and the spare room (or
// cannot be asked); when not, the error is the log line and status text.
Status checkFreeSpace(const DownloadContext& context, const std::string& name, const std::vector<std::string>& places,
                      int64_t toFetch);

} // namespace brantock
