/*
 * Turns a register name into its download URL, its installed path and its staging place. classify
 * reduces the name to its Windows meaning once and yields a FileClass, from which the other
 * answers follow. Overloads that take only a name classify it and pass on to those that take a
 * FileClass, so a caller with several questions about one name can classify it once. A name that
 * safeJoin refuses comes back as nullopt or as empty text. LauncherOwnFiles gathers the protected
 * paths in its constructor and then only looks names up.
 */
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

// The size test must come first: for a shorter meaning the subtraction would wrap around and
// compare would throw. The suffix has to be in lower case already, as nothing is folded here.
bool meaningEndsWith(const std::string& meaning, std::string_view suffix) {
    return meaning.size() >= suffix.size() &&
           meaning.compare(meaning.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// rfind from position 0 can match only at the start, so this is a prefix test: "extensions/a.dll"
// passes, "data/extensions/a.dll" does not.
bool isKzrExtensionMeaning(const std::string& meaning) {
    return meaning.rfind("extensions/", 0) == 0;
}

// The tables' names by their meanings, worked out once: the list asks for every file.
template <typename Table, typename Name> std::vector<std::string> meaningsOf(const Table& table, Name name) {
    std::vector<std::string> out;
    // Keeps the order of the table, since classify uses a position in the result as an index into
    // kzrBinaries.
    for (const auto& row : table)
        out.push_back(windowsMeaning(name(row)));
    return out;
}

const std::vector<std::string>& clientBinaryMeanings() {
    // Built by the first call, even when several threads arrive together; the returned reference
    // stays good afterwards.
    static const auto meanings = meaningsOf(clientBinaries, [](std::string_view n) { return n; });
    return meanings;
}

const std::vector<std::string>& kzrBinaryMeanings() {
    static const auto meanings = meaningsOf(kzrBinaries, [](const KzrBinary& b) { return b.name; });
    return meanings;
}

} // namespace

FileClass classify(std::string_view name) {
    const std::string meaning = windowsMeaning(name);
    FileClass file;
    const bool exe = meaningEndsWith(meaning, ".exe");
    const auto& clients = clientBinaryMeanings();
    const auto& kzr = kzrBinaryMeanings();
    // The tables are asked before the ending: "WowClient64.exe" and "KazruneHost.exe" also end in
    // ".exe" and would otherwise be fetched from the Exe folder.
    if (std::find(clients.begin(), clients.end(), meaning) != clients.end()) {
        file.folder = ServerFolder::Exe64;
        // Empty text is not the same as nullopt: a present value marks an application binary, and
        // its being empty means no sub-folder.
        file.appSubdir = std::string();
    } else if (isKzrExtensionMeaning(meaning)) {
        file.folder = ServerFolder::Kzr;
        file.appSubdir = std::string();
    } else if (auto it = std::find(kzr.begin(), kzr.end(), meaning); it != kzr.end()) {
        file.folder = ServerFolder::Kzr;
        // "KazruneHost.exe" is found at position 2, whose row gives "Utils".
        file.appSubdir = std::string(kzrBinaries[it - kzr.begin()].subdir);
    } else {
        file.folder = exe ? ServerFolder::Exe : ServerFolder::Mpq;
    }
    // The kind is chosen apart from the folder, so "Extensions/a.mpq" is an MpqArchive that is
    // still served from Kzr and keeps its empty appSubdir.
    if (meaningEndsWith(meaning, ".mpq"))
        file.kind = FileKind::MpqArchive;
    else if (file.appSubdir)
        file.kind = FileKind::AppBinary;
    else if (meaning == "wow.exe")
        file.kind = FileKind::GameExecutable;
    else if (exe)
        file.kind = FileKind::Program;
    return file;
}

FilePlacement placementOf(const GameFolder& folder, std::string_view name, const FileClass& file,
                          const std::function<bool()>& gameRunning) {
    FilePlacement p;
    p.url = downloadURL(name, file);
    p.installed = installedPath(name, file, folder.path());
    // An unsafe name leaves here with its URL filled in but an empty path, and gameRunning is not
    // asked.
    if (!isSafeName(name))
        return p;
    switch (file.kind) {
    case FileKind::MpqArchive:
        p.staged = true;
        break;
    case FileKind::AppBinary:
    case FileKind::GameExecutable:
        // One answer sets both flags, so they agree even if the game starts or ends meanwhile.
        p.staged = p.stagedForGame = gameRunning();
        break;
    default:
        break;
    }
    // Staging ignores the sub-folder: "KazruneHost.exe" waits at the top of the staging folder
    // while the game runs, and otherwise goes straight to "Utils".
    if (p.staged)
        p.path = stagingPath(folder, name).value_or(std::string());
    else if (file.kind == FileKind::AppBinary)
        p.path = appBinaryPath(name, file, folder.path());
    else
        p.path = safeJoin(folder.path(), name).value_or(std::string());
    return p;
}

bool isMpqArchive(std::string_view name) {
    return meaningEndsWith(windowsMeaning(name), ".mpq");
}

bool isGameExecutableName(std::string_view name) {
    return windowsMeaning(name) == "wow.exe";
}

bool isClientBinary(std::string_view name) {
    return classify(name).folder == ServerFolder::Exe64;
}

bool isKzrExtension(std::string_view name) {
    return isKzrExtensionMeaning(windowsMeaning(name));
}

std::optional<std::string> kzrSubdir(std::string_view name) {
    FileClass file = classify(name);
    // The folder is tested because client binaries carry an appSubdir too.
    return file.folder == ServerFolder::Kzr ? file.appSubdir : std::nullopt;
}

std::optional<std::string> appBinarySubdir(std::string_view name) {
    return classify(name).appSubdir;
}

bool isStagedKind(std::string_view name) {
    return classify(name).kind != FileKind::Other;
}

std::string downloadBaseURL(std::string_view name) {
    return downloadBaseURL(classify(name));
}

std::string downloadBaseURL(const FileClass& file) {
    switch (file.folder) {
    case ServerFolder::Exe64:
        return exe64DownloadURL();
    case ServerFolder::Kzr:
        return kzrDownloadURL();
    case ServerFolder::Exe:
        return exeDownloadURL();
    case ServerFolder::Mpq:
        break;
    }
    return mpqDownloadURL();
}

std::string downloadURL(std::string_view name) {
    return downloadURL(name, classify(name));
}

std::string downloadURL(std::string_view name, const FileClass& file) {
    return downloadBaseURL(file) + http::escapePath(slashes(name));
}

std::string appBinaryPath(std::string_view name, const std::string& app) {
    return appBinaryPath(name, classify(name), app);
}

std::string appBinaryPath(std::string_view name, const FileClass& file, const std::string& app) {
    std::string dir = app;
    if (file.appSubdir && !file.appSubdir->empty())
        dir = joinPath(dir, *file.appSubdir);
    return safeJoin(dir, name).value_or(std::string());
}

std::optional<std::string> installedPath(std::string_view name, const std::string& app) {
    return installedPath(name, classify(name), app);
}

std::optional<std::string> installedPath(std::string_view name, const FileClass& file, const std::string& app) {
    // Tested before the archive kind, so "Extensions/a.mpq" is installed under "Extensions" and
    // not in "Data".
    if (file.appSubdir) {
        std::string path = appBinaryPath(name, file, app);
        // appBinaryPath reports a refused name as empty text; callers of this function expect
        // nullopt.
        return path.empty() ? std::nullopt : std::optional<std::string>(path);
    }
    return safeJoin(file.kind == FileKind::MpqArchive ? joinPath(app, "Data") : app, name);
}

std::optional<std::string> stagingPath(const GameFolder& folder, std::string_view name) {
    return safeJoin(folder.temp(), name);
}

LauncherOwnFiles::LauncherOwnFiles(const std::string& app) : app(app) {
    // Files that are written through a ".tmp" neighbour are listed together with it.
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
        // Resolves links, so that the program file itself is protected when the launcher was
        // started through one. If that fails, the path is taken as the platform reports it.
        auto resolved = std::filesystem::canonical(platform::toPath(*exe), ec);
        std::string self = ec ? *exe : platform::fromPath(resolved);
        for (const char* suffix : {"", ".new", ".old"})
            files.insert(windowsMeaning(self + suffix));
    }
    // Has to follow all insertions into files, or covers would rule out a protected name by its
    // last part.
    for (const std::string& file : files)
        lastParts.insert(file.substr(file.find_last_of('/') + 1));
}

