#pragma once

// The game folder one launcher works in. The launcher lives in it: its own files (the
// log, the records, the settings, the staging folder) are kept there, and every
// register file is installed below it. Each part that reads or writes there is handed
// the folder; none works it out alone.

#include "core/support/paths.h"

#include <string>
#include <string_view>
#include <utility>

namespace brantock {

class GameFolder {
public:
    // `windowsNames`: whether names in the folder are read as Windows reads them, so
    // that a listing gives a name in the letter case it was first written in. This
    // platform's way unless a caller knows better.
    explicit GameFolder(std::string path, bool windowsNames = windowsFileSystem)
        : root(std::move(path)), windowsReading(windowsNames) {}

    // The folder of the running executable with its links resolved; the working folder
    // when the executable cannot be found.
    static GameFolder ofExecutable();

    const std::string& path() const { return root; }
    bool windowsNames() const { return windowsReading; }

    // A path below the folder; `relative` is the launcher's own and trusted.
    std::string file(std::string_view relative) const { return joinPath(root, relative); }
    std::string data() const { return joinPath(root, "Data"); }
    std::string logs() const { return joinPath(root, "logs"); }
    // "temp_patches", where downloads wait, made as one of the launcher's own folders
    // (never through a link) before it is returned.
    std::string temp() const;
    // Makes "Data" and "logs" and returns both paths.
    std::pair<std::string, std::string> makeFolders() const;

    // Whether `path` stays inside the folder once the links in its folders are followed.
    bool holds(const std::string& path) const { return staysInFolder(root, path); }

private:
    std::string root;
    bool windowsReading;
};

} // namespace brantock
