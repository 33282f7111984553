#include "core/download/disk_space.h"

#include "core/download/download_context.h"
#include "core/support/text.h"
#include "platform/platform.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

namespace fs = std::filesystem;

namespace brantock {

namespace {

// Room kept free beyond the bytes still to fetch, so the disk never fills to the last byte.
constexpr uint64_t spareBytes = 64ull << 20;

// Free bytes on the volume of `path` (of its nearest existing folder).
std::optional<uint64_t> freeBytes(const DownloadContext& context, const std::string& path) {
    if (context.freeSpace)
        return context.freeSpace(path);
    fs::path p = platform::toPath(path);
    std::error_code ec;
    while (!p.empty() && !fs::exists(p, ec) && p.has_parent_path() && p.parent_path() != p)
        p = p.parent_path();
    auto info = fs::space(p, ec);
    if (ec)
        return std::nullopt;
    return info.available;
}

// The check, with `others` bytes that running downloads are still to write.
Status checkAgainst(const DownloadContext& context, const std::string& name, const std::vector<std::string>& places,
                    int64_t toFetch, int64_t others) {
    if (toFetch < 0)
        return {};
    uint64_t needed = static_cast<uint64_t>(toFetch) + static_cast<uint64_t>(std::max<int64_t>(others, 0)) + spareBytes;
    for (const std::string& place : places) {
        auto available = freeBytes(context, place);
        if (available && *available < needed)
            return Error{strf("Not enough disk space for %s: %llu MB needed, %llu MB free", name.c_str(),
                        static_cast<unsigned long long>((needed + 1048575) >> 20),
                        static_cast<unsigned long long>(*available >> 20))};
    }
    return {};
}

} // namespace

Status checkFreeSpace(const DownloadContext& context, const std::string& name, const std::vector<std::string>& places,
                      int64_t toFetch) {
    return checkAgainst(context, name, places, toFetch, context.spaceClaims.outstanding());
}

Status claimFreeSpace(const DownloadContext& context, const std::string& name, const std::vector<std::string>& places,
                      int64_t toFetch, SpaceClaim& claim) {
    return context.spaceClaims.claim(
        claim, toFetch, [&](int64_t others) { return checkAgainst(context, name, places, toFetch, others); });
}

} // namespace brantock
