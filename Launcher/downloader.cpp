/*
 * Recognises names of the Kazrune extension and builds the full path of a file kept relative to
 * the application directory.
 */
#include "downloader.h"

#include "client.h"
#include "paths.h"
#include "text.h"

namespace brantock {

bool isKzrExtension(std::string_view filename) { return slashes(filename).rfind("Extensions/", 0) == 0; }

std::pair<std::string, bool> kzrSubdir(std::string_view filename) {
    if (isKzrExtension(filename))
        return {"", true};
    // The table match is exact, in case and slashes too.
    for (const auto& bin : kzrBinaries)
        if (bin.name == filename)
            return {std::string(bin.subdir), true};
    return {"", false};
}

std::string kzrFilePath(std::string_view filename) {
    std::string dir = getAppDirectory();
    auto [subdir, isApp] = appBinarySubdir(filename);
    if (isApp && !subdir.empty())
        dir = joinPath(dir, subdir);
    // A refused name becomes empty text, which callers must check for.
    return safeJoin(dir, filename).value_or(std::string());
}

} // namespace brantock
