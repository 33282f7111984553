#pragma once

// MD5 of files, and the checks of bundle members against the register.

#include "core/support/result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brantock {

class PatchRegisterClient;

// MD5 of a whole file as 32 lower-case hexadecimal digits, streamed in fixed-size
// pieces; the error says why the file cannot be read.
Result<std::string> fileMD5(const std::string& path);

struct FileDigests {
    std::string md5;
    std::string sha256; // empty when not asked for
};

// MD5 and, when asked for, SHA-256 of a whole file, both in one read.
Result<FileDigests> fileDigests(const std::string& path, bool sha256);

// Digests of files hashed before, kept for as long as a file's size and modification
// time stay the same, so that rebuilding the list never hashes an unchanged file
// again. Safe from any thread.
class HashCache {
public:
    Result<std::string> md5(const std::string& path);
    Result<FileDigests> digests(const std::string& path, bool sha256);

private:
    struct Entry {
        uintmax_t size = 0;
        std::filesystem::file_time_type modified;
        FileDigests digests;
    };
    std::mutex mu;
    std::map<std::string, Entry, std::less<>> entries;
};

// Whether the local copy at `path` of the register file `name` may be accepted: its
// MD5 (for an application binary a bundle lists) and its SHA-256 (wherever the
// register gives one) must match; true when the register expects neither. A "sha256"
// that is not 64 hexadecimal digits fails. With a cache, an unchanged
// file is not hashed again.
bool checksumMatches(const PatchRegisterClient& pr, std::string_view name, const std::string& path,
                     HashCache* cache = nullptr);

// Whether checksumMatches has anything to check for `name`.
bool hasChecksum(const PatchRegisterClient& pr, std::string_view name);

// Members of the bundle `bundle` present on disk with another checksum, in list order.
std::vector<std::string> staleBundleMembers(const PatchRegisterClient& pr, std::string_view bundle,
                                            HashCache* cache = nullptr);

} // namespace brantock
