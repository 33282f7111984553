#pragma once

// The player's language for the texts the launcher composes. Texts are written in
// English; the window hands in a look-up of its translations (Qt's, from the .qm files
// it carries). Log lines never go through here: the log stays in English.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace brantock {

struct Translator {
    // The translation of `source` in `context`, or an empty text when there is none.
    // `n` picks a plural form; -1 for texts without one. Empty: English throughout.
    std::function<std::string(const char* context, const char* source, int n)> lookup;

    // `source` in the player's language, with "%n" replaced by `n`. Without a
    // translation, English: "(s)" is left out for one of a thing and is "s" otherwise.
    // Named like Qt's call, so Qt's lupdate finds the texts (disambiguation is unused).
    std::string translate(const char* context, const char* source, const char* disambiguation = nullptr,
                          int n = -1) const;
};

// `pattern` with "%1" to "%9" replaced by `args`, in one pass: a replacement that
// itself holds "%2" (a file name may) stays as it is. Unknown markers stay too.
std::string fillText(std::string_view pattern, std::initializer_list<std::string_view> args);

} // namespace brantock
