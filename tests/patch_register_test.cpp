/*
 * Checks how a JSON register of patches is parsed and how a client fetches it over HTTP and
 * answers from it. The parser tests feed text straight to parseRegister and look at its result: an
 * error text, or a document together with warnings about what was left out. The client tests put a
 * body or a handler on a local test server, call fetch, and then compare the client's answers with
 * the captured log lines. A good fetch replaces the document in use, while a failed one must leave
 * the earlier document as it was. The server is shared between the tests, so the fixture clears it
 * before each of them.
 */
#include "core/game/game_layout.h"
#include "core/register/patch_register.h"
#include "core/support/paths.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <thread>

using namespace brantock;
using testsupport::LogCapture;
using testsupport::server;

namespace {

// Shared by several tests, so a changed value here has to be followed there. The odd entries are
// deliberate: Wow.exe has an empty name, to test the fallback to the key, and Empty has an empty
// member list and a negative version. The ABCDEF checksum is in upper case, and parsing keeps it
// so.
const char* sampleRegister = R"({
  "format_version": "2.0",
  "last_updated": "2026-12-01T10:00:00Z",
  "server_metadata": {"build_number": 4711, "dbc_version": 3, "last_build_timestamp": "x", "patch_builder_version": "1"},
  "patches": {
    "patch-A.MPQ": {"name": "Core data", "description": "Base", "version": 26, "size_mb": 12.5,
                    "requires": ["x"], "required_for": [], "build_source": "b", "checksum": "c", "last_modified": "d"},
    "Wow.exe": {"name": "", "version": 3},
    "Kazrune": {"name": "Kazrune", "version": 7, "files": [
        {"name": "Kazrune.dll", "checksum": "ABCDEF"},
        {"name": "KazruneHost.exe", "checksum": "", "size_mb": 1}]},
    "Empty": {"version": -5, "files": []}
  },
  "launcher": {"version": "3.3.0", "linux": {"file": "brantock-launcher-3.3.0", "checksum": "aa", "size_mb": 2},
               "windows": {"file": "BrantockLauncher-3.3.0.exe", "checksum": "bb"}}
})";

// Gives each client test an emptied server and an application folder of its own. Tests that need
// no server use plain TEST with the RegisterParse name instead.
class RegisterClient : public ::testing::Test {
protected:
    // Routes, files and recorded requests of an earlier test would otherwise answer or be counted
    // in this one.
    void SetUp() override { server().clear(); }
    // May be called again within a test: the next fetch then meets the new body, which is how a
    // changed register is played.
    void serve(const std::string& body) { server().file("/patch_register.json", body); }
    testsupport::TempAppDir app;
};

} // namespace

TEST(RegisterParse, ReadsEveryField) {
    auto parsed = parseRegister(sampleRegister);
    // Stops the test here on failure, because the next lines reach into the value, and a failed
    // parse has none.
    ASSERT_TRUE(parsed) << parsed.error();
    // Refers into parsed, so it is valid just as long as parsed is.
    const PatchRegister& r = parsed->document;
    EXPECT_EQ(r.formatVersion, "2.0");
    EXPECT_EQ(r.serverMetadata.buildNumber, 4711);
    EXPECT_EQ(r.serverMetadata.dbcVersion, 3);
    ASSERT_EQ(r.patches.size(), 4u);
    const PatchEntry& a = r.patches.at("patch-A.MPQ");
    EXPECT_EQ(a.name, "Core data");
    EXPECT_EQ(a.version, 26);
    EXPECT_DOUBLE_EQ(a.sizeMB, 12.5);
    // The "requires" list of the JSON is what fills prerequisites.
    EXPECT_EQ(a.prerequisites, std::vector<std::string>{"x"});
    ASSERT_EQ(r.patches.at("Kazrune").files.size(), 2u);
    EXPECT_EQ(r.patches.at("Kazrune").files[0].checksum, "ABCDEF");
    // The launcher part is optional, as is its asset for a platform, so both are asserted before
    // they are dereferenced.
    ASSERT_TRUE(r.launcher);
    EXPECT_EQ(r.launcher->version, "3.3.0");
    ASSERT_TRUE(r.launcher->asset());
    EXPECT_EQ(r.launcher->asset()->file, "brantock-launcher-3.3.0"); // the build for this platform
}

TEST(RegisterParse, TypingRules) {
    // Pins how strict the reader is. An integer field takes neither a quoted number nor one
    // written as 12.0 or 1e3, nor one beyond 64 bits: 99999999999999999999 is about 1e20, while
    // the largest unsigned 64-bit value is about 1.8e19. A null counts as a missing value, and
    // unknown keys are skipped whatever they hold. One wrongly typed field makes the whole
    // document unreadable, not just its entry.
    struct Case {
        const char* doc;
        bool readable;
    } cases[] = {
        {R"({"patches": {"a.mpq": {"version": 12}}})", true},
        {R"({"PATCHES": {"a.mpq": {"Version": 12, "NAME": "A"}}})", true}, // keys in any letter case
        {R"({"patches": {"a.mpq": {"version": null, "name": null}}, "launcher": null})", true},
        {R"({"patches": {"a.mpq": {"version": 1, "unknown": {"deep": [1, 2]}}}})", true},
        {R"({"patches": {"a.mpq": {"size_mb": 3}}})", true}, // an integer is a number
        {R"({"patches": {"a.mpq": {"version": "12"}}})", false},
        {R"({"patches": {"a.mpq": {"version": 12.0}}})", false},
        {R"({"patches": {"a.mpq": {"version": 1e3}}})", false},
        {R"({"patches": {"a.mpq": {"version": 99999999999999999999}}})", false},
        {R"({"patches": {"a.mpq": {"name": 5}}})", false},
        {R"({"patches": {"a.mpq": {"files": [{"name": 1}]}}})", false},
        {R"({"patches": {"a.mpq": {"requires": "x"}}})", false},
        {R"({"patches": []})", false},
        {R"({"server_metadata": {"build_number": "7"}})", false},
        {R"({"launcher": {"version": 3}})", false},
        {R"([])", false},
        {"<html><body>404 Not Found</body></html>", false},
        {R"({"patches": {"a.mpq": {"version": 1}})", false}, // truncated
        {"", false},
    };
    for (const auto& c : cases) {
        auto parsed = parseRegister(c.doc);
        EXPECT_EQ(parsed.ok(), c.readable) << c.doc;
        // The error text must be empty exactly when the document is readable, so a caller may ask
        // for it in either case.
        EXPECT_EQ(parsed.error().empty(), c.readable) << c.doc;
    }
}

