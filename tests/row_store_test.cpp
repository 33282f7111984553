/*
 * Exercises RowStore, which serves patch rows and states to several threads, and RowTable, which
 * holds rows in packed form. Generated rows repeat their generation and index in their texts, so
 * one copied row shows by itself whether its fields belong together. In the store, setRows
 * replaces the whole list, setState and updateRow change one name, and states() joins the states
 * of present rows with those kept for names without one. The table is checked against a plain
 * vector that receives the same changes.
 */
#include "controller/row_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace brantock;

namespace {

// All texts come from one key: generation 2, index 5 gives "2:5", the file name "2:5.MPQ" and the
// version "v2:5". A row mixed from two generations would contradict itself.
PatchRow row(int generation, int index) {
    std::string key = std::to_string(generation) + ":" + std::to_string(index);
    return PatchRow{key + ".MPQ", PatchState::Missing, key, "v" + key, "1.0 MB", "about " + key, "", false};
}

std::vector<PatchRow> rows(int generation, int count) {
    std::vector<PatchRow> out;
    for (int i = 0; i < count; ++i)
        out.push_back(row(generation, i));
    return out;
}

// Leaves out problem and paused; the RowTable test compares those two itself.
bool sameRow(const PatchRow& a, const PatchRow& b) {
    return a.filename == b.filename && a.state == b.state && a.displayName == b.displayName &&
           a.versionText == b.versionText && a.sizeText == b.sizeText && a.description == b.description;
}

} // namespace

TEST(RowStore, NewStoreIsEmpty) {
    auto data = std::make_shared<RowStore>();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->size(), 0);
    EXPECT_FALSE(data->row(0));
}

TEST(RowStore, GetRowInsideAndOutsideTheRows) {
    auto data = std::make_shared<RowStore>();
    data->setRows(rows(1, 3));
    ASSERT_EQ(data->size(), 3);
    for (int i = 0; i < 3; ++i) {
        auto r = data->row(i);
        ASSERT_TRUE(r);
        EXPECT_TRUE(sameRow(*r, row(1, i))) << i;
    }
    // size() is the first index past the end. The extremes catch an index narrowed before its
    // range check: the lowest 64-bit value cut to 32 bits is 0, which would wrongly find the first
    // row.
    for (int64_t outside : {int64_t{-1}, data->size(), int64_t{4}, std::numeric_limits<int64_t>::max(),
                            std::numeric_limits<int64_t>::min()}) {
        EXPECT_FALSE(data->row(outside)) << outside;
    }
}

TEST(RowStore, SetRowsReplacesEverything) {
    auto data = std::make_shared<RowStore>();
    data->setRows(rows(1, 40));
    // Going from 40 rows to 3 makes index 3, valid a moment ago, fall outside.
    data->setRows(rows(2, 3));
    EXPECT_EQ(data->size(), 3);
    EXPECT_TRUE(sameRow(*data->row(2), row(2, 2)));
    EXPECT_FALSE(data->row(3).has_value());
    data->setRows({});
    EXPECT_EQ(data->size(), 0);
}

// Writers replace the rows while readers copy them: a reader sees either a whole
// row of one generation at its own index, or nothing.
TEST(RowStore, ConcurrentWritersAndReaders) {
    auto data = std::make_shared<RowStore>();
    data->setRows(rows(0, 10));
    constexpr int writers = 2;
    constexpr int readers = 4;
    constexpr int rounds = 2000;
    // The threads only count; the totals are checked after all of them have joined.
    std::atomic<int> bad{0};
    std::atomic<long> found{0};
    std::atomic<int> writersDone{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            // The writers never share a generation: writer 0 makes 2, 4, 6 and so on, writer 1
            // makes 3, 5, 7. Row counts stay within 1 to 25; g = 1 and w = 0 give 1 + 7 = 8.
            for (int g = 1; g <= rounds; ++g)
                data->setRows(rows(g * writers + w, 1 + (g * 7 + w) % 25));
            ++writersDone;
        });
    }
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            // Readers run until both writers are done, and at least 1000 times each, so that quick
            // writers cannot leave them without work.
            for (long i = 0; writersDone.load() < writers || i < 1000; ++i) {
                // No list set here is empty or longer than 25, so another size means a replacement
                // was seen half done.
                int64_t n = data->size();
                if (n < 1 || n > 25)
                    ++bad;
                // Since 13 and 27 share no factor, 27 rounds in a row visit each index from -1 to
                // 25 once. For i = 2 and r = 0 it is 26 - 1 = 25.
                int64_t index = (i * 13 + r) % 27 - 1; // also -1 and past the end
                auto got = data->row(index);
                // Finding nothing is no error: the index is not bounded by n, and the rows may be
                // replaced between size() and row().
                if (!got)
                    continue;
                ++found;
                // The part after the colon must be the index asked for. The generation is left
                // unchecked, as the reader cannot know which one is current.
                auto colon = got->displayName.find(':');
                if (colon == std::string::npos || got->displayName.substr(colon + 1) != std::to_string(index) ||
                    got->filename != got->displayName + ".MPQ" || got->description != "about " + got->displayName)
                    ++bad;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    // Without a single row found, the zero above would prove nothing.
    EXPECT_GT(found.load(), 0);
}

