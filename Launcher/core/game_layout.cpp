/*
 * Works out from a register name which server folder serves it, where it is staged and installed,
 * and whether it would overwrite a file of the launcher. The answers build on each other:
 * isClientBinary and kzrSubdir feed appBinarySubdir, which decides the folder in kzrFilePath and
 * so the result of installedPath. Paths start from getAppDirectory or getTempDownloadDir, asked
 * when needed. The source-client flag is the one global; it selects the game executable and has no
 * part in placing files.
 */
#include "core/game_layout.h"

#include "core/config.h"
#include "core/http.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/platform.h"

#include <atomic>

namespace brantock {

namespace {
// Atomic, so that it can be read and switched from different threads without a lock.
std::atomic<bool> sourceClientMode{false};
} // namespace

bool isMpqArchive(std::string_view name) {
    return endsWithNoCase(name, ".mpq");
}

bool isGameExecutableName(std::string_view name) {
    return toLower(name) == "wow.exe";
}

bool isClientBinary(std::string_view name) {
    for (auto binary : clientBinaries)
        if (binary == name)
            return true;
    return false;
}

bool isKzrExtension(std::string_view name) {
    return slashes(name).rfind("Extensions/", 0) == 0;
}

std::optional<std::string> kzrSubdir(std::string_view name) {
    // Empty, because the name itself already carries the "Extensions/" folder.
    if (isKzrExtension(name))
        return std::string();
    for (const auto& bin : kzrBinaries)
        if (bin.name == name)
            return std::string(bin.subdir);
    return std::nullopt;
}

std::optional<std::string> appBinarySubdir(std::string_view name) {
    if (isClientBinary(name))
        return std::string();
    return kzrSubdir(name);
}

bool isStagedKind(std::string_view name) {
    return isMpqArchive(name) || endsWithNoCase(name, ".exe") || isAppBinary(name);
}

std::string downloadBaseURL(std::string_view name) {
    // Both tables come before the ending: "WowClient64.exe" and "KazruneHost.exe" also end in
    // ".exe" but have their own server folders.
    if (isClientBinary(name))
        return exe64DownloadURL();
    if (kzrSubdir(name))
        return kzrDownloadURL();
    if (endsWithNoCase(name, ".exe"))
        return exeDownloadURL();
    return mpqDownloadURL();
}

std::string downloadURL(std::string_view name) {
    return downloadBaseURL(name) + http::escapePath(slashes(name));
}

std::string kzrFilePath(std::string_view name) {
    std::string dir = getAppDirectory();
    // "KazruneHost.exe" gets "Utils" added; a name with an empty sub-folder, or with none, stays
    // at the top of the application directory.
    if (auto subdir = appBinarySubdir(name); subdir && !subdir->empty())
        dir = joinPath(dir, *subdir);
    return safeJoin(dir, name).value_or(std::string());
}

std::optional<std::string> installedPath(std::string_view name) {
    // Asked before the archive test, so an ".mpq" under "Extensions/" is not moved to "Data".
    if (isAppBinary(name)) {
        std::string path = kzrFilePath(name);
        return path.empty() ? std::nullopt : std::optional<std::string>(path);
    }
    std::string app = getAppDirectory();
    return safeJoin(isMpqArchive(name) ? joinPath(app, "Data") : app, name);
}

std::optional<std::string> stagingPath(std::string_view name) {
    return safeJoin(getTempDownloadDir(), name);
}

LauncherOwnFiles::LauncherOwnFiles() {
    std::string app = getAppDirectory();
    for (const auto& file :
         {joinPath(app, "debug.log"), joinPath(app, "crash.log"), joinPath(app, "Data", "client_versions.json"),
          joinPath(app, "Data", "client_versions.json.tmp"), joinPath(app, "logs", "launcher_update_attempt"),
          joinPath(app, "Data", "accepted_register.json"), joinPath(app, "Data", "accepted_register.json.tmp"),
          joinPath(app, "launcher_settings.json"), joinPath(app, "launcher_settings.json.tmp")})
        files.insert(platform::toPath(file).lexically_normal());
    if (auto exe = platform::executablePath()) {
        std::error_code ec;
        // Follows links to the program file itself; on an error the reported path is used.
        auto resolved = std::filesystem::canonical(platform::toPath(*exe), ec);
        std::string self = ec ? *exe : platform::fromPath(resolved);
        for (const char* suffix : {"", ".new", ".old"})
            files.insert(platform::toPath(self + suffix).lexically_normal());
    }
}

bool LauncherOwnFiles::covers(std::string_view name) const {
    // Every place the file could be written: where it is installed, and by its name
    // alone in the game folder (where a bundle member or a staged copy goes).
    if (auto installed = installedPath(name); installed && files.count(platform::toPath(*installed)))
        return true;
    if (auto plain = safeJoin(getAppDirectory(), name); plain && files.count(platform::toPath(*plain)))
        return true;
    return false;
}

bool isSourceClientMode() {
    return sourceClientMode.load();
}

// Returns the mode that was set before, in one step with the change, so a caller can tell whether
// it switched anything.
bool exchangeSourceClientMode(bool on) {
    return sourceClientMode.exchange(on);
}

std::string gameExecutable() {
    // Reads the mode anew each time; a caller that needs several answers for one mode should read
    // it once and use the overload below.
    return gameExecutable(isSourceClientMode());
}

std::string gameExecutable(bool sourceClient) {
    return sourceClient ? "WowClient64.exe" : "Wow.exe";
}

bool legacyEntry(std::string_view name) {
    return name == "Wow.exe" || name == "Kazrune";
}

bool removedBySourceClientCleanup(std::string_view name) {
    if (name == "Kazrune.dll" || name == "KazruneHost.exe" || name == "kzr-assets")
        return true;
    std::string path = slashes(name);
    const std::string_view extensions = "Extensions/";
    if (path.rfind(extensions, 0) != 0)
        return false;
    std::string rest = path.substr(extensions.size());
    size_t slash = rest.find('/');
    // A slash must follow the folder name: "Extensions/KZR-a/b.dll" leaves "KZR-a" and matches,
    // while "Extensions/kzr-a.dll" has no further slash and does not.
    return slash != std::string::npos && toLower(rest.substr(0, slash)).rfind("kzr-", 0) == 0;
}

} // namespace brantock