TEST(RegisterParse, DeepNestingFailsCleanly) {
    // The 100000 opening brackets are all closed again, so the text is valid JSON and depth is the
    // one thing left to refuse. Code that recursed once per level could run out of stack on it.
    std::string deep = R"({"patches": {"a.mpq": {"x": )" + std::string(100000, '[') + std::string(100000, ']') + "}}}";
    auto parsed = parseRegister(deep);
    EXPECT_FALSE(parsed);
    // Finding this word shows that the depth limit ended the parse, not some other error.
    EXPECT_NE(parsed.error().find("nested"), std::string::npos);
}

// A bad name costs its entry, not the register. Four of the five entries go: one climbs out of the
// folder, one is an absolute Windows path, and two are bundles with a bad member. Bundle is
// dropped whole although ok.dll is fine by itself, since half a bundle would be no use.
TEST(RegisterParse, EntriesWithUnsafeNamesAreLeftOut) {
    auto parsed = parseRegister(R"({"patches": {
        "good.mpq": {"version": 1},
        "../evil.mpq": {"version": 1},
        "C:\\evil.exe": {"version": 1},
        "Bundle": {"version": 1, "files": [{"name": "ok.dll"}, {"name": "Extensions/../../x.dll"}]},
        "Blank": {"version": 1, "files": [{"name": ""}]}
    }})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->document.patches.size(), 1u);
    EXPECT_TRUE(parsed->document.patches.count("good.mpq"));
    // One warning per entry left out, so 1 kept and 4 warned make up the 5 given.
    EXPECT_EQ(parsed->unsafeWarnings.size(), 4u);
}

// Names that open one file on Windows are one name everywhere: the first in byte order
// keeps its entry; an entry or bundle using another of them is left out.
TEST(RegisterParse, NamesOfOneFileOnWindowsKeepTheFirst) {
    // Byte order puts capitals before small letters, so WOW.EXE is met before Wow.exe and KAZRUNE
    // before Kazrune, whatever the order in the text. Members take names as well: Again comes
    // first and claims Kazrune.dll, which later costs the entry kazrune.dll its place. Twins
    // collides with itself. The accented pair shows that letter case is folded beyond ASCII, while
    // patch-e.MPQ stays because an accent makes a different name.
    auto parsed = parseRegister(R"({"patches": {
        "Wow.exe": {"version": 1},
        "WOW.EXE": {"version": 2},
        "wow.exe.": {"version": 3},
        "patch-\u00e9.MPQ": {"version": 1},
        "PATCH-\u00c9.mpq": {"version": 1},
        "patch-e.MPQ": {"version": 1},
        "Extensions/kzr-ui/ui.lua": {"version": 1},
        "extensions\\KZR-UI\\UI.LUA": {"version": 1},
        "Kazrune": {"version": 1, "files": [{"name": "Kazrune.dll"}, {"name": "KazruneHost.exe"}]},
        "Again": {"version": 1, "files": [{"name": "Kazrune.dll"}]},
        "kazrune.dll": {"version": 1},
        "Twins": {"version": 1, "files": [{"name": "a.dll"}, {"name": "A.DLL"}]},
        "KAZRUNE": {"version": 1},
        "BRANTO~1.EXE": {"version": 1}
    }})");
    ASSERT_TRUE(parsed);
    std::vector<std::string> kept;
    // The patches are held in key order, so the kept keys come out sorted by bytes and can be
    // compared with a fixed list.
    for (const auto& [key, entry] : parsed->document.patches)
        kept.push_back(key);
    EXPECT_EQ(kept, (std::vector<std::string>{"Again", "Extensions/kzr-ui/ui.lua", "KAZRUNE", "PATCH-\xC3\x89.mpq",
                                              "WOW.EXE", "patch-e.MPQ"}));
    // Names that are refused for themselves come first, then the clashes, each group in key order.
    // The short name with a tilde and the name with a trailing dot belong to the first group, so
    // wow.exe. is reported as unsafe and not as a twin of WOW.EXE. A clash quotes the name that
    // was kept, which may be a bundle member, as with Kazrune.dll.
    const std::vector<std::string> warnings = {
        "Ignoring register entry BRANTO~1.EXE: the name \"BRANTO~1.EXE\" could leave the game folder",
        "Ignoring register entry wow.exe.: the name \"wow.exe.\" could leave the game folder",
        "Ignoring register entry Kazrune: the name \"Kazrune\" names the same file on Windows as \"KAZRUNE\"",
        "Ignoring register entry Twins: the name \"a.dll\" names the same file on Windows as \"A.DLL\"",
        "Ignoring register entry Wow.exe: the name \"Wow.exe\" names the same file on Windows as \"WOW.EXE\"",
        "Ignoring register entry extensions\\KZR-UI\\UI.LUA: the name \"extensions\\KZR-UI\\UI.LUA\" names the same "
        "file on Windows as \"Extensions/kzr-ui/ui.lua\"",
        "Ignoring register entry kazrune.dll: the name \"kazrune.dll\" names the same file on Windows as "
        "\"Kazrune.dll\"",
        "Ignoring register entry patch-\xC3\xA9.MPQ: the name \"patch-\xC3\xA9.MPQ\" names the same file on Windows "
        "as \"PATCH-\xC3\x89.mpq\"",
    };
    // Compares the whole list, so a change in order, wording or number of warnings fails here.
    EXPECT_EQ(parsed->unsafeWarnings, warnings);
}

