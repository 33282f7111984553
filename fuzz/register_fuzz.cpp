// libFuzzer target for the register reader: the input is a patch register as the
// server would send it. Beyond not crashing, what parseRegister promises must hold:
// no name that could leave the game folder is kept, no entry disappears without a
// warning, and the launcher's own files are never a register target.
// Built by fuzz/CMakeLists.txt; scripts/fuzz.sh runs it on corpus/register_fuzz/.

#include "core/game/game_layout.h"
#include "core/support/json_fields.h"
#include "core/register/patch_register.h"
#include "core/support/paths.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

using fuzzsupport::require;

namespace {

// The entries under "patches" as the document has them, before any is refused;
// nullopt when the document has no such object.
std::optional<size_t> rawEntryCount(std::string_view body) {
    namespace jf = brantock::jsonfields;
    try {
        jf::json root = jf::parseDocument(body);
        const jf::json* patches = jf::member(root, "patches");
        if (!patches || !patches->is_object())
            return std::nullopt;
        return patches->size();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The plainest part of the name rule, read without paths.cpp, so that a kept name
// is checked by more than the function that let it through.
bool staysLexically(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\')
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == ':')
            return false;
    for (size_t start = 0; start <= name.size();) {
        size_t end = std::min(name.find_first_of("/\\", start), name.size());
        if (name.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

bool everyNameSafe(const brantock::PatchRegister& doc) {
    auto safe = [](const std::string& name) { return brantock::isSafeName(name) && staysLexically(name); };
    for (const auto& [key, entry] : doc.patches) {
        if (!safe(key))
            return false;
        for (const auto& member : entry.files)
            if (!safe(member.name))
                return false;
    }
    return true;
}

bool oneTextPerFile(const brantock::PatchRegister& doc) {
    std::map<std::string, std::string> textOf;
    auto one = [&textOf](const std::string& name) {
        auto [it, fresh] = textOf.emplace(brantock::windowsMeaning(name), name);
        return fresh || it->second == name;
    };
    for (const auto& [key, entry] : doc.patches) {
        if (!one(key))
            return false;
        for (const auto& member : entry.files)
            if (!one(member.name))
                return false;
    }
    return true;
}

void checkVersions(const brantock::PatchRegister& doc) {
    auto all = brantock::listedFiles(doc, false);
    require(all.size() == doc.patches.size(), "without source-client mode every entry is listed");
    for (const auto& [key, entry] : doc.patches) {
        auto it = all.find(key);
        require(it != all.end() && it->second == std::to_string(entry.version), "a listed version is the entry's");
        // The header shows versions in hexadecimal; a count that cannot be one stays as it is.
        std::string hex = brantock::hexVersion(it->second);
        if (entry.version < 0)
            require(hex == it->second, "a negative version is shown unchanged");
        else
            require(std::strtoull(hex.c_str(), nullptr, 16) == static_cast<unsigned long long>(entry.version),
                    "the hexadecimal version has the entry's value");
    }
    for (const auto& [key, version] : brantock::listedFiles(doc, true))
        require(doc.patches.count(key) && !brantock::legacyEntry(key),
                "source-client mode lists only entries of the document, never the legacy ones");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brantock;
    // The launcher's own files, in the fuzzer's folder as the game folder.
    static const LauncherOwnFiles own(GameFolder::ofExecutable().path());
    std::string_view body(reinterpret_cast<const char*>(data), size);

    // An unreadable document has no entry warnings: it has no value to hold them.
    Result<ParsedRegister> plain = parseRegister(body);
    require(plain.ok() == plain.error().empty(), "a document comes without an error, else with one");
    if (!plain)
        return 0;
    const PatchRegister& doc = plain->document;
    require(everyNameSafe(doc), "every kept key and bundle member name is safe");
    require(oneTextPerFile(doc), "no two kept names open one file on Windows");
    auto raw = rawEntryCount(body);
    require(doc.patches.size() + plain->unsafeWarnings.size() == raw.value_or(0),
            "every entry of the document is kept or warned about");
    checkVersions(doc);

    Result<ParsedRegister> guarded = parseRegister(body, [](std::string_view name) { return own.covers(name); });
    require(guarded.ok(), "refusing the launcher's own files never makes a document unreadable");
    const PatchRegister& kept = guarded->document;
    require(guarded->unsafeWarnings.size() >= plain->unsafeWarnings.size() &&
                std::equal(plain->unsafeWarnings.begin(), plain->unsafeWarnings.end(), guarded->unsafeWarnings.begin()),
            "the unsafe names are warned about first, the same way");
    require(doc.patches.size() - kept.patches.size() == guarded->unsafeWarnings.size() - plain->unsafeWarnings.size(),
            "every entry refused for the launcher's own files is warned about");
    for (const auto& [key, entry] : doc.patches) {
        bool ownFile = own.covers(key);
        for (const auto& member : entry.files)
            ownFile = ownFile || own.covers(member.name);
        require(kept.patches.count(key) == (ownFile ? 0u : 1u),
                "exactly the entries that would write the launcher's own files are refused");
    }
    return 0;
}
