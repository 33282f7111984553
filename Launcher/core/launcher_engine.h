#pragma once

#include <memory>
#include <optional>
#include <string>

namespace brantock {

class PatchRegisterClient;
class VersionManager;

// The game-side half of the launcher: owns the version store and the register
// client, finds the game, writes its realm list and starts it.
class LauncherEngine {
public:
    LauncherEngine();
    ~LauncherEngine();

    std::unique_ptr<class VersionManager> VersionManager;
    std::unique_ptr<class PatchRegisterClient> PatchRegister;
    std::string dataDir;

    // Fetches the register; true when it could be fetched and parsed.
    bool TestConnection();
    // Whether the file of a patch, or every member of a bundle, is present.
    bool CheckFileExists(const std::string& filename) const;
    // The game folder, or empty text.
    std::string FindWowInstallation() const;
    // Starts the game; nullopt on success, otherwise the error's text.
    std::optional<std::string> LaunchGame();
    void updateRealmlist(const std::string& wowPath);
};

std::unique_ptr<LauncherEngine> NewLauncherEngine();

// The realm list's address derived from a base URL: scheme, port and trailing "/" removed.
std::string realmlistAddress(const std::string& baseURL);

} // namespace brantock
