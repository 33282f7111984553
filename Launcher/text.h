#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brantock {

// printf-style formatting for log and status texts; g++ 12 has no std::format.
std::string strf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ASCII lower case: names are compared byte for byte, so locale rules must not apply.
std::string toLower(std::string_view s);
bool endsWithNoCase(std::string_view s, std::string_view suffix);
bool equalsNoCase(std::string_view a, std::string_view b);

// A list printed as its elements between square brackets, separated by single blanks.
std::string listText(const std::vector<std::string>& items);

// Every "\" turned into "/".
std::string slashes(std::string_view name);

} // namespace brantock
