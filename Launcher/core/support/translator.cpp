/*
 * Picks the player's text for an English source and fills in counts and arguments. The look-up
 * goes first and English is the fallback, while "%n" is replaced in either.
 */
#include "core/support/translator.h"

#include <vector>

namespace brantock {

std::string Translator::translate(const char* context, const char* source, const char*, int n) const {
    std::string text;
    if (lookup)
        text = lookup(context, source, n);
    if (text.empty()) {
        text = source;
        // A count of 1 turns "%n file(s)" into "1 file", 0 or 2 into "0 files" or "2 files".
        if (n >= 0)
            for (size_t at; (at = text.find("(s)")) != std::string::npos;)
                text.replace(at, 3, n == 1 ? "" : "s");
    }
    if (n >= 0)
        for (size_t at = 0; (at = text.find("%n", at)) != std::string::npos;) {
            std::string count = std::to_string(n);
            text.replace(at, 2, count);
            // Searching resumes behind the inserted digits.
            at += count.size();
        }
    return text;
}

std::string fillText(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::vector<std::string_view> list(args);
    std::string out;
    out.reserve(pattern.size() + 32);
    for (size_t i = 0; i < pattern.size(); ++i) {
        char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        // With two arguments "%3" is copied as it stands; "%10" reads as "%1" followed by "0".
        if (pattern[i] == '%' && next >= '1' && next <= '9' && size_t(next - '1') < list.size()) {
            out += list[size_t(next - '1')];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

} // namespace brantock
