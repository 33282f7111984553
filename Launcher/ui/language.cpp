#include "ui/language.h"

#include "core/support/logger.h"

#include <QApplication>
#include <QLocale>
#include <QTranslator>

namespace brantock {

namespace {

// Lives until the process ends: the controller's threads look texts up in it, and may
// do so until they are joined.
QTranslator& translator() {
    static QTranslator* t = new QTranslator;
    return *t;
}

// Qt's own words on the buttons of its message boxes and dialogs, which the launcher
// shows: translated with the window's texts instead of carrying Qt's translations.
[[maybe_unused]] const char* const buttonWords[] = {
    QT_TRANSLATE_NOOP("QPlatformTheme", "OK"),
    QT_TRANSLATE_NOOP("QPlatformTheme", "Cancel"),
    QT_TRANSLATE_NOOP("QPlatformTheme", "&Yes"),
    QT_TRANSLATE_NOOP("QPlatformTheme", "&No"),
};

bool carried(const std::string& code) {
    for (const auto& choice : languageChoices())
        if (code == choice.code)
            return true;
    return false;
}

} // namespace

const std::vector<LanguageChoice>& languageChoices() {
    static const std::vector<LanguageChoice> choices{{"en", "English"}, {"de", "Deutsch"}};
    return choices;
}

std::string installLanguage(QApplication& app, const std::string& code) {
    QTranslator& t = translator();
    app.removeTranslator(&t);
    // Loading nothing empties it: the texts stay English.
    (void)t.load(QString());
    if (!code.empty() && !carried(code))
        logWarning("The language \"" + code + "\" is not one the launcher has; using the system's language");
    // The system's languages are tried in its order of preference, and "de_AT" finds
    // "de". English has its own, empty, file so that a system preferring English over
    // German stays English.
    const QLocale locale = carried(code) ? QLocale(QString::fromStdString(code)) : QLocale::system();
    if (!t.load(locale, "brantock", "_", ":/i18n"))
        return "en";
    app.installTranslator(&t);
    return t.language().section('_', 0, 0).toStdString();
}

Translator installedLanguage() {
    QTranslator* t = &translator();
    return Translator{[t](const char* context, const char* source, int n) {
        return t->translate(context, source, nullptr, n).toStdString();
    }};
}

} // namespace brantock
