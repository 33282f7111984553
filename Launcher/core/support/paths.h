#pragma once

// The game folder, the launcher's own folders, and the one rule that turns a register
// name into a local path.

#include "core/support/result.h"
#include "platform/platform.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brantock {

// True only for an existing path that is not a folder.
bool fileExists(const std::string& path);

// Joins path parts with the platform's separator and cleans the result.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);
std::string parentPath(std::string_view path);

// Creates a folder and its missing parents with mode 0755; false when it is not there afterwards.
bool makeDirs(const std::string& path);

// Whether a name from the register may be turned into a local path: it must not be
// empty, absolute, carry a drive letter or any ":" (which also names NTFS streams),
// hold a "..", a "." or an empty segment, a segment that ends in a dot or a blank
// (Windows drops them and opens another file), a segment shaped like a short 8.3
// name ("BRANTO~1.EXE", an alias of a long name on volumes that keep them), a Windows
// device name (CON, NUL, COM1, ...) or a control character. "\" counts as a folder
// separator, as "/" does. The same on every platform, so that a register that works
// on Linux does nothing else on Windows.
bool isSafeName(std::string_view name);

// A name as Windows reads it, so that two names compare equal exactly when they open
// one file there: "/" for every separator, the dots and blanks at the end of each
// segment dropped, and letters in lower case. ASCII, Latin-1, Latin Extended-A, Greek
// and Cyrillic letters are folded; Windows folds the rest of Unicode too (by the
// volume's upcase table), which this leaves as it is.
std::string windowsMeaning(std::string_view name);

// Whether this platform's file system reads names as Windows does: there a folder
// listing gives each name in the letter case it was first written in.
#ifdef _WIN32
inline constexpr bool windowsFileSystem = true;
#else
inline constexpr bool windowsFileSystem = false;
#endif
inline bool sameWindowsFile(std::string_view a, std::string_view b) {
    return windowsMeaning(a) == windowsMeaning(b);
}

// `base` joined with a register name whose "\" and "/" both separate folders;
// nullopt when the name is not safe.
std::optional<std::string> safeJoin(std::string_view base, std::string_view name);

// Whether `path` stays inside `base` once the links in its folders are followed. The
// launcher never writes or deletes through a link that leads out of the game folder;
// a link in the last place itself is harmless to rename over or to remove.
bool staysInFolder(const std::string& base, const std::string& path);

// Makes sure one of the launcher's own folders (such as "temp_patches" or "logs") is a
// real folder inside `base`, the game folder: a link in its place is removed, never
// followed, and a folder made.
bool makeOwnFolder(const std::string& base, const std::string& path);

// Removes whatever stands at the name of one of the launcher's own files that is no
// regular file (a folder with its contents, a FIFO, a link itself and never what it
// leads to), as it would keep the launcher from using the name. Whether something
// was removed, or why removing failed.
Result<bool> clearOwnFilePlace(const std::string& path);

// Opens one of the launcher's own files (the log, the update marker, the realm list)
// for writing. A link in its place is removed first, so nothing is written through
// it; refused when its folder leads out of `base`, the game folder.
Result<platform::File> openOwnFile(const std::string& path, platform::File::Mode mode, unsigned permissions,
                                   const std::string& base);

} // namespace brantock
