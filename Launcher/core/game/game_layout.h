#pragma once

// The game folder's layout: for a register name, the server folder it is fetched
// from, where it is installed and staged, and what kind of file it is. Every other
// unit asks here; nobody else decides where a register file lives.

#include "core/support/game_folder.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace brantock {

// Files of the 64-bit client: they live in the application directory itself and
// are served from "EXE64/".
inline constexpr std::string_view clientBinaries[] = {"WowClient64.exe", "XvidDecoder.dll"};

// Files of the Kazrune extension and the sub-folder of the application directory
// they belong in (empty: the application directory itself).
struct KzrBinary {
    std::string_view name;
    std::string_view subdir;
};
inline constexpr KzrBinary kzrBinaries[] = {
    {"Kazrune.dll", ""},
    {"d3d9.dll", ""},
    {"KazruneHost.exe", "Utils"},
    {"kzr-assets", ""},
};

// Every name below is compared by its Windows meaning (windowsMeaning in core/paths.h):
// "WOW.EXE" is the game executable as "Wow.exe" is, on every platform.

// What a register name is, worked out once from its Windows meaning. The kinds are
// tested in this order: an MPQ archive under "Extensions/" is an archive.
enum class FileKind {
    MpqArchive,     // ends in ".mpq": always staged, moved into "Data" when the game is closed
    AppBinary,      // a client, extension or Kazrune file: in the application directory's sub-folder
    GameExecutable, // "Wow.exe"
    Program,        // any other ".exe"
    Other,
};

// The server folder a name is fetched from.
enum class ServerFolder { Exe64, Kzr, Exe, Mpq };

struct FileClass {
    FileKind kind = FileKind::Other;
    ServerFolder folder = ServerFolder::Mpq;
    // The sub-folder of the application directory of an application binary (also of an
    // archive under "Extensions/", which is installed there); nullopt for other names.
    std::optional<std::string> appSubdir;
};

FileClass classify(std::string_view name);

// Where a download of a name comes from and lands.
struct FilePlacement {
    std::string url;
    // Where the verified download is put: the staging folder or its final place. Empty
    // for a name that could leave the game folder.
    std::string path;
    bool staged = false;        // `path` is in the staging folder
    bool stagedForGame = false; // staged only because the game is running
    // Where the file lives once installed (installedPath); nullopt for an unsafe name.
    std::optional<std::string> installed;
};

// `gameRunning` is asked only for the kinds whose place depends on it (application
// binaries and "Wow.exe"); an archive always goes to the staging folder first.
FilePlacement placementOf(const GameFolder& folder, std::string_view name, const FileClass& file,
                          const std::function<bool()>& gameRunning);

// The name ends in ".mpq".
bool isMpqArchive(std::string_view name);
// The name is "Wow.exe".
bool isGameExecutableName(std::string_view name);
bool isClientBinary(std::string_view name);
// Whether a name lies under "Extensions/" ("\" counts as "/").
bool isKzrExtension(std::string_view name);

// The sub-folder of an extension file (empty) or of a name in the Kazrune table;
// nullopt otherwise.
std::optional<std::string> kzrSubdir(std::string_view name);

// The sub-folder of an application binary (a client file, an extension file or a
// Kazrune file); nullopt for every other name.
std::optional<std::string> appBinarySubdir(std::string_view name);
inline bool isAppBinary(std::string_view name) {
    return appBinarySubdir(name).has_value();
}

// The kinds of file that wait in the staging folder until the game has closed:
// MPQ archives, programs (".exe") and application binaries.
bool isStagedKind(std::string_view name);

// URL of the server folder that serves `name`.
std::string downloadBaseURL(std::string_view name);
std::string downloadBaseURL(const FileClass& file);
// The URL `name` is fetched from: its server folder followed by the name, "\" turned
// into "/" and the bytes a URL path cannot carry percent-encoded.
std::string downloadURL(std::string_view name);
std::string downloadURL(std::string_view name, const FileClass& file);

// The place of a name that lives relative to `app`, the game folder (an application
// binary in its sub-folder, anything else at the top); empty text for a name that
// could leave the game folder.
std::string appBinaryPath(std::string_view name, const std::string& app);
std::string appBinaryPath(std::string_view name, const FileClass& file, const std::string& app);

// Where an installed register file lives: an application binary at appBinaryPath, an
// MPQ archive in "Data", anything else in the application directory. nullopt for a
// name that could leave the game folder.
std::optional<std::string> installedPath(std::string_view name, const std::string& app);
std::optional<std::string> installedPath(std::string_view name, const FileClass& file, const std::string& app);

// The staging folder joined with `name`; nullopt for a name that could leave it.
std::optional<std::string> stagingPath(const GameFolder& folder, std::string_view name);

// The launcher's own files, which no register file may be written over: its
// executable and the ".new" and ".old" beside it, "debug.log", "crash.log", the
// version record, the record of installed files' SHA-256, the settings, the update marker and the folder lock. Built
// once, asked for every name.
class LauncherOwnFiles {
public:
    explicit LauncherOwnFiles(const std::string& app);
    bool covers(std::string_view name) const;

private:
    std::set<std::string> files;     // Windows meanings of the full paths
    std::set<std::string> lastParts; // and of their last parts: most names are ruled out by these alone
    std::string app;
};

// "WowClient64.exe" in source-client mode (the register distributes it), "Wow.exe"
// otherwise.
std::string gameExecutable(bool sourceClient);

// The register keys that source-client mode hides.
bool legacyEntry(std::string_view name);

// Whether the files of the retired Kazrune extension that the 64-bit client's
// clean-up always deletes include this name (Kazrune.dll, KazruneHost.exe,
// kzr-assets and files in an "Extensions/kzr-..." folder). Downloading one in
// source-client mode would only see it deleted again.
bool removedBySourceClientCleanup(std::string_view name);

} // namespace brantock
