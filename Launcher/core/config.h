#pragma once

#include <string>
#include <string_view>

namespace brantock {

// The launcher's own version: shown in the title and the start line, compared with
// the register's launcher release.
inline constexpr std::string_view AppVersion = "3.2.0";

// The patch server's base URL: the build's default, replaced by the environment
// variable BRANTOCK_BASE_URL when that is set. Read once and fixed for the run;
// always ends in "/".
const std::string& BaseURL();
const std::string& PatchRegisterURL();
const std::string& MPQDownloadURL();
const std::string& EXEDownloadURL();
const std::string& EXE64DownloadURL();
const std::string& KZRDownloadURL();
const std::string& LauncherURL();

// A base URL with exactly the trailing "/" the derived URLs need.
std::string normalizeBaseURL(std::string url);

} // namespace brantock
