// libFuzzer target for the name rule: the input is a name from the register. Whatever
// isSafeName accepts, safeJoin must turn into a path that stays lexically inside its
// base folder, with no ".." leading out once normalised, no root and no drive letter;
// whatever it refuses, safeJoin refuses too. "\" and "/" are the same separator, and
// letter case changes neither the verdict nor the name's Windows meaning.
// Built by fuzz/CMakeLists.txt; scripts/fuzz.sh runs it on corpus/safe_name_fuzz/.

#include "core/support/paths.h"
#include "core/support/text.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

using fuzzsupport::require;

namespace {

namespace fs = std::filesystem;

// A game folder by its absolute path, one by a relative one, and a staging folder
// given with a trailing separator.
constexpr std::string_view bases[] = {"/games/Brantock Craft", "Brantock/Data", "/srv/game/temp_patches/"};

void checkUnder(std::string_view base, std::string_view name) {
    auto joined = brantock::safeJoin(base, name);
    require(joined.has_value(), "safeJoin takes every safe name");
    fs::path path(*joined);
    require(path == path.lexically_normal(), "the joined path is normalised");
    require(path.is_absolute() == fs::path(base).is_absolute(), "the joined path is as absolute as its base");
    fs::path rel = path.lexically_relative(fs::path(base).lexically_normal());
    require(!rel.empty() && !rel.is_absolute() && !rel.has_root_name(), "the joined path is relative to its base");
    for (const auto& part : rel)
        require(part != "..", "the joined path never leads out of its base");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brantock;
    std::string_view name(reinterpret_cast<const char*>(data), size);
    bool safe = isSafeName(name);
    require(isSafeName(slashes(name)) == safe, "\"\\\" and \"/\" count alike");
    // Windows opens one file for every letter case, so the verdict cannot depend on it.
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    require(isSafeName(upper) == safe, "letter case never changes the verdict");
    std::string meaning = windowsMeaning(name);
    require(windowsMeaning(meaning) == meaning, "a Windows meaning means itself");
    require(windowsMeaning(upper) == meaning && windowsMeaning(slashes(name)) == meaning,
            "letter case and separators never change the meaning");
    if (safe)
        require(name.find(':') == std::string_view::npos && name.front() != '/' && name.front() != '\\',
                "a safe name has no root and no drive letter");
    for (std::string_view base : bases) {
        if (safe) {
            checkUnder(base, name);
            require(safeJoin(base, name) == safeJoin(base, slashes(name)), "\"\\\" joins as \"/\"");
        } else {
            require(!safeJoin(base, name), "safeJoin refuses what isSafeName refuses");
        }
    }
    return 0;
}
