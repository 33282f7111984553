#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace brantock {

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

// Whether a name lies under "Extensions/" ("\" counts as "/", the prefix is case-sensitive).
bool isKzrExtension(std::string_view filename);

// (empty, true) for an extension file; the Kazrune table's (sub-folder, true) for a
// listed name; (empty, false) otherwise.
std::pair<std::string, bool> kzrSubdir(std::string_view filename);

// The final place of a name that lives relative to the application directory; empty
// text for a name that could leave the game folder.
std::string kzrFilePath(std::string_view filename);

} // namespace brantock