// The store is the one home of every state: a row's state, or, for a name without a
// row, the last decided one, until a row of that name comes back. The launch needs every
// decided state Updated; Unknown decides nothing.
TEST(RowStore, StatesLiveInTheRowsAndOutliveThem) {
    auto rowOf = [](const char* name, PatchState state) {
        return PatchRow{name, state, name, "v1", "", "", "", false};
    };
    using States = std::map<std::string, PatchState>;
    // All steps run on one store, each starting from what the last one left, so their order
    // matters.
    struct Step {
        const char* what;
        std::function<void(RowStore&)> change;
        // The whole map is compared, so a name that must not have a state shows up as a
        // difference.
        States want;
        bool allUpdated;
    } steps[] = {
        {"empty", [](RowStore&) {}, {}, true},
        {"rows carry their states",
         [&](RowStore& s) {
             s.setRows({rowOf("a", PatchState::Updated), rowOf("b", PatchState::Missing)});
         },
         {{"a", PatchState::Updated}, {"b", PatchState::Missing}},
         false},
        {"a state changes in its row",
         [](RowStore& s) { s.setState("b", PatchState::Updated); },
         {{"a", PatchState::Updated}, {"b", PatchState::Updated}},
         true},
        {"a name without a row keeps its state",
         [](RowStore& s) { s.setState("gone", PatchState::Downloading); },
         {{"a", PatchState::Updated}, {"b", PatchState::Updated}, {"gone", PatchState::Downloading}},
         false},
        {"a dropped row keeps its state",
         [&](RowStore& s) { s.setRows({rowOf("b", PatchState::Updated)}); },
         {{"a", PatchState::Updated}, {"b", PatchState::Updated}, {"gone", PatchState::Downloading}},
         false},
        {"a row that comes back brings its own state",
         [&](RowStore& s) {
             // "gone" was kept as Downloading, which blocked the launch; its new row replaces that
             // with Updated. "a" has no row and keeps its Updated.
             s.setRows({rowOf("b", PatchState::Updated), rowOf("gone", PatchState::Updated)});
         },
         {{"a", PatchState::Updated}, {"b", PatchState::Updated}, {"gone", PatchState::Updated}},
         true},
        {"undecided rows decide nothing",
         [&](RowStore& s) {
             // "c" is missing from the expected states, and the launch stays allowed.
             s.setRows({rowOf("b", PatchState::Updated), rowOf("c", PatchState::Unknown)});
         },
         {{"a", PatchState::Updated}, {"b", PatchState::Updated}, {"gone", PatchState::Updated}},
         true},
        {"a changed row is counted again",
         [](RowStore& s) { s.updateRow("c", [](PatchRow& r) { r.state = PatchState::Pending; }); },
         {{"a", PatchState::Updated},
          {"b", PatchState::Updated},
          {"c", PatchState::Pending},
          {"gone", PatchState::Updated}},
         false},
    };
    RowStore store;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(store);
        EXPECT_EQ(store.states(), step.want);
        EXPECT_EQ(store.allUpdated(), step.allUpdated);
        for (const auto& [name, state] : step.want)
            EXPECT_EQ(store.state(name), state) << name;
    }
    // A name that never had a row or a state gives nothing, not Unknown.
    EXPECT_FALSE(store.state("never-seen"));
}

// A packed row gives back every text as it was added, empty ones and long ones too,
// and a change keeps what it did not touch, also after the table packed itself again.
TEST(RowTable, RowsComeBackAsAddedAndChanged) {
    // Longer than 65535, so a length kept in 16 bits would cut it short.
    const std::string longText(70000, 'x');
    const std::vector<PatchRow> added = {
        {"a.mpq", PatchState::Missing, "Patch A", "v1A", "1.5 MB", "about A", "", false},
        {"b.mpq", PatchState::Failed, "", "", "", "", "HTTP 503 Service Unavailable", true},
        {"c.mpq", PatchState::Updated, longText, "v2 -> v3", "1.0 GB", longText, "", false},
        {"", PatchState::Unknown, "", "", "", "", "", false},
    };
    RowTable table(added);
    ASSERT_EQ(table.size(), added.size());
    size_t walked = 0;
    for (const PatchRow& got : table) {
        EXPECT_TRUE(sameRow(got, added[walked]) && got.problem == added[walked].problem &&
                    got.paused == added[walked].paused)
            << walked;
        // The name read alone must agree with the one in the unpacked row.
        EXPECT_EQ(table.filename(walked), added[walked].filename);
        ++walked;
    }
    EXPECT_EQ(walked, added.size());

    struct Change {
        const char* what;
        size_t index;
        // The same function is applied to the plain row and to the packed one, so the two can
        // differ only through the table.
        std::function<void(PatchRow&)> apply;
    } changes[] = {
        {"the state alone", 0, [](PatchRow& r) { r.state = PatchState::Downloading; }},
        {"a problem cleared", 1, [](PatchRow& r) { r.problem.clear(); }},
        {"paused", 0, [](PatchRow& r) { r.paused = true; }},
        {"a longer text", 2, [](PatchRow& r) { r.versionText = "v3 -> v4 and more"; }},
        {"a problem set", 3, [](PatchRow& r) { r.problem = "Disk full"; }},
    };
    std::vector<PatchRow> want = added;
    // The description ends in the round number, so each round brings a new long text, about 2.8 MB
    // over the 40 rounds. From the second round on, the listed changes set what is already there
    // and must leave the row as it is.
    for (int round = 0; round < 40; ++round) {
        for (const Change& c : changes) {
            SCOPED_TRACE(c.what);
            c.apply(want[c.index]);
            table.change(c.index, c.apply);
            // Texts that change again and again push the table past the size at which it packs itself.
            table.change(2, [&](PatchRow& r) { r.description = longText + std::to_string(round); });
            want[2].description = longText + std::to_string(round);
            // Every row is compared, not just the changed ones, because packing again could damage
            // rows that nobody touched.
            for (size_t i = 0; i < want.size(); ++i) {
                PatchRow got = table[i];
                EXPECT_TRUE(sameRow(got, want[i]) && got.problem == want[i].problem && got.paused == want[i].paused)
                    << "row " << i << " round " << round;
            }
        }
    }
}
