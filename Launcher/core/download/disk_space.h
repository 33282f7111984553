#pragma once

// Whether the volumes a download writes to can take its bytes.

#include <cstdint>
#include <string>
#include <vector>

namespace brantock {

struct DownloadContext;

// The log line and status text when the volumes of `places` cannot take `toFetch` more
// bytes and the spare room; empty when they can (or cannot be asked).
std::string spaceProblem(const DownloadContext& context, const std::string& name,
                         const std::vector<std::string>& places, int64_t toFetch);

} // namespace brantock