// The register is read entry by entry as the parser meets them, never as one tree; it
// must answer as reading the whole tree did: which part's error is reported, which of
// two keys of any letter case counts, and a later entry of the same key replacing one.
TEST(RegisterParse, ReadingEntryByEntryAnswersAsTheWholeDocument) {
    const std::string deltaSha(64, 'a');
    const std::string noOwnFile = "the entry has no file of its own with a SHA-256 to check the result against";
    // Each row is one document with its full expected outcome. The versions are compared just for
    // readable documents; the warnings are compared for all, with an empty list standing for an
    // unreadable one.
    struct Case {
        const char* what;
        std::string body;
        std::string error; // empty: readable
        std::map<std::string, int64_t> versions;
        std::vector<std::string> warnings;
    } cases[] = {
        {"the first bad entry in key order, not in the document's",
         R"({"patches":{"b.mpq":{"version":"x"},"a.mpq":{"size_mb":"y"}}})",
         "cannot read string as number in patches.a.mpq.size_mb",
         {},
         {}},
        {"an earlier part of the document before any entry",
         R"({"patches":{"b.mpq":{"version":"x"}},"format_version":3})",
         "cannot read number out of range as text in register.format_version",
         {},
         {}},
        {"a syntax error after a bad entry",
         R"({"patches":{"b.mpq":{"version":"x"}},"x":[1,2,}})",
         "[json.exception.parse_error.101] parse error at line 1, column 47: syntax error while parsing value - "
         "unexpected '}'; expected '[', '{', or a literal",
         {},
         {}},
        {"a later entry of the same key replaces a bad one",
         R"({"patches":{"a.mpq":{"version":"x"},"a.mpq":{"version":2}}})",
         "",
         {{"a.mpq", 2}},
         {}},
        {"and a bad one replaces a good one",
         R"({"patches":{"a.mpq":{"version":2},"a.mpq":{"version":"x"}}})",
         "cannot read string as integer in patches.a.mpq.version",
         {},
         {}},
        {"of two keys of the same letters the greater counts",
         R"({"patches":{"b.mpq":{"version":3}},"Patches":{"a.mpq":{"version":2}}})",
         "",
         {{"b.mpq", 3}},
         {}},
        {"a null that comes last removes the entries",
         R"({"patches":{"b.mpq":{"version":3}},"PATCHES":null,"patches":null})",
         "",
         {},
         {}},
        {"a list that comes last is no object",
         R"({"patches":{"b.mpq":{"version":3}},"patches":[1,2]})",
         "cannot read array as object in patches",
         {},
         {}},
        {"an object that comes last counts",
         R"({"patches":[1,2],"patches":{"b.mpq":{"version":3}}})",
         "",
         {{"b.mpq", 3}},
         {}},
        {"a field's letter case as well",
         R"({"patches":{"b.mpq":{"version":"q","Version":3}}})",
         "cannot read string as integer in patches.b.mpq.version",
         {},
         {}},
        {"delta warnings in key order, before the mirrors'",
         R"({"mirrors":["ftp://b"],"patches":{"z.mpq":{"deltas":[]},"a.mpq":{"deltas":"no"}}})",
         "",
         {{"a.mpq", 0}, {"z.mpq", 0}},
         {"Ignoring the deltas of a.mpq: not a list", "Ignoring the deltas of z.mpq: " + noOwnFile,
          "Ignoring mirror ftp://b: only http and https URLs can be mirrors"}},
        {"an unreadable document has no warnings of the entries read before",
         R"({"patches":{"a.mpq":{"deltas":"no"},"b.mpq":{"name":5}}})",
         "cannot read number out of range as text in patches.b.mpq.name",
         {},
         {}},
    };
    // Three orders of precedence are at work in these rows. A syntax error beats a type error
    // found before it, as in the row ending at column 47. Among type errors the smallest key is
    // reported, so a.mpq wins over b.mpq though it stands later. Of keys that differ in case the
    // greater in byte order counts, so "version" beats "Version" and its "q" makes the document
    // fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto parsed = parseRegister(c.body);
        // The exact text is compared because it names the path of the bad value, such as
        // patches.a.mpq.size_mb, and that path tells which entry was judged first.
        EXPECT_EQ(parsed.error(), c.error);
        EXPECT_EQ(parsed.ok(), c.error.empty());
        // An unreadable document has no warnings: it has no value at all.
        EXPECT_EQ(parsed ? parsed->unsafeWarnings : std::vector<std::string>{}, c.warnings);
        // Without a value there is no document to look into, so an expected failure ends its case
        // here.
        if (!parsed)
            continue;
        std::map<std::string, int64_t> versions;
        for (const auto& [key, entry] : parsed->document.patches)
            versions[key] = entry.version;
        EXPECT_EQ(versions, c.versions);
    }
}

