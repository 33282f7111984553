#pragma once

// The game side of the launcher: the version record and the register client, the
// game's folder, its realm list and its start.

#include "core/support/game_folder.h"
#include "core/support/result.h"

#include <memory>
#include <optional>
#include <string>

namespace brantock {

namespace http {
class Network;
}
class PatchRegisterClient;
class VersionManager;
struct DownloadContext;

// The game-side half of the launcher: owns the version store and the register
// client, finds the game, writes its realm list and starts it.
class LauncherEngine {
public:
    // The engine of one game folder: creates "Data" and "logs" there, loads the version
    // record and an empty register client.
    explicit LauncherEngine(GameFolder folder);
    ~LauncherEngine();
    LauncherEngine(const LauncherEngine&) = delete;
    LauncherEngine& operator=(const LauncherEngine&) = delete;

    VersionManager& versions() { return *versionStore; }
    const VersionManager& versions() const { return *versionStore; }
    PatchRegisterClient& patchRegister() { return *registerClient; }
    const PatchRegisterClient& patchRegister() const { return *registerClient; }
    const GameFolder& folder() const { return gameFolder; }
    const std::string& dataDir() const { return dataFolder; }
    // Every request of this launcher goes through it; closing it ends them all.
    http::Network& network() { return *net; }
    // What every download of this launcher shares (tests change its hooks).
    DownloadContext& downloads() { return *downloadContext; }

    // Fetches the register; true when it could be fetched and parsed.
    bool fetchRegister();
    // Whether the file of a patch, or every member of a bundle, is present.
    bool isInstalled(const std::string& filename) const;
    // The same below `app`, the game folder's path, which a walk over many files reads once.
    bool isInstalled(const std::string& filename, const std::string& app) const;
    // The game folder, or empty text.
    std::string findGameFolder() const;
    // Starts the game.
    Status launchGame();
    void updateRealmlist(const std::string& wowPath);

private:
    const GameFolder gameFolder;
    std::string dataFolder;
    std::unique_ptr<VersionManager> versionStore;
    std::unique_ptr<http::Network> net;
    std::unique_ptr<PatchRegisterClient> registerClient;
    std::unique_ptr<DownloadContext> downloadContext;
};

// The realm list's address derived from a base URL: scheme, port and trailing "/" removed.
std::string realmlistAddress(const std::string& baseURL);

} // namespace brantock
