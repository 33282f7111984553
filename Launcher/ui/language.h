#pragma once

// The window's language: English, or a translation the launcher carries.

#include "core/support/translator.h"

#include <string>
#include <vector>

class QApplication;

namespace brantock {

struct LanguageChoice {
    const char* code; // "en", "de"
    const char* name; // in its own language, as the settings list it
};

// English first, then each translation the launcher carries.
const std::vector<LanguageChoice>& languageChoices();

// Puts the window into the language `code` ("de"), or the system's when `code` is empty
// or not carried. English needs no translation. Replaces an earlier choice; the widgets
// made afterwards use it. Returns the code in use.
std::string installLanguage(QApplication& app, const std::string& code);

// The controller's look-up into the language installed last.
Translator installedLanguage();

} // namespace brantock