// Members and deltas are found through an index built once per document, not by a walk
// over every entry for every file; a copy without the index walks and finds the same.
TEST(RegisterParse, PlacesOfAMemberOrDeltaInKeyOrder) {
    // 64 hexadecimal digits are the length of a SHA-256. The two values differ so that a mix-up
    // between the entry's own hash and a delta's source would show.
    const std::string sha(64, 'c'), other(64, 'd');
    // Four entries use the name Kazrune.dll, three as a bundle member and one as the file of a
    // delta. A and B give no sha256 for it and C does, which lets the last checks tell the first
    // member from the first member with a hash. B stands before A here, yet A must be found first.
    nlohmann::json doc = {
        {"patches",
         {{"B", {{"version", 2}, {"files", {{{"name", "Kazrune.dll"}, {"checksum", "BB"}}, {{"name", "y.lua"}}}}}},
          {"A", {{"version", 1}, {"files", {{{"name", "Kazrune.dll"}, {"checksum", "AA"}}}}}},
          {"C", {{"version", 3}, {"files", {{{"name", "Kazrune.dll"}, {"checksum", "CC"}, {"sha256", sha}}}}}},
          {"d.mpq",
           {{"version", 4},
            {"sha256", other},
            {"size_mb", 1},
            {"deltas", {{{"from_sha256", sha}, {"file", "Kazrune.dll"}, {"size", 5}, {"sha256", other}}}}}}}}};
    auto parsed = parseRegister(doc.dump());
    ASSERT_TRUE(parsed) << parsed.error();
    testsupport::TempAppDir app;
    PatchRegisterClient pr(app.folder());
    // Puts the parsed document in use without a fetch, so no server is needed.
    pr.install(parsed->document);
    // Copying the document by value yields the one without the index, as the comment above this
    // test describes. Both are then put through the same checks.
    const PatchRegister unindexed = *pr.document();
    for (const PatchRegister* reg : {pr.document().get(), &unindexed}) {
        std::vector<std::string> found;
        // A place with no member is a delta. The text built here carries the key and the checksum,
        // so one comparison covers the order, the kind and the right member.
        for (const auto& place : reg->placesOf("Kazrune.dll"))
            found.push_back(place.key + (place.member ? " member " + place.member->checksum : " delta"));
        EXPECT_EQ(found, (std::vector<std::string>{"A member AA", "B member BB", "C member CC", "d.mpq delta"}));
        EXPECT_TRUE(reg->placesOf("nothing.dll").empty());
    }
    // The register says "AA" and the answer is "aa": checksums come back in small letters,
    // although the parsed member keeps its own spelling, as the list above shows.
    EXPECT_EQ(pr.memberChecksum("Kazrune.dll"), "aa") << "the first member in key order";
    EXPECT_EQ(pr.expectedSha256("Kazrune.dll"), sha) << "the first member that gives one";
    // A member that is known but has no sha256 gives an empty text, not an error.
    EXPECT_EQ(pr.expectedSha256("y.lua"), "");
}

// "news" is optional and for the eyes only: a register without it, or with items that
// cannot be shown, is read all the same; each item left out is said once, with why.
TEST(RegisterParse, NewsItemsThatCannotBeShownAreLeftOut) {
    const std::string good = R"({"title": "Realm restart", "date": "2026-11-30", "text": "Back at 18:00.",
        "link": "https://brantock.example/news/42?lang=en"})";
    // Stretches what is allowed: keys in other letter case, the leap day of 2024 as a date, an
    // empty text and no link at all. An empty title, by contrast, is refused in the cases below.
    const std::string plain = R"({"Title": "No link", "DATE": "2024-02-29", "text": ""})";
    // Items are numbered from 1 by their place in the list, counting the bad ones too, so "just
    // text" after one good item is item 2. An item is warned about once, with one reason. A scheme
    // may be in capitals, as item h shows; item g fails for the blank in its path alone.
    const struct {
        const char* what;
        std::string news; // the value of "news"; empty: no key at all
        std::vector<std::string> titles;
        std::vector<std::string> warnings;
    } cases[] = {
        {"absent", "", {}, {}},
        {"null", "null", {}, {}},
        {"good items, any key case, in their order", "[" + good + "," + plain + "]", {"Realm restart", "No link"}, {}},
        {"not a list", R"({"title": "x"})", {}, {"Ignoring news: not a list of items"}},
        {"bad items among good ones",
         "[" + good +
             R"(, "just text", {"date": "2026-01-01", "text": "t"}, {"title": " ", "date": "2026-01-01", "text": "t"},
             {"title": "t", "date": "2026-02-30", "text": "t"}, {"title": "t", "date": "1.1.2026", "text": "t"},
             {"title": "t", "date": "2026-01-01"}, {"title": 5, "date": "2026-01-01", "text": "t"}, )" +
             plain + "]",
         {"Realm restart", "No link"},
         {"Ignoring news item 2: not an object", "Ignoring news item 3: it has no \"title\"",
          "Ignoring news item 4: its \"title\" is empty",
          "Ignoring news item 5: its \"date\" 2026-02-30 is not a day written YYYY-MM-DD",
          "Ignoring news item 6: its \"date\" 1.1.2026 is not a day written YYYY-MM-DD",
          "Ignoring news item 7: it has no \"text\"", "Ignoring news item 8: its \"title\" is not a text"}},
        {"links that are not http or https",
         R"x([{"title": "a", "date": "2026-01-01", "text": "t", "link": "javascript:alert(1)"},
             {"title": "b", "date": "2026-01-01", "text": "t", "link": "file:///etc/passwd"},
             {"title": "c", "date": "2026-01-01", "text": "t", "link": "https://user:pw@evil.example/"},
             {"title": "d", "date": "2026-01-01", "text": "t", "link": "https:// spaced.example/"},
             {"title": "e", "date": "2026-01-01", "text": "t", "link": "https:///no-host"},
             {"title": "f", "date": "2026-01-01", "text": "t", "link": 7},
             {"title": "g", "date": "2026-01-01", "text": "t", "link": "HTTP://Example.org/a b"},
             {"title": "h", "date": "2026-01-01", "text": "t", "link": "HTTP://Example.org/"}])x",
         {"h"},
         {"Ignoring news item 1: only http and https links are opened (javascript:alert(1))",
          "Ignoring news item 2: only http and https links are opened (file:///etc/passwd)",
          "Ignoring news item 3: the link carries a user name or password (https://user:pw@evil.example/)",
          "Ignoring news item 4: the link holds blanks or control characters (https:// spaced.example/)",
          "Ignoring news item 5: the link has no host (https:///no-host)",
          "Ignoring news item 6: its \"link\" is not a text",
          "Ignoring news item 7: the link holds blanks or control characters (HTTP://Example.org/a b)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The object is left open here so that the news can be added before the closing brace.
        // With an empty news value the key is missing altogether, which differs from the row where
        // it is null.
        std::string body = R"({"patches": {"a.mpq": {"version": 1}})";
        if (!c.news.empty())
            body += R"(, "news": )" + c.news;
        body += "}";
        auto parsed = parseRegister(body);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->document.patches.size(), 1u); // the register is read all the same
        std::vector<std::string> titles;
        for (const auto& item : parsed->document.news)
            titles.push_back(item.title);
        // Good items keep their order around the ones left out, so dropping one must not end the
        // reading of the list.
        EXPECT_EQ(titles, c.titles);
        EXPECT_EQ(parsed->unsafeWarnings, c.warnings);
    }
    // No patches are given at all here, and the document is still readable. The item is compared
    // as a whole, to catch a field that landed in the wrong place, such as the text in the date.
    auto parsed = parseRegister(R"({"news": [)" + good + "]}");
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->document.news.size(), 1u);
    EXPECT_EQ(parsed->document.news[0], (NewsItem{"Realm restart", "2026-11-30", "Back at 18:00.",
                                                  "https://brantock.example/news/42?lang=en"}));

    // A long list is cut to what anyone would read, and says so once.
    nlohmann::json many = nlohmann::json::array();
    // With 25 items and a limit of 20, n0 to n19 stay and n20 to n24 are cut, which gives the 5 in
    // the warning.
    for (int i = 0; i < 25; ++i)
        many.push_back({{"title", "n" + std::to_string(i)}, {"date", "2026-01-01"}, {"text", ""}});
    parsed = parseRegister(nlohmann::json{{"news", many}}.dump());
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->document.news.size(), maxNewsItems);
    EXPECT_EQ(parsed->document.news.back().title, "n19");
    // The list must equal this single line, so the five cut items get no warnings of their own.
    EXPECT_EQ(parsed->unsafeWarnings, std::vector<std::string>{"Ignoring 5 news items beyond the first 20"});
}

