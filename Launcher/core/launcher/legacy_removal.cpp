#include "core/launcher/legacy_removal.h"

#include "core/support/logger.h"
#include "core/support/paths.h"
#include "core/support/text.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace brantock {

const std::vector<std::string>& kzrLeftovers() {
    static const std::vector<std::string> list = {"Kazrune.dll", joinPath("Utils", "KazruneHost.exe"), "kzr-assets"};
    return list;
}

namespace {

uint32_t little(const unsigned char* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Reads exactly `size` bytes at `offset`; a short read means the image ends too early.
bool readExactly(platform::File& f, uint64_t offset, unsigned char* buffer, size_t size) {
    auto n = f.readAt(offset, buffer, size);
    return n && *n == size;
}

enum class RemovalMode { Single, Tree };

void removeOne(const std::string& appDir, const std::string& path, RemovalMode mode, RemovalResult& result) {
    std::error_code ec;
    fs::path p = platform::toPath(path);
    // "Utils" or "Extensions" may be a link that leads out of the game folder: nothing
    // behind it is ever deleted.
    if (!staysInFolder(appDir, path))
        return;
    // The entry itself: a link is removed as a link, never followed out of the game folder.
    if (fs::symlink_status(p, ec).type() == fs::file_type::not_found)
        return;
    ec.clear();
    if (mode == RemovalMode::Single)
        fs::remove(p, ec);
    else
        fs::remove_all(p, ec);
    if (ec) {
        result.failed.push_back(path);
        logWarning(strf("Kazrune removal: %s: %s", path.c_str(), ec.message().c_str()));
        return;
    }
    result.removed.push_back(path);
    logInfo("Kazrune removal: deleted " + path);
}

} // namespace

bool is32BitPE(const std::string& path) {
    constexpr uint32_t lfanewOffset = 0x3C;
    constexpr size_t dosHeaderSize = 0x40;
    constexpr size_t coffHeaderSize = 20;
    constexpr uint16_t machineI386 = 0x014C;

    auto f = platform::File::open(path, platform::File::Mode::Read);
    if (!f)
        return false;
    unsigned char dos[dosHeaderSize];
    if (!readExactly(*f, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z')
        return false;
    uint64_t peOffset = little(dos + lfanewOffset, 4);
    unsigned char pe[4 + coffHeaderSize];
    if (!readExactly(*f, peOffset, pe, sizeof pe))
        return false;
    if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0)
        return false;
    return little(pe + 4, 2) == machineI386;
}

RemovalResult removeKazrune(const std::string& appDir) {
    RemovalResult result;
    std::string d3d9 = joinPath(appDir, "d3d9.dll");
    if (is32BitPE(d3d9))
        removeOne(appDir, d3d9, RemovalMode::Single, result);

    for (const auto& leftover : kzrLeftovers())
        removeOne(appDir, joinPath(appDir, leftover), RemovalMode::Single, result);

    std::string extensions = joinPath(appDir, "Extensions");
    std::vector<std::string> folders;
    std::error_code ec;
    for (fs::directory_iterator it(platform::toPath(extensions), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kindError;
        if (it->symlink_status(kindError).type() != fs::file_type::directory)
            continue;
        std::string name = platform::fromPath(it->path().filename());
        if (toLower(name).rfind("kzr-", 0) == 0)
            folders.push_back(name);
    }
    if (ec)
        folders.clear();
    // The listing comes in no particular order; removals are made and reported by name.
    std::sort(folders.begin(), folders.end());
    for (const auto& name : folders)
        removeOne(appDir, joinPath(extensions, name), RemovalMode::Tree, result);
    return result;
}

} // namespace brantock
