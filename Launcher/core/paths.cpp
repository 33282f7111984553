#include "core/paths.h"

#include "core/text.h"
#include "platform/platform.h"

#include <filesystem>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace brantock {

namespace {

std::mutex testDirMu;
std::string testDir;

} // namespace

void setAppDirectoryForTesting(const std::string& dir) {
    std::lock_guard lock(testDirMu);
    testDir = dir;
}

std::string getAppDirectory() {
    std::optional<std::string> exe = platform::executablePath();
    {
        std::lock_guard lock(testDirMu);
        if (!testDir.empty())
            return testDir;
    }
    std::error_code ec;
    if (!exe) {
        fs::path cwd = fs::current_path(ec);
        return ec ? std::string() : platform::fromPath(cwd);
    }
    // Resolving the links of the path costs a system call per folder, and the list
    // asks for every file; the answer is kept for as long as the path stays the same.
    static std::mutex cacheMu;
    static std::string cachedExe, cachedDir;
    {
        std::lock_guard lock(cacheMu);
        if (!cachedExe.empty() && cachedExe == *exe)
            return cachedDir;
    }
    fs::path raw = platform::toPath(*exe);
    fs::path resolved = fs::canonical(raw, ec);
    bool resolvedOk = !ec;
    if (!resolvedOk)
        resolved = raw;
    std::string dir = platform::fromPath(resolved.parent_path());
    if (resolvedOk) {
        std::lock_guard lock(cacheMu);
        cachedExe = *exe;
        cachedDir = dir;
    }
    return dir;
}

std::string joinPath(std::string_view a, std::string_view b) {
    return platform::fromPath((platform::toPath(a) / platform::toPath(b)).lexically_normal());
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
    return platform::fromPath((platform::toPath(a) / platform::toPath(b) / platform::toPath(c)).lexically_normal());
}

std::string parentPath(std::string_view path) {
    return platform::fromPath(platform::toPath(path).parent_path());
}

bool makeDirs(const std::string& path) {
    std::error_code ec;
    fs::path p = platform::toPath(path);
    fs::create_directories(p, ec);
    // Two tasks creating the same folder at once both succeed.
    return fs::is_directory(p, ec);
}

std::pair<std::string, std::string> ensureDirectories() {
    std::string app = getAppDirectory();
    std::string data = joinPath(app, "Data");
    std::string logs = joinPath(app, "logs");
    makeDirs(data);
    makeDirs(logs);
    return {data, logs};
}

std::string getTempDownloadDir() {
    std::string dir = joinPath(getAppDirectory(), "temp_patches");
    makeDirs(dir);
    return dir;
}

bool fileExists(const std::string& path) {
    std::error_code ec;
    auto st = fs::status(platform::toPath(path), ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

namespace {

// On Windows these names open a device, whatever folder or extension they come with.
bool isDeviceName(std::string_view segment) {
    std::string base = toLower(segment.substr(0, segment.find('.')));
    static const char* const devices[] = {"con", "prn", "aux", "nul"};
    for (const char* d : devices)
        if (base == d)
            return true;
    return base.size() == 4 && (base.rfind("com", 0) == 0 || base.rfind("lpt", 0) == 0) && base[3] >= '1' &&
           base[3] <= '9';
}

} // namespace

bool isSafeName(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\')
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == ':')
            return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = name.size();
        std::string_view segment = name.substr(start, end - start);
        if (segment == ".." || isDeviceName(segment))
            return false;
        start = end + 1;
    }
    return true;
}

std::optional<std::string> safeJoin(std::string_view base, std::string_view name) {
    if (!isSafeName(name))
        return std::nullopt;
    return joinPath(base, slashes(name));
}

} // namespace brantock