// Turns a decimal version text into capital hexadecimal: 26 is 1*16 + 10, hence 1A, and a leading
// plus sign is dropped. Whatever is not a non-negative number that fits comes back unchanged, so
// negative, empty, lettered and too long texts can still be shown.
TEST(RegisterParse, HexVersion) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"26", "1A"},  {"255", "FF"}, {"0", "0"},
                 {"+26", "1A"}, {"-5", "-5"},  {"", ""},
                 {"1a", "1a"},  {"v2", "v2"},  {"99999999999999999999", "99999999999999999999"}};
    for (const auto& c : cases)
        EXPECT_EQ(hexVersion(c.in), c.out) << c.in;
}

// Questions asked before a fetch must get empty answers and not fail. document() can be
// dereferenced even now, so callers need no check for null.
TEST_F(RegisterClient, EmptyBeforeTheFirstFetch) {
    PatchRegisterClient pr(app.folder());
    EXPECT_FALSE(pr.fetched());
    EXPECT_TRUE(pr.allFiles().empty());
    EXPECT_EQ(pr.buildNumber(), 0);
    EXPECT_FALSE(pr.document()->launcher);
    EXPECT_FALSE(pr.sourceClientMode());
}

TEST_F(RegisterClient, FetchAnswersFromTheDocument) {
    serve(sampleRegister);
    // Has to exist before the fetch, since it is the fetch that writes the lines looked for below.
    LogCapture log;
    PatchRegisterClient pr(app.folder());
    ASSERT_TRUE(pr.fetch());
    EXPECT_TRUE(pr.fetched());
    EXPECT_TRUE(log.hasLine("INFO", "Client: Wow.exe"));
    EXPECT_EQ(pr.buildNumber(), 4711);
    auto all = pr.allFiles();
    // Versions are given as decimal text, so 26 stays "26" here; the hexadecimal form comes from
    // hexVersion alone. A negative version is passed on as it is.
    EXPECT_EQ(all, (std::map<std::string, std::string>{
                       {"Empty", "-5"}, {"Kazrune", "7"}, {"Wow.exe", "3"}, {"patch-A.MPQ", "26"}}));
    EXPECT_EQ(pr.displayName("patch-A.MPQ"), "Core data");
    EXPECT_EQ(pr.displayName("Wow.exe"), "Wow.exe");         // empty name
    EXPECT_EQ(pr.displayName("unknown.mpq"), "unknown.mpq"); // not in the register
    EXPECT_TRUE(pr.bundleFiles("Kazrune").has_value());
    EXPECT_FALSE(pr.bundleFiles("Empty").has_value()); // an empty member list is no bundle
    EXPECT_FALSE(pr.bundleFiles("nothing").has_value());
    // Entries that are not in the register give an empty optional, which keeps "unknown" apart
    // from "known but with empty fields".
    EXPECT_TRUE(pr.patchInfo("Wow.exe").has_value());
    EXPECT_FALSE(pr.patchInfo("nothing").has_value());
}

// An entry named WowClient64 switches the client into this mode, and the mode then changes what
// allFiles lists. Wow.exe and the Kazrune bundle are hidden although the register still has them.
TEST_F(RegisterClient, SourceClientModeFollowsTheRegister) {
    std::string source = R"({"patches": {"WowClient64": {"version": 1}, "Wow.exe": {"version": 2},
                                        "Kazrune": {"version": 3, "files": [{"name": "Kazrune.dll"}]},
                                        "a.mpq": {"version": 4}}})";
    PatchRegisterClient pr(app.folder());
    LogCapture log;
    serve(source);
    ASSERT_TRUE(pr.fetch());
    EXPECT_TRUE(pr.sourceClientMode());
    // This second client uses the same folder but has fetched nothing, so the mode must come from
    // a client's own document and not from shared or global state.
    EXPECT_FALSE(PatchRegisterClient(app.folder()).sourceClientMode()) << "each client has its own mode";
    EXPECT_EQ(log.count("Client: "), 1);
    EXPECT_TRUE(log.hasLine("INFO", "Client: WowClient64.exe"));
    auto all = pr.allFiles();
    // The entries of the other client are missing from the list, not marked in it, so code that
    // walks allFiles needs no check of the mode.
    EXPECT_FALSE(all.count("Wow.exe"));
    EXPECT_FALSE(all.count("Kazrune"));
    EXPECT_TRUE(all.count("WowClient64"));

    ASSERT_TRUE(pr.fetch()); // same register: nothing more to say
    // The capture has been running since before the first fetch, so the count is a total: still 1
    // after two fetches, and 2 once the mode changes below.
    EXPECT_EQ(log.count("Client: "), 1);

    // Leaving out WowClient64 must bring the hidden entries back. A mode that could be switched on
    // but not off would fail here.
    serve(R"({"patches": {"Wow.exe": {"version": 2}, "Kazrune": {"version": 3}}})");
    ASSERT_TRUE(pr.fetch());
    EXPECT_FALSE(pr.sourceClientMode());
    EXPECT_EQ(log.count("Client: "), 2);
    EXPECT_TRUE(log.hasLine("INFO", "Client: Wow.exe"));
    EXPECT_TRUE(pr.allFiles().count("Wow.exe"));
}

