#pragma once

// The game folder, the launcher's own folders, and the one rule that turns a register
// name into a local path.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brantock {

// The folder of the launcher's own executable, which is the game folder. Computed
// afresh on every call.
std::string getAppDirectory();

// Creates "Data" and "logs" in the application directory and returns both paths.
std::pair<std::string, std::string> ensureDirectories();

// "temp_patches" in the application directory, created before it is returned.
std::string getTempDownloadDir();

// True only for an existing path that is not a folder.
bool fileExists(const std::string& path);

// Joins path parts with the platform's separator and cleans the result.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);
std::string parentPath(std::string_view path);

// Creates a folder and its missing parents with mode 0755; false when it is not there afterwards.
bool makeDirs(const std::string& path);

// Whether a name from the register may be turned into a local path: it must not be
// empty, absolute, carry a drive letter or any ":", hold a ".." segment, a Windows
// device name (CON, NUL, COM1, ...) or a control character. "\" counts as a folder
// separator, as "/" does.
bool isSafeName(std::string_view name);

// `base` joined with a register name whose "\" and "/" both separate folders;
// nullopt when the name is not safe.
std::optional<std::string> safeJoin(std::string_view base, std::string_view name);

// Tests only: makes getAppDirectory answer `dir` (empty text restores the default).
void setAppDirectoryForTesting(const std::string& dir);

} // namespace brantock
