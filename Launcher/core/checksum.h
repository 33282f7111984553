#pragma once

// MD5 of files, and the checks of bundle members against the register.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brantock {

class PatchRegisterClient;

// MD5 of a whole file as 32 lower-case hexadecimal digits, streamed in fixed-size
// pieces; nullopt (and the reason in `error`) when the file cannot be read.
std::optional<std::string> fileMD5(const std::string& path, std::string* error = nullptr);

// MD5s of files hashed before, kept for as long as a file's size and modification
// time stay the same, so that rebuilding the list never hashes an unchanged file
// again. Safe from any thread.
class HashCache {
public:
    std::optional<std::string> md5(const std::string& path, std::string* error = nullptr);

private:
    struct Entry {
        uintmax_t size = 0;
        std::filesystem::file_time_type modified;
        std::string md5;
    };
    std::mutex mu;
    std::map<std::string, Entry, std::less<>> entries;
};

// Whether the local copy at `path` of the register file `name` may be accepted:
// true when the register expects no checksum for it. With a cache, an unchanged
// file is not hashed again.
bool checksumMatches(const PatchRegisterClient& pr, std::string_view name, const std::string& path,
                     HashCache* cache = nullptr);

// Members of the bundle `bundle` present on disk with another checksum, in list order.
std::vector<std::string> staleBundleMembers(const PatchRegisterClient& pr, std::string_view bundle,
                                            HashCache* cache = nullptr);

} // namespace brantock
