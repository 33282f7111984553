/*
 * Finds the folder the launcher runs in and makes the subfolders it needs there, with each path
 * built from the stored root.
 */
#include "core/support/game_folder.h"

#include "platform/platform.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace brantock {

GameFolder GameFolder::ofExecutable() {
    std::error_code ec;
    std::optional<std::string> exe = platform::executablePath();
    if (!exe) {
        fs::path cwd = fs::current_path(ec);
        // If the working folder cannot be read either, the root is an empty string.
        return GameFolder(ec ? std::string() : platform::fromPath(cwd));
    }
    fs::path raw = platform::toPath(*exe);
    fs::path resolved = fs::canonical(raw, ec);
    // If the links cannot be resolved, the path as the platform reported it still gives a parent
    // folder.
    if (ec)
        resolved = raw;
    return GameFolder(platform::fromPath(resolved.parent_path()));
}

std::string GameFolder::temp() const {
    std::string dir = joinPath(root, "temp_patches");
    makeOwnFolder(root, dir);
    return dir;
}

std::pair<std::string, std::string> GameFolder::makeFolders() const {
    std::string dataDir = data(), logsDir = logs();
    makeDirs(dataDir);
    makeOwnFolder(root, logsDir);
    return {dataDir, logsDir};
}

} // namespace brantock
