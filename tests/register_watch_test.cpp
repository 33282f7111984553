/*
 * Checks which names RegisterWatch::compare reports when a map of file names to version texts is
 * held against the map kept from before. That baseline comes from setBaseline or from the first
 * compare, and a compare also puts its own map in its place, so the order of calls decides what is
 * reported. The updated records are flattened to strings, so one vector comparison covers names,
 * both versions and order.
 */
#include "controller/register_watch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace brantock;

namespace {

using Files = std::map<std::string, std::string>;

std::vector<std::string> updatedText(const RegisterChanges& changes) {
    std::vector<std::string> out;
    // An empty old version leaves nothing before the arrow: "" to "1" gives "a.mpq ->1".
    for (const auto& c : changes.updated)
        out.push_back(c.filename + " " + c.oldVersion + "->" + c.newVersion);
    return out;
}

} // namespace

// What a newer register adds and changes against the list's register, names that
// begin like others and versions that end like others included.
TEST(RegisterWatch, ComparesAgainstTheBaseline) {
    // A lower version counts as updated too, as "12" to "2" shows. Name and version must be
    // matched separately: "a1" with "2" and "a" with "12" both join to "a12", yet "a" is new.
    struct Case {
        const char* what;
        Files baseline;
        Files current;
        std::vector<std::string> added;
        std::vector<std::string> updated;
    } cases[] = {
        {"nothing changed", {{"a.mpq", "1"}, {"b.mpq", "2"}}, {{"a.mpq", "1"}, {"b.mpq", "2"}}, {}, {}},
        {"a new file", {{"b.mpq", "2"}}, {{"a.mpq", "1"}, {"b.mpq", "2"}, {"c.mpq", "3"}}, {"a.mpq", "c.mpq"}, {}},
        {"a raised version", {{"a.mpq", "9"}, {"b.mpq", "2"}}, {{"a.mpq", "10"}, {"b.mpq", "2"}}, {},
         {"a.mpq 9->10"}},
        {"a dropped file is no change", {{"a.mpq", "1"}, {"gone.mpq", "4"}}, {{"a.mpq", "1"}}, {}, {}},
        {"a name that begins another", {{"a", "1"}, {"a.mpq", "12"}}, {{"a", "11"}, {"a.mpq", "2"}}, {},
         {"a 1->11", "a.mpq 12->2"}},
        {"a name that is another's name and version", {{"a1", "2"}}, {{"a", "12"}, {"a1", "2"}}, {"a"}, {}},
        {"empty versions", {{"a.mpq", ""}}, {{"a.mpq", "1"}, {"b.mpq", ""}}, {"b.mpq"}, {"a.mpq ->1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegisterWatch watch;
        watch.setBaseline(c.baseline);
        RegisterChanges changes = watch.compare(c.current, 1);
        EXPECT_EQ(changes.added, c.added);
        EXPECT_EQ(updatedText(changes), c.updated);
        // The register just compared is the next baseline.
        RegisterChanges again = watch.compare(c.current, 2);
        // Fails if compare kept the old baseline, since the same differences would be reported
        // twice.
        EXPECT_FALSE(again.any());
    }
}

// Before any list the first check only takes its baseline; later checks report.
TEST(RegisterWatch, FirstCheckTakesTheBaseline) {
    RegisterWatch watch;
    EXPECT_FALSE(watch.compare({{"a.mpq", "1"}}, 1).any());
    RegisterChanges changes = watch.compare({{"a.mpq", "2"}, {"b.mpq", "1"}}, 2);
    EXPECT_EQ(changes.added, std::vector<std::string>{"b.mpq"});
    EXPECT_EQ(updatedText(changes), std::vector<std::string>{"a.mpq 1->2"});
}
