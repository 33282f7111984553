#pragma once

// MD5 of files, and the checks of bundle members against the register.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brantock {

class PatchRegisterClient;

// MD5 of a whole file as 32 lower-case hexadecimal digits, streamed in fixed-size
// pieces; nullopt (and the reason in `error`) when the file cannot be read.
std::optional<std::string> fileMD5(const std::string& path, std::string* error = nullptr);

// Whether the local copy at `path` of the register file `name` may be accepted:
// true when the register expects no checksum for it.
bool checksumMatches(const PatchRegisterClient& pr, std::string_view name, const std::string& path);

// Members of the bundle `bundle` present on disk with another checksum, in list order.
std::vector<std::string> staleBundleMembers(const PatchRegisterClient& pr, std::string_view bundle);

} // namespace brantock