// "Data/client_versions.json" is covered. "client_versions.json" passes the test of the last part
// but is not, because it would land at the top of the game folder.
bool LauncherOwnFiles::covers(std::string_view name) const {
    // A path's meaning ends in the meaning of its last part; placing the name costs far
    // more, and a large register asks for every entry.
    if (!lastParts.count(windowsMeaning(name.substr(name.find_last_of("/\\") + 1))))
        return false;
    // Every place the file could be written: where it is installed, and by its name
    // alone in the game folder (where a bundle member or a staged copy goes).
    if (auto installed = installedPath(name, app); installed && files.count(windowsMeaning(*installed)))
        return true;
    if (auto plain = safeJoin(app, name); plain && files.count(windowsMeaning(*plain)))
        return true;
    return false;
}

std::string gameExecutable(bool sourceClient) {
    return sourceClient ? "WowClient64.exe" : "Wow.exe";
}

bool legacyEntry(std::string_view name) {
    std::string meaning = windowsMeaning(name);
    // Whole names only: "Kazrune.dll" does not match here but in removedBySourceClientCleanup.
    return meaning == "wow.exe" || meaning == "kazrune";
}

bool removedBySourceClientCleanup(std::string_view name) {
    std::string meaning = windowsMeaning(name);
    if (meaning == "kazrune.dll" || meaning == "kazrunehost.exe" || meaning == "kzr-assets")
        return true;
    const std::string_view folder = "extensions/kzr-";
    // The search starts behind the prefix, so a slash found there proves a folder:
    // "extensions/kzr-a/b.dll" matches, the plain file "extensions/kzr-a.dll" does not.
    return meaning.rfind(folder, 0) == 0 && meaning.find('/', folder.size()) != std::string::npos;
}

} // namespace brantock
