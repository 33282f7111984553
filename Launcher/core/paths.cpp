/*
 * Finds the game folder and builds, checks and creates paths inside it. Two kinds of check work
 * together: isSafeName and safeJoin judge a name by its text before it becomes a path, while
 * staysInFolder asks the disk where the path's folder really lies, links resolved. makeOwnFolder
 * and openOwnFile run the second check before they create or open anything. The test override and
 * the cached folder are shared between threads, each under its own mutex.
 */
#include "core/paths.h"

#include "core/text.h"
#include "platform/platform.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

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
        // Without an executable path the current folder stands in; the result is empty when that
        // cannot be read either.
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
    // An unresolved path is returned but not kept, so the next call tries the links again.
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
    fs::path p = platform::toPath(path).lexically_normal();
    std::vector<fs::path> missing;
    // Walks up to the nearest existing folder. With only /a there, /a/b/c collects /a/b/c and then
    // /a/b, and the reverse walk below creates /a/b first.
    for (fs::path q = p; !q.empty() && !fs::exists(q, ec); q = q.parent_path()) {
        missing.push_back(q);
        // A root is its own parent, so without this a missing drive would keep the loop running
        // forever.
        if (q == q.parent_path())
            break;
    }
    // Created from the top down, each with 0755 whatever the umask says.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (fs::create_directory(*it, ec))
            fs::permissions(*it, fs::perms(0755), ec);
    // Two tasks creating the same folder at once both succeed.
    return fs::is_directory(p, ec);
}

std::pair<std::string, std::string> ensureDirectories() {
    std::string app = getAppDirectory();
    std::string data = joinPath(app, "Data");
    std::string logs = joinPath(app, "logs");
    // A link at Data that leads to a folder stays in use, while makeOwnFolder removes one at logs.
    makeDirs(data);
    makeOwnFolder(logs);
    return {data, logs};
}

std::string getTempDownloadDir() {
    std::string dir = joinPath(getAppDirectory(), "temp_patches");
    makeOwnFolder(dir);
    return dir;
}

bool staysInGameFolder(const std::string& path) {
    return staysInFolder(getAppDirectory(), path);
}

// Compares whole path components, not text: with base /g/app, the file /g/app2/x lies in /g/app2,
// which differs at the last component. Only the folder of the path is resolved, so a link at its
// last part is left for the caller to deal with.
bool staysInFolder(const std::string& baseFolder, const std::string& path) {
    std::error_code ec;
    fs::path base = fs::canonical(platform::toPath(baseFolder), ec);
    if (ec)
        return false;
    // Accepts folders that do not exist yet, whereas the base must exist.
    fs::path folder = fs::weakly_canonical(platform::toPath(path).parent_path(), ec);
    if (ec)
        return false;
    auto [b, f] = std::mismatch(base.begin(), base.end(), folder.begin(), folder.end());
    return b == base.end();
}

bool makeOwnFolder(const std::string& path) {
    std::error_code ec;
    fs::path p = platform::toPath(path);
    // Removes the link, not its target. Left in place, it would let makeDirs accept a folder
    // elsewhere.
    if (fs::is_symlink(fs::symlink_status(p, ec)))
        fs::remove(p, ec);
    if (!staysInGameFolder(path))
        return false;
    return makeDirs(path) && !fs::is_symlink(fs::symlink_status(p, ec));
}

std::optional<platform::File> openOwnFile(const std::string& path, platform::File::Mode mode, unsigned permissions,
                                          std::string* error, const std::string& base) {
    if (!staysInFolder(base.empty() ? getAppDirectory() : base, path)) {
        if (error)
            *error = "open " + path + ": its folder leads out of the game folder";
        return std::nullopt;
    }
    std::error_code ec;
    fs::path p = platform::toPath(path);
    // The folder check above has not resolved the last part, and opening would follow a link
    // there.
    if (fs::is_symlink(fs::symlink_status(p, ec)))
        fs::remove(p, ec);
    return platform::File::open(path, mode, permissions, error);
}

bool fileExists(const std::string& path) {
    std::error_code ec;
    auto st = fs::status(platform::toPath(path), ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

namespace {

// On Windows these names open a device, whatever folder or extension they come with.
// Windows also takes "nul .mpq" (blanks before the dot), "CONIN$" and "CONOUT$", and
// "COM" and "LPT" with a superscript digit, for the device.
bool isDeviceName(std::string_view segment) {
    // Cuts at the first dot, then drops blanks: "nul .mpq" gives "nul " and then "nul".
    std::string base = toLower(segment.substr(0, segment.find('.')));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    static const char* const devices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (const char* d : devices)
        if (base == d)
            return true;
    if (base.rfind("com", 0) != 0 && base.rfind("lpt", 0) != 0)
        return false;
    // "com1" leaves "1" and is a device; "com10" leaves two characters and is an ordinary name.
    std::string_view digit = std::string_view(base).substr(3);
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9')
        return true;
    // Superscript one, two and three in UTF-8.
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

} // namespace

bool isSafeName(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\')
        return false;
    // On Windows a colon could name a drive or an alternate data stream. Bytes from 0x80 up pass,
    // so UTF-8 names work.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == ':')
            return false;
    size_t start = 0;
    // The <= gives a trailing separator its empty last segment: for "a/" start reaches 2, the
    // size, and the name is refused.
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = name.size();
        std::string_view segment = name.substr(start, end - start);
        // "." or an empty part would name a folder (the game folder itself for ".").
        if (segment.empty() || segment == "." || segment == ".." || isDeviceName(segment))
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