// Goes through the ways a fetch can fail, each with its own opening words in the log: "fetch" when
// no usable answer came, "read" when the body could not be taken in, "parse" when the body was
// complete but unreadable. After each of them the client must answer as it did before.
TEST_F(RegisterClient, FailedFetchesKeepThePreviousDocument) {
    PatchRegisterClient pr(app.folder());
    serve(sampleRegister);
    ASSERT_TRUE(pr.fetch());
    // Taken as a copy of the good state, to be compared after each failure below.
    auto before = pr.allFiles();

    struct Case {
        testsupport::Handler handler;
        const char* logged;
    } cases[] = {
        {testsupport::withStatus(404, "<html><body><h1>404 Not Found</h1></body></html>"),
         "Failed to fetch patch register: HTTP 404 Not Found"},
        {testsupport::withStatus(200, R"({"patches": {"a.mpq": {"version": "12"}}})"),
         "Failed to parse patch register: "},
        {testsupport::withStatus(200, R"({"patches": {"a.mpq": )" + std::string(100000, '[')),
         "Failed to parse patch register: "},
        {[](const testsupport::Request&, testsupport::Connection&) {}, "Failed to fetch patch register: "},
        {testsupport::shortBody("{\"patches\": {", 5000), "Failed to read patch register: "},
        // A declared 100 MB body is refused before it is read.
        {[](const testsupport::Request&, testsupport::Connection& c) {
             // Declares 100000000 bytes, above the limit of 64 MiB, which is 67108864 bytes. Just
             // 1 MiB of it is sent.
             c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
             c.send(std::string(1 << 20, ' '));
         },
         "Failed to read patch register: "},
    };
    for (auto& c : cases) {
        // Replaces what the path answered before, so the client that already holds a good document
        // now meets the failure.
        server().route("/patch_register.json", c.handler);
        // Made anew in each round, so the count of 1 belongs to this failure alone.
        LogCapture log;
        EXPECT_FALSE(pr.fetch()) << c.logged;
        EXPECT_EQ(log.count(c.logged), 1) << c.logged;
        // Checked after each failure, not once at the end, so the case that damaged the document
        // is the one reported.
        EXPECT_EQ(pr.allFiles(), before);
        EXPECT_EQ(pr.buildNumber(), 4711);
    }
}

TEST_F(RegisterClient, AnUndeclaredHugeBodyIsNotReadIntoMemory) {
    // 65 MiB without a length: the client stops reading at 64 MiB.
    server().route("/patch_register.json", [](const testsupport::Request&, testsupport::Connection& c) {
        // With no Content-Length the body ends when the connection closes, so the client cannot
        // know the size beforehand and has to count as it reads.
        c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        std::string chunk(1 << 20, ' ');
        // Sends 1 MiB at a time, and ends early once a send fails, which happens when the client
        // has hung up. The work is all in the condition, so the body is empty.
        for (int i = 0; i < 65 && c.send(chunk); ++i) {
        }
    });
    PatchRegisterClient pr(app.folder());
    LogCapture log;
    EXPECT_FALSE(pr.fetch());
    EXPECT_EQ(log.count("Failed to read patch register: "), 1);
    EXPECT_FALSE(pr.fetched());
}

TEST_F(RegisterClient, ReadersNeverSeeAMixOfTwoDocuments) {
    // Two registers that differ in every version; a reader must find all equal.
    auto doc = [](int v) {
        // All 50 versions and the build number carry the same value, so two unequal versions in
        // one answer can only come from two documents.
        nlohmann::json d = {{"server_metadata", {{"build_number", v}}}, {"patches", nlohmann::json::object()}};
        for (int i = 0; i < 50; ++i)
            d["patches"]["f" + std::to_string(i) + ".mpq"] = {{"version", v}};
        return d.dump();
    };
    // Handlers run on the server's threads: they own what they use.
    auto which = std::make_shared<std::atomic<int>>(0);
    // The counter is held by a shared pointer and both bodies are copied into the handler, so none
    // of them depends on this function's locals.
    server().route("/patch_register.json",
                   [which, one = doc(1), two = doc(2)](const testsupport::Request& req, testsupport::Connection& c) {
                       // Takes turns: requests 1, 3 and 5 get the first register, 2, 4 and 6 the
                       // second. Consecutive answers therefore differ, and the document keeps
                       // being replaced under the reader.
                       c.respond(req, 200, ((*which)++ % 2) ? two : one);
                   });
    PatchRegisterClient pr(app.folder());
    std::atomic<bool> done{false};
    std::atomic<int> checked{0};
    // Fetches go on until the reader has read several times meanwhile, however the
    // threads are scheduled.
    std::thread fetcher([&] {
        // Runs at least 20 fetches, and longer if the reader has not yet finished 5 checks. The
        // reader in turn runs until done is set, so neither can end before the other has had its
        // share.
        for (int i = 0; i < 20 || checked < 5; ++i)
            pr.fetch();
        done = true;
    });
    while (!done) {
        // One call, one answer: the versions are compared within this single map. Two separate
        // calls may rightly see two different documents.
        auto all = pr.allFiles();
        // Before the first fetch has finished there is nothing to compare, and such a round must
        // not count as a check.
        if (all.empty())
            continue;
        std::string first = all.begin()->second;
        for (const auto& [k, v] : all)
            ASSERT_EQ(v, first);
        // Counted after a full comparison; the fetching thread waits for this number to reach 5.
        ++checked;
    }
    // The thread uses pr, done and checked by reference, so it has to end before they go out of
    // scope.
    fetcher.join();
    EXPECT_GT(checked, 0);
    EXPECT_TRUE(pr.fetched());
}

