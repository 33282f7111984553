#include "core/files/staging.h"

#include "core/files/checksum.h"
#include "core/game/game_layout.h"
#include "core/net/http.h"
#include "core/support/logger.h"
#include "core/register/patch_register.h"
#include "core/support/paths.h"
#include "core/support/text.h"
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace brantock {

namespace {

// The start-up install and the game watch may fall due together; their passes would
// otherwise validate and move the same files at once.
std::mutex installMu;

// Entries of a folder sorted by name, of the kind they are themselves: a link is
// neither file nor folder, so no walk follows one out or loops.
struct Entry {
    fs::path path;
    std::string name;
    bool folder = false;
    bool file = false;
};

std::optional<std::vector<Entry>> listSorted(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return std::nullopt;
    std::vector<Entry> entries;
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        auto st = it->symlink_status(kind);
        if (kind)
            continue;
        entries.push_back(
            {it->path(), platform::fromPath(it->path().filename()), fs::is_directory(st), fs::is_regular_file(st)});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

void walkFiles(const fs::path& root, const fs::path& dir, std::vector<std::string>& out) {
    auto entries = listSorted(dir);
    if (!entries)
        return;
    for (const auto& e : *entries) {
        if (e.folder)
            walkFiles(root, e.path, out);
        else if (e.file)
            out.push_back(slashes(platform::fromPath(e.path.lexically_relative(root))));
    }
}

// The names a pass must leave alone: the patches in transfer and, for a bundle, its members.
std::set<std::string> namesInTransfer(const PatchRegisterClient& pr, const std::vector<std::string>& inTransfer) {
    std::set<std::string> names;
    for (const auto& patch : inTransfer) {
        if (patch.empty())
            continue;
        names.insert(patch);
        if (auto members = pr.bundleFiles(patch))
            for (const auto& m : *members)
                names.insert(m.name);
    }
    return names;
}

// Whether a staged copy may still be installed: made for the register's version of
// its entry, or of no known origin (staged by an older launcher; its size decides).
bool originStillCurrent(const PatchRegisterClient& pr, const std::string& name,
                        const std::optional<StagedOrigin>& origin) {
    if (!origin)
        return true;
    std::optional<std::string> now = pr.versionOf(origin->entry);
    if (now && *now == origin->version)
        return true;
    logError(strf("Pending patch validation: FAILED for %s (downloaded for %s v%s, the register has %s)", name.c_str(),
                  origin->entry.c_str(), origin->version.c_str(), now ? ("v" + *now).c_str() : "no such entry"));
    return false;
}

// One small file per staged copy, "temp_patches/.origins/<name>": the entry on the
// first line, the version on the second. Written and removed with its copy, so a
// stream of staged downloads costs one small write each.
std::optional<std::string> originPath(const GameFolder& folder, const std::string& stagedName) {
    std::string dir = joinPath(folder.temp(), ".origins");
    return safeJoin(dir, stagedName);
}

} // namespace

void rememberStagedOrigin(const GameFolder& folder, const std::string& stagedName, const StagedOrigin& origin) {
    auto path = originPath(folder, stagedName);
    if (!path || !makeOwnFolder(folder.path(), joinPath(folder.temp(), ".origins")) || !folder.holds(*path) ||
        !makeDirs(parentPath(*path)))
        return;
    std::string error;
    if (!platform::writeFileAtomically(*path, origin.entry + "\n" + origin.version + "\n", 0644, &error))
        logWarning("Failed to save the version of staged " + stagedName + ": " + error);
}

std::optional<StagedOrigin> stagedOrigin(const GameFolder& folder, const std::string& stagedName) {
    auto path = originPath(folder, stagedName);
    if (!path)
        return std::nullopt;
    auto text = platform::readWholeFile(*path, 4096);
    if (!text)
        return std::nullopt;
    size_t first = text->find('\n');
    size_t second = first == std::string::npos ? std::string::npos : text->find('\n', first + 1);
    if (second == std::string::npos)
        return std::nullopt;
    return StagedOrigin{text->substr(0, first), text->substr(first + 1, second - first - 1)};
}

void forgetStagedOrigin(const GameFolder& folder, const std::string& stagedName) {
    if (auto path = originPath(folder, stagedName)) {
        std::error_code ec;
        fs::remove(platform::toPath(*path), ec);
    }
}

std::vector<std::string> stagedNames(const std::string& tempDir) {
    std::vector<std::string> names;
    fs::path root = platform::toPath(tempDir);
    auto top = listSorted(root);
    if (!top)
        return names;
    // Only plain files count; the launcher's own notes start with a dot.
    for (const auto& e : *top)
        if (e.file && e.name.front() != '.')
            names.push_back(e.name);
    // A link in the place of the staged extensions' folder is never followed.
    std::error_code ec;
    if (fs::symlink_status(root / "Extensions", ec).type() == fs::file_type::directory)
        walkFiles(root, root / "Extensions", names);
    return names;
}

std::vector<std::string> getPendingPatches(const GameFolder& folder, const std::string& excludeDownloading) {
    std::vector<std::string> pending;
    for (auto& name : stagedNames(folder.temp()))
        if (isStagedKind(name) && (excludeDownloading.empty() || name != excludeDownloading))
            pending.push_back(std::move(name));
    return pending;
}

std::vector<std::string> getPendingPatches(const PatchRegisterClient& pr, const std::string& excludeDownloading) {
    return getPendingPatches(pr, std::vector<std::string>{excludeDownloading});
}

std::vector<std::string> getPendingPatches(const PatchRegisterClient& pr,
                                           const std::vector<std::string>& excludeDownloading) {
    std::vector<std::string> pending;
    auto doc = pr.document();
    const bool windowsNames = pr.folder().windowsNames();
    for (const auto& listed : stagedNames(pr.folder().temp())) {
        std::string name = registerNameOfStaged(*doc, listed, windowsNames);
        if (isStagedKind(name) &&
            std::find(excludeDownloading.begin(), excludeDownloading.end(), name) == excludeDownloading.end())
            pending.push_back(std::move(name));
    }
    return pending;
}

std::string registerNameOfStaged(const PatchRegister& document, const std::string& listed, bool windowsNames) {
    if (!windowsNames || document.patches.count(listed))
        return listed;
    const std::string meaning = windowsMeaning(listed);
    std::string found;
    for (const auto& [key, entry] : document.patches) {
        if (found.empty() && windowsMeaning(key) == meaning)
            found = key;
        for (const auto& member : entry.files) {
            if (member.name == listed)
                return listed;
            if (found.empty() && windowsMeaning(member.name) == meaning)
                found = member.name;
        }
    }
    return found.empty() ? listed : found;
}

void discardStaleStaged(const PatchRegisterClient& pr, HashCache* cache) {
    const GameFolder& folder = pr.folder();
    std::string temp = folder.temp();
    auto doc = pr.document();
    const bool windowsNames = folder.windowsNames();
    for (const auto& listed : stagedNames(temp)) {
        const std::string name = registerNameOfStaged(*doc, listed, windowsNames);
        if (pr.memberChecksum(name).empty())
            continue;
        auto staged = safeJoin(temp, listed);
        if (!staged || !folder.holds(*staged) || checksumMatches(pr, name, *staged, cache))
            continue;
        logInfo("Discarding stale staged " + name);
        std::error_code ec;
        fs::remove(platform::toPath(*staged), ec);
        forgetStagedOrigin(folder, listed);
    }
}

InstallResult installPendingPatches(const PatchRegisterClient& pr, const std::string& inTransfer) {
    return installPendingPatches(pr, [&inTransfer] { return std::vector<std::string>{inTransfer}; });
}

InstallResult installPendingPatches(const PatchRegisterClient& pr, const std::function<std::string()>& inTransfer) {
    return installPendingPatches(pr, [&inTransfer] { return std::vector<std::string>{inTransfer()}; });
}

InstallResult installPendingPatches(const PatchRegisterClient& pr,
                                    const std::function<std::vector<std::string>()>& inTransfer) {
    std::lock_guard lock(installMu);
    InstallResult result;
    const GameFolder& folder = pr.folder();
    makeDirs(folder.data());
    std::string temp = folder.temp();
    auto doc = pr.document();
    const bool windowsNames = folder.windowsNames();

    // The file on disk goes by its listed name, everything the register decides by the
    // register's name for it.
    for (const auto& listed : stagedNames(temp)) {
        const std::string name = registerNameOfStaged(*doc, listed, windowsNames);
        // Asked for every file: a download that starts during the pass is left alone.
        const FileClass file = classify(name);
        if (file.kind == FileKind::Other || namesInTransfer(pr, inTransfer()).count(name))
            continue;
        // A name the launcher did not write (one that could leave the game folder) stays where it is.
        auto staged = safeJoin(temp, listed);
        if (!staged)
            continue;
        std::string target = installedPath(name, file, folder.path()).value_or(std::string());
        const char* n = name.c_str();
        if (!folder.holds(*staged) || !folder.holds(target)) {
            result.failedPatches.push_back(name);
            logError(strf("Failed to install pending patch %s: %s leads out of the game folder", n,
                          parentPath(folder.holds(*staged) ? target : *staged).c_str()));
            continue;
        }
        if (file.appSubdir)
            makeDirs(parentPath(target));

        std::optional<StagedOrigin> origin = stagedOrigin(folder, listed);
        // Without a register there is nothing newer to compare with, and asking an
        // unreachable server for sizes could take long: a copy this launcher staged
        // passed every check when it was downloaded, so it installs as the version it
        // was downloaded for rather than being thrown away while the server is down.
        bool verifiedOnArrival = origin && !pr.fetched();
        if (verifiedOnArrival)
            logInfo(
                strf("Pending patch validation: no register to compare with; installing %s as downloaded for %s v%s", n,
                     origin->entry.c_str(), origin->version.c_str()));
        else if (!originStillCurrent(pr, name, origin) || !validatePendingPatchFile(pr, name, *staged)) {
            logError(strf("Pending patch validation failed: %s - removing", n));
            result.failedPatches.push_back(name);
            result.validationFailed.push_back(name);
            std::error_code ec;
            fs::remove(platform::toPath(*staged), ec);
            forgetStagedOrigin(folder, listed);
            continue;
        }
        // One rename replaces the old file, so a failed move leaves it in place.
        std::string error;
        if (!platform::replaceFile(*staged, target, &error)) {
            result.failedPatches.push_back(name);
            logError(strf("Failed to install pending patch %s: %s", n, error.c_str()));
            continue;
        }
        logInfo(strf("Installed pending patch: %s", n));
        ++result.installedCount;
        if (origin)
            result.origins[name] = *origin;
        forgetStagedOrigin(folder, listed);
    }
    return result;
}

bool validatePendingPatchFile(const PatchRegisterClient& pr, const std::string& filename, const std::string& tempFile) {
    const char* name = filename.c_str();
    if (hasChecksum(pr, filename)) {
        bool ok = checksumMatches(pr, filename, tempFile);
        logInfo(strf("Pending patch checksum validation: %s for %s", ok ? "true" : "false", name));
        return ok;
    }
    int64_t serverSize = getServerFileSize(downloadURL(filename), pr.network());
    if (serverSize < 0) {
        logWarning(strf("Could not get server file size for %s - skipping validation", name));
        return true;
    }
    std::error_code ec;
    auto size = fs::file_size(platform::toPath(tempFile), ec);
    if (ec) {
        logError(strf("Error stating pending patch %s: %s", name, ec.message().c_str()));
        return false;
    }
    auto staged = static_cast<int64_t>(size);
    if (staged == serverSize) {
        logInfo(strf("Pending patch validation: PASSED for %s", name));
        return true;
    }
    logError(strf("Pending patch validation: FAILED for %s (expected %lld, got %lld)", name,
                  static_cast<long long>(serverSize), static_cast<long long>(staged)));
    return false;
}

int64_t getServerFileSize(const std::string& url, const http::Network* network) {
    http::Options options;
    options.network = network;
    options.timeoutSeconds = 30;
    options.head = true;
    http::Result result = http::request(url, options, nullptr, nullptr);
    return result.responded ? result.response.contentLength : -1;
}

} // namespace brantock
