// libFuzzer target for the version record: the input is "Data/client_versions.json"
// of a game folder, read by a new VersionManager. A record is either read whole, every
// entry of "files" as it stands, or refused with one warning and nothing recorded; and
// what the manager writes back reads again to the same versions.
// Built by fuzz/CMakeLists.txt; scripts/fuzz.sh runs it on corpus/version_file_fuzz/.

#include "core/support/json_fields.h"
#include "core/support/logger.h"
#include "core/support/paths.h"
#include "core/files/version_manager.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

using fuzzsupport::require;

namespace {

std::vector<std::string> logLines;

bool refusedOnce() {
    return logLines.size() == 1 && logLines[0].find(" - WARNING - Failed to parse versions: ") != std::string::npos;
}

// The entries of "files" read without the manager: the record's own rules (any
// letter case for the key, null for none) through the shared JSON helpers.
std::map<std::string, std::string> filesOf(std::string_view record) {
    namespace jf = brantock::jsonfields;
    std::map<std::string, std::string> files;
    jf::json root = jf::parseDocument(record);
    if (const jf::json* member = jf::member(root, "files"))
        for (auto it = member->begin(); it != member->end(); ++it)
            if (!it.value().is_null())
                files[it.key()] = it.value().get<std::string>();
    return files;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::silenceStandardOutput();
    brantock::makeDirs(brantock::joinPath(fuzzsupport::scratchFolder(), "Data"));
    brantock::setLogObserverForTesting([](const std::string& line) { logLines.push_back(line); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brantock;
    static const GameFolder folder(fuzzsupport::scratchFolder());
    static const std::string dataDir = folder.data();
    std::string_view record(reinterpret_cast<const char*>(data), size);
    fuzzsupport::writeFile(joinPath(dataDir, "client_versions.json"), record);

    logLines.clear();
    VersionManager manager(folder);
    require(logLines.empty() || refusedOnce(), "a record is read silently or refused with one warning");
    std::map<std::string, std::string> expected;
    if (logLines.empty()) {
        try {
            expected = filesOf(record);
        } catch (const std::exception&) {
            require(false, "a record the manager read is a document with a \"files\" object of texts");
        }
        for (const auto& [name, version] : expected)
            require(manager.version(name) == version, "every entry of \"files\" is recorded as it stands");
    } else {
        std::map<std::string, std::string> refused;
        try {
            refused = filesOf(record);
        } catch (const std::exception&) {
            // Not even a document: there are no names to ask for.
        }
        for (const auto& [name, version] : refused)
            require(manager.version(name).empty(), "nothing of a refused record is recorded");
    }

    // One entry more, so that the record is written back; then read again.
    std::string probe = "fuzz-probe";
    while (expected.count(probe))
        probe += '+';
    require(manager.version(probe).empty(), "a name the record does not hold has no version");
    manager.recordVersion(probe, "1");
    logLines.clear();
    manager.save();
    require(logLines.empty(), "the record is written without an error");
    VersionManager reread(folder);
    require(logLines.empty(), "the written record reads again");
    require(reread.version(probe) == "1", "the added entry is in the written record");
    for (const auto& [name, version] : expected)
        require(reread.version(name) == version, "the written record keeps every entry");
    return 0;
}
