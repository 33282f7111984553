#pragma once

// The built-in settings: the launcher's version and the patch server's URLs.

#include <string>
#include <string_view>
#include <vector>

namespace brantock {

// The launcher's own version: shown in the title and the start line, compared with
// the register's launcher release.
inline constexpr std::string_view appVersion = "3.2.0";

// The patch server's base URL: the build's default, replaced by the environment
// variable BRANTOCK_BASE_URL when that is set. Read once and fixed for the run;
// always ends in "/".
const std::string& baseURL();
const std::string& patchRegisterURL();
const std::string& mpqDownloadURL();
const std::string& exeDownloadURL();
const std::string& exe64DownloadURL();
const std::string& kzrDownloadURL();
const std::string& launcherURL();

// The operator's public keys (minisign's text) that a register must be signed with:
// the build's BRANTOCK_REGISTER_KEYS, replaced by the environment variable of that
// name when it is set; ";" separates keys. Empty: signatures are not checked.
const std::vector<std::string>& registerKeys();
// Splits a ";"-separated key list, dropping blanks around and empty parts.
std::vector<std::string> splitKeyList(std::string_view text);

// A base URL with exactly the trailing "/" the derived URLs need.
std::string normalizeBaseURL(std::string url);

} // namespace brantock
