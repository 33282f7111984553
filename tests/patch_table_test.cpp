/*
 * Tests a keyed table of patch entries by comparing it with plain std::map data. Tables are made
 * either from a whole map or step by step through a Builder, then read back by iteration, by key
 * and by the names inside entries. Filtering changes a table in place, so the last test queries
 * the same table again after each filter to see that its name look-up kept up.
 */
#include "core/register/patch_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

using namespace brantock;

namespace {

// The ASSERTs on the sizes leave only this function, not the calling test, and keep the loops
// below from indexing past a shorter vector. The trace adds the key to each failure, since many
// entries pass through here.
void expectSame(const PatchEntry& got, const PatchEntry& want, const std::string& key) {
    SCOPED_TRACE(key);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.description, want.description);
    EXPECT_EQ(got.prerequisites, want.prerequisites);
    EXPECT_EQ(got.requiredFor, want.requiredFor);
    EXPECT_EQ(got.buildSource, want.buildSource);
    EXPECT_EQ(got.version, want.version);
    EXPECT_EQ(got.sizeMB, want.sizeMB);
    EXPECT_EQ(got.checksum, want.checksum);
    EXPECT_EQ(got.sha256, want.sha256);
    EXPECT_EQ(got.lastModified, want.lastModified);
    ASSERT_EQ(got.files.size(), want.files.size());
    for (size_t i = 0; i < want.files.size(); ++i) {
        EXPECT_EQ(got.files[i].name, want.files[i].name);
        EXPECT_EQ(got.files[i].checksum, want.files[i].checksum);
        EXPECT_EQ(got.files[i].sizeMB, want.files[i].sizeMB);
        EXPECT_EQ(got.files[i].sha256, want.files[i].sha256);
    }
    ASSERT_EQ(got.deltas.size(), want.deltas.size());
    for (size_t i = 0; i < want.deltas.size(); ++i) {
        EXPECT_EQ(got.deltas[i].fromSha256, want.deltas[i].fromSha256);
        EXPECT_EQ(got.deltas[i].file, want.deltas[i].file);
        EXPECT_EQ(got.deltas[i].size, want.deltas[i].size);
        EXPECT_EQ(got.deltas[i].sha256, want.deltas[i].sha256);
    }
}

PatchEntry withChecksum(std::string checksum) {
    PatchEntry e;
    e.checksum = std::move(checksum);
    return e;
}

} // namespace

// Every field comes back exactly as it went in, whatever form a register gave it:
// checksums are kept half size only when that loses nothing (letter case included).
TEST(PatchTable, EntriesComeBackAsTheyWentIn) {
    std::map<std::string, PatchEntry> entries;
    PatchEntry& full = entries["patch-A.MPQ"];
    // Extremes on purpose: the lowest version, non-ASCII and quoted text, and a checksum that
    // mixes lower and upper case hex, so it cannot be rebuilt from its bytes and a single case
    // flag.
    full = {"Core data", "Base \xc3\xa9 \"quoted\"", {"x", "y"}, {"z"}, "builder",
            std::numeric_limits<int64_t>::min(), 12.5, "0123456789abcdef0123456789ABCDEF", std::string(64, 'f'),
            "2026-12-01T10:00:00Z", {}, {}};
    full.deltas = {{std::string(64, '0'), "DELTA/a-1", std::numeric_limits<int64_t>::max(), std::string(64, 'e')}};
    entries["Kazrune"] = {"", "", {}, {}, "", 7, 0, "", "", "", {}, {}};
    entries["Kazrune"].files = {{"Kazrune.dll", "ABCDEF", 0.25, ""}, {"KazruneHost.exe", "", -1, "Ab"}};
    // Checksum texts that must not be packed, or packed in one letter case only.
    const char* forms[] = {"AbCdEf", "abc", "zz", "ABCDEF", "0123", "00", "ab cd"};
    int i = 0;
    // "abc" has an odd number of digits and so no whole bytes, "zz" and "ab cd" are not plain hex,
    // and "0123" reads the same in either letter case.
    for (const char* form : forms)
        entries["form" + std::to_string(i++)] = withChecksum(form);
    // The explicit length 2 keeps the NUL, where a plain C string would end. The checksum is four
    // characters long, an even count, so length alone does not rule out packing.
    entries["nul"] = withChecksum(std::string("a\0", 2) + "b1");
    entries[""] = PatchEntry{};

    const PatchTable table(entries);
    ASSERT_EQ(table.size(), entries.size());
    // Walks both containers in step, which works only because the table iterates in the same byte
    // order as std::map. The size check above keeps want from running past its end.
    auto want = entries.begin();
    for (auto it = table.begin(); it != table.end(); ++it, ++want) {
        EXPECT_EQ(it.key(), want->first);
        EXPECT_EQ(it->first, want->first);
        expectSame(it->second, want->second, want->first);
    }
    // Look-up by key is checked apart from iteration; count comes first because at throws on an
    // absent key.
    for (const auto& [key, entry] : entries) {
        ASSERT_EQ(table.count(key), 1u) << key;
        expectSame(table.at(key), entry, key);
        expectSame(table.find(key)->second, entry, key);
    }
    EXPECT_EQ(table.toMap().size(), entries.size());
    EXPECT_EQ(table.count("patch-a.mpq"), 0u) << "keys are compared exactly";
    EXPECT_TRUE(table.find("nothing") == table.end());
    EXPECT_THROW(table.at("nothing"), std::out_of_range);
}

