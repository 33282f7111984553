#include "core/launcher/launcher_engine.h"

#include "core/support/config.h"
#include "core/download/download_context.h"
#include "core/game/game_layout.h"
#include "core/launcher/legacy_removal.h"
#include "core/support/logger.h"
#include "core/register/patch_register.h"
#include "core/support/paths.h"
#include "core/support/text.h"
#include "core/files/version_manager.h"
#include "platform/platform.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

namespace brantock {

namespace {

std::string findInstallation(const std::string& app, const std::string& exe, bool sourceClient) {
    if (fileExists(joinPath(app, exe)))
        return app;
    // The 64-bit client is only ever used from the launcher's own folder.
    if (sourceClient)
        return "";
    std::vector<std::string> candidates = {
        "C:\\Program Files\\World of Warcraft", "C:\\Program Files (x86)\\World of Warcraft",
        "C:\\Games\\World of Warcraft",         "D:\\Games\\World of Warcraft",
        "E:\\Games\\World of Warcraft",
    };
    if (auto home = platform::homeDirectory())
        candidates.push_back(joinPath(*home, "Desktop", "World of Warcraft"));
    for (const auto& dir : candidates)
        if (fileExists(joinPath(dir, exe)))
            return dir;
    return "";
}

// The program to start and its arguments. Off Windows, a game that is no native
// program (ELF or "#!" script) is a Windows executable and runs under Wine.
std::pair<std::string, std::vector<std::string>> gameCommand(const std::string& exePath) {
#ifndef _WIN32
    unsigned char head[4] = {};
    auto f = platform::File::open(exePath, platform::File::Mode::Read);
    size_t got = f ? f->readAt(0, head, sizeof head).value_or(0) : 0;
    bool elf = got == 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
    bool script = got >= 2 && head[0] == '#' && head[1] == '!';
    // An unreadable file is started as it is, so that the error names the real cause.
    if (got > 0 && !elf && !script) {
        const char* wine = std::getenv("WINE");
        return {wine && *wine ? wine : "wine", {exePath}};
    }
    // Patches are installed without execute permission, which a Windows game under
    // Wine does not need; a native one the launcher installed must still start. A
    // failure here shows as the start's own error.
    if (elf || script) {
        std::error_code ec;
        auto path = platform::toPath(exePath);
        auto perms = std::filesystem::status(path, ec).permissions();
        if (!ec && (perms & std::filesystem::perms::owner_exec) == std::filesystem::perms::none)
            std::filesystem::permissions(path, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add,
                                         ec);
    }
#endif
    return {exePath, {}};
}

} // namespace

LauncherEngine::LauncherEngine(GameFolder folder)
    : gameFolder(std::move(folder)), dataFolder(gameFolder.makeFolders().first),
      versionStore(std::make_unique<VersionManager>(gameFolder)), net(std::make_unique<http::Network>()),
      registerClient(std::make_unique<PatchRegisterClient>(gameFolder, net.get())),
      downloadContext(std::make_unique<DownloadContext>()) {
    downloadContext->network = net.get();
}

LauncherEngine::~LauncherEngine() = default;

bool LauncherEngine::fetchRegister() {
    return registerClient->fetch();
}

bool LauncherEngine::isInstalled(const std::string& filename) const {
    return isInstalled(filename, gameFolder.path());
}

bool LauncherEngine::isInstalled(const std::string& filename, const std::string& app) const {
    if (auto members = registerClient->bundleFiles(filename)) {
        for (const auto& member : *members)
            if (!fileExists(appBinaryPath(member.name, classify(member.name), app)))
                return false;
        return true;
    }
    auto path = installedPath(filename, classify(filename), app);
    return path && fileExists(*path);
}

std::string LauncherEngine::findGameFolder() const {
    bool sourceClient = registerClient->sourceClientMode();
    return findInstallation(gameFolder.path(), gameExecutable(sourceClient), sourceClient);
}

Status LauncherEngine::launchGame() {
    // One reading of the mode decides the executable and the clean-up: a register
    // fetch on another task may switch it meanwhile.
    const bool sourceClient = registerClient->sourceClientMode();
    const std::string exe = gameExecutable(sourceClient);

    std::string wowPath = findInstallation(gameFolder.path(), exe, sourceClient);
    if (wowPath.empty()) {
        logError("WoW executable not found: " + exe);
        return Error{strf("%s was not found in the game directory", exe.c_str())};
    }

    if (sourceClient) {
        removeKazrune(wowPath);
        std::string d3d9 = joinPath(wowPath, "d3d9.dll");
        if (is32BitPE(d3d9)) {
            logError("32-bit d3d9.dll still present: " + d3d9);
            return Error{strf("the old Kazrune d3d9.dll could not be removed from %s; delete it and launch again",
                              wowPath.c_str())};
        }
    }

    updateRealmlist(wowPath);

    std::string exePath = joinPath(wowPath, exe);
    logInfo(strf("Launching game: %s", exePath.c_str()));
    auto [program, args] = gameCommand(exePath);
    std::string error;
    auto game = platform::startProcess(program, args, wowPath, &error);
    if (!game) {
        logError(strf("Failed to launch game: %s", error.c_str()));
        return Error{strf("could not start %s: %s", exe.c_str(), error.c_str())};
    }
    // Reaps the game when it ends; nobody needs the outcome.
    try {
        std::thread([process = std::move(*game)]() mutable { process.wait(); }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the game runs all the same and is reaped when the launcher ends.
    }
    return {};
}

void LauncherEngine::updateRealmlist(const std::string& wowPath) {
    std::string dir = joinPath(wowPath, "Data", "enUS");
    if (staysInFolder(wowPath, joinPath(dir, "realmlist.wtf")))
        makeDirs(dir);
    std::string file = joinPath(dir, "realmlist.wtf");
    std::string address = realmlistAddress(baseURL());
    std::string content = strf("set realmlist %s\n", address.c_str());

    auto f = openOwnFile(file, platform::File::Mode::Truncate, 0644, wowPath);
    std::string error = f.error();
    bool ok = f && f->writeAll(content.data(), content.size(), &error) && f->close(&error);
    if (!ok) {
        logWarning(strf("Failed to update realmlist: %s", error.c_str()));
        return;
    }
    logInfo(strf("Updated realmlist: %s", address.c_str()));
}

std::string realmlistAddress(const std::string& baseURL) {
    std::string_view rest = baseURL;
    for (std::string_view scheme : {"http://", "https://"})
        if (rest.substr(0, scheme.size()) == scheme)
            rest.remove_prefix(scheme.size());
    rest = rest.substr(0, rest.find(':'));
    while (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    return std::string(rest);
}

} // namespace brantock
