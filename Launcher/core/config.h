#pragma once

// The built-in settings: the launcher's version and the patch server's URLs.

#include <string>
#include <string_view>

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

// A base URL with exactly the trailing "/" the derived URLs need.
std::string normalizeBaseURL(std::string url);

} // namespace brantock
