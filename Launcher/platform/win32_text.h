#pragma once

// UTF-8 and Windows' UTF-16, for the Win32 side of the platform only.

#include <string>
#include <string_view>

namespace brantock::platform {

// Invalid UTF-8 becomes U+FFFD rather than failing: there is no error channel here.
std::wstring toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view wide);

} // namespace brantock::platform