// Unsafe names are reported once per document, at most twenty of them and a count of
// the rest; the same document fetched again says nothing more.
TEST_F(RegisterClient, WarningsOncePerDocumentAndAtMostTwenty) {
    // 30 names that leave the folder and one good one: 20 are logged by name, and the remaining 10
    // are covered by a single line.
    nlohmann::json doc = {{"patches", nlohmann::json::object()}};
    for (int i = 0; i < 30; ++i)
        doc["patches"]["../escape" + std::to_string(i) + ".mpq"] = {{"version", 1}};
    doc["patches"]["fine.mpq"] = {{"version", 1}};
    serve(doc.dump());
    PatchRegisterClient pr(app.folder());
    testsupport::LogCapture log;
    ASSERT_TRUE(pr.fetch());
    // The second fetch of an unchanged document must add no lines, which the counts below confirm,
    // as they span both fetches.
    ASSERT_TRUE(pr.fetch());
    EXPECT_EQ(log.count("Ignoring register entry ../escape"), 20);
    EXPECT_EQ(log.count("... and 10 more register entries ignored"), 1);
    // One added entry makes it a new document. Its warnings start again, 20 more on top of the
    // first 20, though the bad names are the same.
    doc["patches"]["other.mpq"] = {{"version", 1}};
    serve(doc.dump());
    ASSERT_TRUE(pr.fetch());
    EXPECT_EQ(log.count("Ignoring register entry ../escape"), 40); // a new document is reported anew
    EXPECT_EQ(pr.allFiles().size(), 2u);
}

// No entry may write over the launcher's own files: only the self-update replaces it.
TEST_F(RegisterClient, EntriesNamingTheLaunchersOwnFilesAreLeftOut) {
    // On Linux this link leads to the running program. It is resolved to the real path, because
    // both the folder and the file name are taken from it.
    std::string self = std::filesystem::canonical("/proc/self/exe").string();
    // The test program plays the launcher; its folder is the game folder here.
    const GameFolder folder(std::filesystem::path(self).parent_path().string());
    std::string exe = std::filesystem::path(self).filename().string();
    // Covers the program itself, its .new file, both logs and the files kept under Data and logs.
    // Bundle shows that a member is checked like an entry, and that one such member costs the
    // whole bundle.
    nlohmann::json doc = {{"patches",
                           {{exe, {{"version", 1}}},
                            {exe + ".new", {{"version", 1}}},
                            {"debug.log", {{"version", 1}}},
                            {"crash.log", {{"version", 1}}},
                            {"Data/client_versions.json", {{"version", 1}}},
                            {"logs/launcher_update_attempt", {{"version", 1}}},
                            {"Data/accepted_register.prev.json", {{"version", 1}}},
                            {"Bundle", {{"version", 1}, {"files", {{{"name", "debug.log"}}}}}},
                            {"fine.mpq", {{"version", 1}}}}}};
    serve(doc.dump());
    PatchRegisterClient pr(folder);
    testsupport::LogCapture log;
    ASSERT_TRUE(pr.fetch());
    EXPECT_EQ(pr.allFiles(), (std::map<std::string, std::string>{{"fine.mpq", "1"}}));
    EXPECT_TRUE(log.hasLine("WARNING",
                            "Ignoring register entry " + exe + ": \"" + exe + "\" is one of the launcher's own files"));
    EXPECT_TRUE(
        log.hasLine("WARNING", "Ignoring register entry Bundle: \"debug.log\" is one of the launcher's own files"));

    // The same files by the other texts that open them on Windows.
    std::string upper = exe;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Capitals and backslashes would name other files on Linux, where this test runs, yet they are
    // refused all the same. The register is thus judged alike on both platforms.
    const std::vector<std::string> aliases = {upper,
                                              exe + ".OLD",
                                              "DEBUG.LOG",
                                              "Crash.Log",
                                              "data/CLIENT_VERSIONS.JSON",
                                              "LOGS\\Launcher_Update_Attempt",
                                              "DATA/Accepted_Register.Prev.Json"};
    // Starts from a fresh document, so the entries refused above are gone and the result depends
    // on these spellings alone.
    doc = {{"patches", {{"fine.mpq", {{"version", 1}}}}}};
    for (const auto& name : aliases)
        doc["patches"][name] = {{"version", 1}};
    serve(doc.dump());
    ASSERT_TRUE(pr.fetch());
    EXPECT_EQ(pr.allFiles(), (std::map<std::string, std::string>{{"fine.mpq", "1"}}));
    // The warning repeats the name as the register spells it, not the launcher's own spelling, so
    // that it can be found in the register.
    for (const auto& name : aliases)
        EXPECT_TRUE(log.hasLine("WARNING", "Ignoring register entry " + name + ": \"" + name +
                                               "\" is one of the launcher's own files"))
            << name;
}

