// The texts the launcher composes, in English and through a translation.

#include "core/support/translator.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace brantock;

TEST(Translator, FillsMarkersInOnePass) {
    struct Case {
        const char* pattern;
        std::initializer_list<std::string_view> args;
        const char* text;
    } cases[] = {
        {"Downloading %1: %2 (%3%)", {"a.mpq", "5 KB", "40"}, "Downloading a.mpq: 5 KB (40%)"},
        {"%2 before %1", {"one", "two"}, "two before one"},
        // A file name that holds a marker is not filled again.
        {"Could not download %1: %2", {"100%2.mpq", "HTTP 404"}, "Could not download 100%2.mpq: HTTP 404"},
        // Markers without an argument, a lone "%" and "%0" stay as written.
        {"%1 of %3 at 50% %0", {"x"}, "x of %3 at 50% %0"},
        {"trailing %", {"x"}, "trailing %"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fillText(c.pattern, c.args), c.text) << c.pattern;
}

TEST(Translator, EnglishWithoutATranslationAndTheTranslationWithOne) {
    const Translator english;
    EXPECT_EQ(english.translate("Controller", "Ready to play"), "Ready to play");
    const char* plural = "%n update(s) downloaded. Installs when you close the game";
    EXPECT_EQ(english.translate("Controller", plural, nullptr, 1), "1 update downloaded. Installs when you close the game");
    EXPECT_EQ(english.translate("Controller", plural, nullptr, 3), "3 updates downloaded. Installs when you close the game");
    // Without a count, "(s)" and "%n" are text like any other.
    EXPECT_EQ(english.translate("Installer", "Installed %1 pending patch(es)"), "Installed %1 pending patch(es)");

    std::map<std::pair<std::string, std::string>, std::string> table{
        {{"Controller", "Ready to play"}, "Bereit zum Spielen"},
        {{"Controller", plural}, "%n Updates heruntergeladen"},
    };
    std::string askedContext;
    int askedCount = -2;
    const Translator german{[&](const char* context, const char* source, int n) {
        askedContext = context;
        askedCount = n;
        auto it = table.find({context, source});
        return it == table.end() ? std::string() : it->second;
    }};
    EXPECT_EQ(german.translate("Controller", "Ready to play"), "Bereit zum Spielen");
    EXPECT_EQ(askedCount, -1);
    EXPECT_EQ(german.translate("Controller", plural, nullptr, 12), "12 Updates heruntergeladen");
    EXPECT_EQ(askedCount, 12) << "the count picks the plural form";
    // The same source in another context is another text; one not translated stays English.
    EXPECT_EQ(german.translate("Monitors", "Ready to play"), "Ready to play");
    EXPECT_EQ(askedContext, "Monitors");
    EXPECT_EQ(german.translate("Monitors", plural, nullptr, 1), "1 update downloaded. Installs when you close the game");
}
