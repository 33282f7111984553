/*
 * Formats, compares and rewrites short texts, keeping no state between calls. One ASCII-only case
 * helper serves the lower-casing and both comparisons, and the current time goes through the same
 * formatting as a given one.
 */
#include "core/support/text.h"

#include "platform/platform.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace brantock {

std::string strf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Measuring uses up the list it is handed, so it gets a copy and `args` stays fresh for the
    // real write.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        // One extra byte takes the terminator: "abc" is written into 4 bytes, then cut back to 3.
        // An empty or failed format returns empty text.
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, args);
        out.resize(static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

static char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = lowerAscii(c);
    return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    return true;
}

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
    // The size check comes first because the subtraction would wrap for a longer suffix.
    return s.size() >= suffix.size() && equalsNoCase(s.substr(s.size() - suffix.size()), suffix);
}

std::string listText(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ' ';
        out += items[i];
    }
    return out + "]";
}

std::string slashes(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c == '\\')
            c = '/';
    return out;
}

std::string utcNow() {
    return utcText(std::time(nullptr));
}

std::string utcText(std::time_t now) {
    std::tm utc = platform::utcTime(now);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buf;
}

} // namespace brantock