TEST_F(RegisterClient, TheWatchAsksOnlyWhetherTheRegisterChanged) {
    const std::string changed = nlohmann::json{{"server_metadata", {{"build_number", 4712}}}, {"patches", {}}}.dump();
    // Covers the validators a server may give. A lastModified of 0 stands for a server that sends
    // no such header, and the client must then make do with the ETag.
    struct Case {
        const char* what;
        bool etag;
        std::time_t lastModified;
        bool gzip;
    } cases[] = {
        {"ETag and Last-Modified", true, testsupport::defaultLastModified, false},
        {"ETag only", true, 0, false},
        {"Last-Modified only", false, testsupport::defaultLastModified, false},
        {"compressed", true, testsupport::defaultLastModified, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Also forgets the requests of the previous case; the count of 2 below relies on it.
        server().clear();
        testsupport::FileOptions options;
        options.withEtag = c.etag;
        options.lastModified = c.lastModified;
        options.gzip = c.gzip;
        server().file("/patch_register.json", sampleRegister, options);
        // A new client for each case has no validators remembered, so its first request must be a
        // plain one.
        PatchRegisterClient pr(app.folder());
        ASSERT_TRUE(pr.fetch());
        ASSERT_TRUE(pr.fetch()) << "a 304 is a successful fetch";
        EXPECT_EQ(pr.buildNumber(), 4711);
        auto requests = server().requests();
        ASSERT_EQ(requests.size(), 2u);
        // A conditional header without a document to fall back on could bring a 304 with nothing
        // to show for it.
        EXPECT_FALSE(requests[0].hasHeader("if-none-match") || requests[0].hasHeader("if-modified-since"));
        std::string etag = testsupport::etagOf(sampleRegister);
        // The compressed form has an ETag of its own, with the suffix put inside the closing
        // quote: "abc" becomes "abc-gzip". The client has to send back this tag, exactly as it
        // received it.
        if (c.gzip)
            etag.insert(etag.size() - 1, "-gzip");
        // A missing header reads as an empty text, so these two lines also check that the client
        // does not make up a validator the server did not give.
        EXPECT_EQ(requests[1].header("if-none-match"), c.etag ? etag : "");
        EXPECT_EQ(requests[1].header("if-modified-since"), c.lastModified ? testsupport::httpDate(c.lastModified) : "");
        for (const auto& r : requests) {
            EXPECT_EQ(r.header("user-agent"), "BrantockLauncher/3.2.0 (Linux; x64)");
            EXPECT_NE(r.header("accept-encoding").find("gzip"), std::string::npos);
        }
        // A changed register is read as before.
        if (options.lastModified)
            options.lastModified += 60;
        server().file("/patch_register.json", changed, options);
        ASSERT_TRUE(pr.fetch());
        EXPECT_EQ(pr.buildNumber(), 4712);
    }
}

TEST_F(RegisterClient, AnEndlessCompressedRegisterStopsAtTheCap) {
    // 65 MiB of blanks shrink to less than 1 MiB, as the next line makes sure. The number of bytes
    // received thus stays far below the limit, and the refusal can only come from counting the
    // unpacked ones.
    const std::string bomb = testsupport::gzipCompress(std::string(65u << 20, ' '));
    ASSERT_LT(bomb.size(), 1u << 20);
    server().route("/patch_register.json", [&](const testsupport::Request& req, testsupport::Connection& c) {
        c.respond(req, 200, bomb, "application/json", {{"Content-Encoding", "gzip"}});
    });
    PatchRegisterClient pr(app.folder());
    LogCapture log;
    EXPECT_FALSE(pr.fetch());
    // The full line is compared, so the failure has to be the size limit and not a broken gzip
    // stream.
    EXPECT_TRUE(log.hasLine("ERROR", "Failed to read patch register: the register is larger than 64 MiB"));
    EXPECT_FALSE(pr.fetched());
}

TEST_F(RegisterClient, TheLastGoodRegistersMirrorsServeWhenTheBaseFails) {
    testsupport::TestServer mirror;
    // The register names the mirror in itself, so every register read through this helper, from
    // the base or from the mirror, keeps the mirror known for the next fetch.
    auto withBuild = [&](int build) {
        return nlohmann::json{{"server_metadata", {{"build_number", build}}},
                              {"patches", nlohmann::json::object()},
                              {"mirrors", {mirror.url()}}}
            .dump();
    };
    serve(withBuild(1));
    PatchRegisterClient pr(app.folder());
    // This first fetch has to succeed from the base, since the mirror is learned from the register
    // and a new client knows of none.
    ASSERT_TRUE(pr.fetch());
    ASSERT_EQ(pr.document()->mirrors, std::vector<std::string>{mirror.url()});
    EXPECT_EQ(mirror.hits("/patch_register.json"), 0) << "the base URL comes first";

    struct Case {
        const char* what;
        testsupport::Handler base;
        // Left empty for the reset, whose wording comes from the network layer. The check below
        // then matches just the fixed part of the line.
        std::string reason;
    } cases[] = {
        {"5xx", testsupport::withStatus(503, "busy"), "HTTP 503 Service Unavailable"},
        {"404", testsupport::withStatus(404, "gone"), "HTTP 404 Not Found"},
        {"a reset", [](const testsupport::Request&, testsupport::Connection& c) { c.reset(); }, ""},
    };
    // Grows with each case, so 2, 3 and 4 are served in turn. The build number then proves that
    // the mirror's new register was read and not that the old one was kept.
    int build = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server().route("/patch_register.json", c.base);
        mirror.file("/patch_register.json", withBuild(build));
        LogCapture log;
        ASSERT_TRUE(pr.fetch());
        EXPECT_EQ(pr.buildNumber(), build);
        // The mirror is logged by its host alone, along with the reason the base was given up.
        EXPECT_EQ(log.count("Fetching the patch register from mirror 127.0.0.1 after: " + c.reason), 1);
        ++build;
    }
    // Neither answers: the document in use stays.
    mirror.route("/patch_register.json", testsupport::withStatus(500, "down"));
    // The base still has the reset of the last case, so now both fail. The error reported is that
    // of the mirror, the last one asked.
    LogCapture log;
    EXPECT_FALSE(pr.fetch());
    // The counter was raised once more after the last success and stands at 5, while the document
    // in use is that of build 4.
    EXPECT_EQ(pr.buildNumber(), build - 1);
    EXPECT_TRUE(log.has("Failed to fetch patch register: HTTP 500 Internal Server Error"));
}
