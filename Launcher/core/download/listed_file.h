#pragma once

// What the register says of one file name along a download: the identity of the
// content it expects, its size and its digests.

#include <cstdint>
#include <optional>
#include <string>

namespace brantock {

class PatchRegisterClient;

// What identifies the content the register expects under `name`: its version, size and
// digests, for an entry or for a bundle member (with its bundle's version). A changed
// register entry changes it, and bytes kept for the old content are not resumed.
std::string contentIdentity(const PatchRegisterClient& pr, const std::string& name);

// What the register says of the file `name`: its entry's, else the first bundle member's
// of that name. Digests in lower case.
struct ListedFile {
    double sizeMB = 0;
    std::string md5, sha256;
};
ListedFile listedFile(const PatchRegisterClient& pr, const std::string& name);

// The size the register announces for `name` in bytes; -1 when it gives none.
int64_t registerSize(const PatchRegisterClient& pr, const std::string& name);

// The lengths in bytes a file may have whose register entry says `sizeMB`: half a unit
// of the number's last decimal place either side (registers round as they like), at
// least 0.005 MB. nullopt when the register gives no size (0, negative or not finite).
struct ByteRange {
    int64_t min = 0, max = 0;
};
std::optional<ByteRange> allowedSize(double sizeMB);

} // namespace brantock