// The reader puts entries in the register's order, a key again when the register
// repeats it, and takes one back when its later copy cannot be read.
TEST(PatchTable, OfOneKeyTheLastWordCounts) {
    struct Step {
        const char* key;
        int64_t version; // below 0: a removal
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::map<std::string, int64_t> want;
    } cases[] = {
        {"in byte order, upper case first", {{"b", 1}, {"a", 2}, {"B", 3}}, {{"B", 3}, {"a", 2}, {"b", 1}}},
        {"a repeated key keeps its last", {{"a", 1}, {"b", 2}, {"a", 3}}, {{"a", 3}, {"b", 2}}},
        {"a removal after a put", {{"a", 1}, {"b", 2}, {"a", -1}}, {{"b", 2}}},
        {"a put after a removal", {{"a", 1}, {"a", -1}, {"a", 4}}, {{"a", 4}}},
        {"a removal of nothing", {{"a", -1}}, {}},
    };
    for (const auto& c : cases) {
        // A fresh builder for each case, since finish is called on an rvalue and uses the builder
        // up.
        PatchTable::Builder builder;
        for (const auto& step : c.steps) {
            if (step.version < 0) {
                builder.remove(step.key);
                continue;
            }
            PatchEntry e;
            e.version = step.version;
            builder.put(step.key, e);
        }
        const PatchTable table = std::move(builder).finish();
        std::map<std::string, int64_t> got;
        // A std::map sorts by itself, so got can check only the contents; order records the
        // sequence in which the table really yields its keys.
        std::vector<std::string> order;
        for (const auto& [key, entry] : table) {
            got[key] = entry.version;
            order.push_back(key);
        }
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << c.what;
    }
}

// Members and deltas are found by name without a walk over every entry, in key
// order and, within an entry, members before deltas; an entry left out is no longer
// found, and the positions still name the right entries.
TEST(PatchTable, NamesInsideEntriesFollowTheEntriesKept) {
    std::map<std::string, PatchEntry> entries;
    // x.dll appears twice in A with different checksums, so a look-up that stops at the first
    // match within an entry would lose "A 02".
    entries["A"].files = {{"x.dll", "01", 0, ""}, {"y.dll", "", 0, ""}, {"x.dll", "02", 0, ""}};
    entries["B"].files = {{"x.dll", "03", 0, ""}};
    entries["C"].sha256 = std::string(64, 'a');
    entries["C"].deltas = {{std::string(64, 'b'), "x.dll", 5, std::string(64, 'c')}};
    entries["D"].files = {{"x.dll", "04", 0, ""}};
    PatchTable table(entries);

    // Captures the table by reference, so each call reads its present state, after whatever
    // filters have run.
    auto describe = [&](std::string_view name) {
        std::vector<std::string> out;
        // An ordinal counts members first and then deltas, so a delta's index is the ordinal less
        // the number of files. C has no files, so its ordinal 0 is delta 0; in an entry with two
        // files the first delta would be 2.
        for (const auto& n : table.named(name)) {
            auto [key, entry] = table.entryAt(n.entry);
            out.push_back(key + (n.member ? " " + entry.files.at(n.ordinal).checksum
                                          : " delta " + entry.deltas.at(n.ordinal - entry.files.size()).file));
        }
        return out;
    };
    EXPECT_EQ(describe("x.dll"), (std::vector<std::string>{"A 01", "A 02", "B 03", "C delta x.dll", "D 04"}));
    // Nothing follows the space because y.dll has an empty checksum.
    EXPECT_EQ(describe("y.dll"), (std::vector<std::string>{"A "}));
    EXPECT_TRUE(describe("X.DLL").empty());

    // Returning true keeps an entry. B sits in the middle, so C and D come after the gap and show
    // whether the look-up still leads to them.
    table.keepIfNamed([](std::string_view key, const std::vector<std::string_view>&) { return key != "B"; });
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.count("B"), 0u);
    EXPECT_EQ(describe("x.dll"), (std::vector<std::string>{"A 01", "A 02", "C delta x.dll", "D 04"}));

    const PatchTable copy = table;
    EXPECT_EQ(copy.named("x.dll").size(), 4u) << "a copy keeps its look-up";

    // Entries judged by their key and their members' names alone: a delta is no member.
    std::vector<std::string> seen;
    // Recording each call pins down what the predicate receives: one call per remaining entry, in
    // key order, with repeated member names kept. C therefore shows up with no names at all, and B
    // is not offered again.
    table.keepIfNamed([&](std::string_view key, const std::vector<std::string_view>& members) {
        std::string line(key);
        for (std::string_view m : members)
            line += " " + std::string(m);
        seen.push_back(line);
        // Drops the entries that have a y.dll member, which is A alone, and with it both of its
        // x.dll hits.
        return std::find(members.begin(), members.end(), "y.dll") == members.end();
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"A x.dll y.dll x.dll", "C", "D x.dll"}));
    EXPECT_EQ(describe("x.dll"), (std::vector<std::string>{"C delta x.dll", "D 04"}));
    // C has been through two filters by now; its hash and delta must still equal the source data.
    expectSame(table.at("C"), entries["C"], "C");
}
