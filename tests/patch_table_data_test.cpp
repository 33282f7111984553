/*
 * Checks a row store using rows whose texts are built from a generation and an index, so a row
 * alone tells which SetRows call and position it came from. Single-threaded tests cover empty,
 * in-range, out-of-range and replaced contents, plus the state labels. The last test runs writers
 * against readers and tallies violations in atomics, which are judged once the threads have
 * joined.
 */
#include "controller/row_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace brantock;

namespace {

// Generation 2, index 5 gives the key "2:5", Filename "2:5.MPQ" and Description "about 2:5". The
// concurrent test checks these links between fields, so a text changed here must change there too.
PatchRow row(int generation, int index) {
    std::string key = std::to_string(generation) + ":" + std::to_string(index);
    return PatchRow{key + ".MPQ", "missing", key, "v" + key, "1.0 MB", "about " + key};
}

std::vector<PatchRow> rows(int generation, int count) {
    std::vector<PatchRow> out;
    for (int i = 0; i < count; ++i)
        out.push_back(row(generation, i));
    return out;
}

bool sameRow(const PatchRow& a, const PatchRow& b) {
    return a.Filename == b.Filename && a.State == b.State && a.DisplayName == b.DisplayName &&
           a.VersionText == b.VersionText && a.SizeText == b.SizeText && a.Description == b.Description;
}

bool isEmpty(const PatchRow& r) {
    return sameRow(r, PatchRow{});
}

} // namespace

TEST(PatchTableData, NewStoreIsEmpty) {
    auto data = NewPatchTableData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->Length(), 0);
    auto [r, found] = data->GetRow(0);
    EXPECT_FALSE(found);
    EXPECT_TRUE(isEmpty(r));
}

TEST(PatchTableData, GetRowInsideAndOutsideTheRows) {
    auto data = NewPatchTableData();
    data->SetRows(rows(1, 3));
    ASSERT_EQ(data->Length(), 3);
    for (int i = 0; i < 3; ++i) {
        auto [r, found] = data->GetRow(i);
        EXPECT_TRUE(found);
        EXPECT_TRUE(sameRow(r, row(1, i))) << i;
    }
    // Length() is 3 here, the first index past the rows. The extremes catch narrowing: the low 32
    // bits of the smallest int64_t are all zero, so a cut-down index would hit row 0.
    for (int64_t outside : {int64_t{-1}, data->Length(), int64_t{4}, std::numeric_limits<int64_t>::max(),
                            std::numeric_limits<int64_t>::min()}) {
        auto [r, found] = data->GetRow(outside);
        EXPECT_FALSE(found) << outside;
        EXPECT_TRUE(isEmpty(r)) << outside;
    }
}

TEST(PatchTableData, SetRowsReplacesEverything) {
    auto data = NewPatchTableData();
    data->SetRows(rows(1, 40));
    data->SetRows(rows(2, 3));
    EXPECT_EQ(data->Length(), 3);
    EXPECT_TRUE(sameRow(data->GetRow(2).first, row(2, 2)));
    EXPECT_FALSE(data->GetRow(3).second);
    data->SetRows({});
    EXPECT_EQ(data->Length(), 0);
}

TEST(PatchTableData, StateDisplayTexts) {
    // Matching is exact: a capital letter or a trailing space is enough to end up at "Unknown".
    const std::pair<const char*, const char*> cases[] = {
        {"missing", "Missing"},    {"downloading", "Downloading..."},
        {"updated", "Up to date"}, {"pending", "Pending install"},
        {"Missing", "Unknown"},    {"UPDATED", "Unknown"},
        {"", "Unknown"},           {"missing ", "Unknown"},
    };
    for (const auto& [state, label] : cases)
        EXPECT_EQ(stateDisplayText(state), label) << '"' << state << '"';
}

// Writers replace the rows while readers copy them: a reader sees either a whole
// row of one generation at its own index, or nothing.
TEST(PatchTableData, ConcurrentWritersAndReaders) {
    auto data = NewPatchTableData();
    data->SetRows(rows(0, 10));
    constexpr int writers = 2;
    constexpr int readers = 4;
    constexpr int rounds = 2000;
    std::atomic<int> bad{0};
    std::atomic<long> found{0};
    std::atomic<int> writersDone{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            // Generations g * 2 + w never collide between the two writers, and each set holds 1 to
            // 25 rows.
            for (int g = 1; g <= rounds; ++g)
                data->SetRows(rows(g * writers + w, 1 + (g * 7 + w) % 25));
            ++writersDone;
        });
    }
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            for (long i = 0; writersDone.load() < writers || i < 1000; ++i) {
                int64_t n = data->Length();
                // n only gets a range check; it cannot predict the GetRow below, because a writer
                // may replace the rows between the two calls.
                if (n < 1 || n > 25)
                    ++bad;
                int64_t index = (i * 13 + r) % 27 - 1; // also -1 and past the end
                auto [got, ok] = data->GetRow(index);
                if (!ok) {
                    if (!isEmpty(got))
                        ++bad;
                    continue;
                }
                ++found;
                auto colon = got.DisplayName.find(':');
                if (colon == std::string::npos || got.DisplayName.substr(colon + 1) != std::to_string(index) ||
                    got.Filename != got.DisplayName + ".MPQ" || got.Description != "about " + got.DisplayName)
                    ++bad;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    // Guards against a run that proves nothing: each reader makes at least 1000 reads, and index 0
    // exists in every generation.
    EXPECT_GT(found.load(), 0);
}
