#pragma once

// Formatting and comparing texts.

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace brantock {

// Lets the compiler check strf's arguments against its format. MinGW's runtime follows
// C99 (libstdc++ asks for it), so its "printf" archetype would check the wrong rules.
#if defined(__MINGW32__)
#define BRANTOCK_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#elif defined(__GNUC__) || defined(__clang__)
#define BRANTOCK_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define BRANTOCK_PRINTF(fmt, args)
#endif

// printf-style formatting for log and status texts; g++ 12 has no std::format.
std::string strf(const char* format, ...) BRANTOCK_PRINTF(1, 2);

// ASCII lower case: names are compared byte for byte, so locale rules must not apply.
std::string toLower(std::string_view s);
bool endsWithNoCase(std::string_view s, std::string_view suffix);
bool equalsNoCase(std::string_view a, std::string_view b);

// A list printed as its elements between square brackets, separated by single blanks.
std::string listText(const std::vector<std::string>& items);

// Every "\" turned into "/".
std::string slashes(std::string_view name);

// The current time in UTC as an RFC 3339 date and time with whole seconds and "Z".
std::string utcNow();
// The same for a given time.
std::string utcText(std::time_t time);

} // namespace brantock
