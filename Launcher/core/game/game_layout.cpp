#include "core/game/game_layout.h"

#include "core/support/config.h"
#include "core/net/http.h"
#include "core/support/paths.h"
#include "core/support/text.h"
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <vector>

namespace brantock {

// Every decision here compares Windows meanings: the texts that open one file on
// Windows ("WOW.EXE", "wow.exe") are placed, staged and protected as one name.

namespace {

std::atomic<bool> sourceClientMode{false};

bool meaningEndsWith(const std::string& meaning, std::string_view suffix) {
    return meaning.size() >= suffix.size() &&
           meaning.compare(meaning.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isKzrExtensionMeaning(const std::string& meaning) {
    return meaning.rfind("extensions/", 0) == 0;
}

// The tables' names by their meanings, worked out once: the list asks for every file.
template <typename Table, typename Name> std::vector<std::string> meaningsOf(const Table& table, Name name) {
    std::vector<std::string> out;
    for (const auto& row : table)
        out.push_back(windowsMeaning(name(row)));
    return out;
}

const std::vector<std::string>& clientBinaryMeanings() {
    static const auto meanings = meaningsOf(clientBinaries, [](std::string_view n) { return n; });
    return meanings;
}

const std::vector<std::string>& kzrBinaryMeanings() {
    static const auto meanings = meaningsOf(kzrBinaries, [](const KzrBinary& b) { return b.name; });
    return meanings;
}

} // namespace

bool isMpqArchive(std::string_view name) {
    return meaningEndsWith(windowsMeaning(name), ".mpq");
}

bool isGameExecutableName(std::string_view name) {
    return windowsMeaning(name) == "wow.exe";
}

bool isClientBinary(std::string_view name) {
    const auto& known = clientBinaryMeanings();
    return std::find(known.begin(), known.end(), windowsMeaning(name)) != known.end();
}

bool isKzrExtension(std::string_view name) {
    return isKzrExtensionMeaning(windowsMeaning(name));
}

std::optional<std::string> kzrSubdir(std::string_view name) {
    std::string meaning = windowsMeaning(name);
    if (isKzrExtensionMeaning(meaning))
        return std::string();
    const auto& known = kzrBinaryMeanings();
    auto it = std::find(known.begin(), known.end(), meaning);
    if (it == known.end())
        return std::nullopt;
    return std::string(kzrBinaries[it - known.begin()].subdir);
}

std::optional<std::string> appBinarySubdir(std::string_view name) {
    if (isClientBinary(name))
        return std::string();
    return kzrSubdir(name);
}

bool isStagedKind(std::string_view name) {
    return isMpqArchive(name) || meaningEndsWith(windowsMeaning(name), ".exe") || isAppBinary(name);
}

std::string downloadBaseURL(std::string_view name) {
    if (isClientBinary(name))
        return exe64DownloadURL();
    if (kzrSubdir(name))
        return kzrDownloadURL();
    if (meaningEndsWith(windowsMeaning(name), ".exe"))
        return exeDownloadURL();
    return mpqDownloadURL();
}

std::string downloadURL(std::string_view name) {
    return downloadBaseURL(name) + http::escapePath(slashes(name));
}

std::string appBinaryPath(std::string_view name) {
    std::string dir = getAppDirectory();
    if (auto subdir = appBinarySubdir(name); subdir && !subdir->empty())
        dir = joinPath(dir, *subdir);
    return safeJoin(dir, name).value_or(std::string());
}

std::optional<std::string> installedPath(std::string_view name) {
    if (isAppBinary(name)) {
        std::string path = appBinaryPath(name);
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
          joinPath(app, "logs", "launcher.lock"), joinPath(app, "Data", "accepted_register.json"),
          joinPath(app, "Data", "accepted_register.json.tmp"), joinPath(app, "Data", "accepted_register.prev.json"),
          joinPath(app, "Data", "accepted_register.prev.json.tmp"), joinPath(app, "launcher_settings.json"),
          joinPath(app, "launcher_settings.json.tmp"), joinPath(app, "Data", "installed_sha256.json"),
          joinPath(app, "Data", "installed_sha256.json.tmp")})
        files.insert(windowsMeaning(file));
    if (auto exe = platform::executablePath()) {
        std::error_code ec;
        auto resolved = std::filesystem::canonical(platform::toPath(*exe), ec);
        std::string self = ec ? *exe : platform::fromPath(resolved);
        for (const char* suffix : {"", ".new", ".old"})
            files.insert(windowsMeaning(self + suffix));
    }
    for (const std::string& file : files)
        lastParts.insert(file.substr(file.find_last_of('/') + 1));
}

bool LauncherOwnFiles::covers(std::string_view name) const {
    // A path's meaning ends in the meaning of its last part; placing the name costs far
    // more, and a large register asks for every entry.
    if (!lastParts.count(windowsMeaning(name.substr(name.find_last_of("/\\") + 1))))
        return false;
    // Every place the file could be written: where it is installed, and by its name
    // alone in the game folder (where a bundle member or a staged copy goes).
    if (auto installed = installedPath(name); installed && files.count(windowsMeaning(*installed)))
        return true;
    if (auto plain = safeJoin(getAppDirectory(), name); plain && files.count(windowsMeaning(*plain)))
        return true;
    return false;
}

bool isSourceClientMode() {
    return sourceClientMode.load();
}

bool exchangeSourceClientMode(bool on) {
    return sourceClientMode.exchange(on);
}

std::string gameExecutable() {
    return gameExecutable(isSourceClientMode());
}

std::string gameExecutable(bool sourceClient) {
    return sourceClient ? "WowClient64.exe" : "Wow.exe";
}

bool legacyEntry(std::string_view name) {
    std::string meaning = windowsMeaning(name);
    return meaning == "wow.exe" || meaning == "kazrune";
}

bool removedBySourceClientCleanup(std::string_view name) {
    std::string meaning = windowsMeaning(name);
    if (meaning == "kazrune.dll" || meaning == "kazrunehost.exe" || meaning == "kzr-assets")
        return true;
    const std::string_view folder = "extensions/kzr-";
    return meaning.rfind(folder, 0) == 0 && meaning.find('/', folder.size()) != std::string::npos;
}

} // namespace brantock
