// The whole queue's count and bytes left, as the line under the progress bar shows them.

#include "controller/overall_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

using namespace brantock;

namespace {

constexpr int64_t KiB = 1024, MiB = 1024 * KiB;

} // namespace

TEST(OverallProgress, RegisterBytes) {
    std::map<std::string, PatchEntry> entries;
    entries["plain.mpq"].sizeMB = 1.5;
    entries["nosize.mpq"].sizeMB = 0;
    entries["odd.mpq"].sizeMB = std::nan("");
    entries["negative.mpq"].sizeMB = -3;
    entries["Bundle"].files = {{"a.dll", "", 0.25, ""}, {"b.exe", "", 0.5, ""}};
    entries["Sized"].sizeMB = 2;
    entries["Sized"].files = {{"a.dll", "", 0.25, ""}};
    PatchRegister doc;
    doc.patches = entries;
    struct Case {
        const char* name;
        int64_t bytes;
    } cases[] = {
        {"plain.mpq", 3 * MiB / 2}, {"nosize.mpq", 0},  {"odd.mpq", 0},    {"negative.mpq", 0},
        {"Bundle", 3 * MiB / 4},    {"Sized", 2 * MiB}, {"absent.mpq", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(registerBytes(doc, c.name), c.bytes) << c.name;
}

TEST(OverallProgress, Text) {
    EXPECT_EQ(overallText(2, 7, 130 * MiB + MiB / 2), "File 2 of 7 \u2014 130.5 MB left");
    EXPECT_EQ(overallText(1, 1, 0), "File 1 of 1 \u2014 0.0 MB left");
    EXPECT_EQ(overallText(1, 1, -5), "File 1 of 1 \u2014 0.0 MB left");
    EXPECT_EQ(overallText(3, 3, 2048 * MiB), "File 3 of 3 \u2014 2048.0 MB left");
}

// A run of three files, one queued late, one no longer wanted.
TEST(OverallProgress, ARunOfTheQueue) {
    OverallProgress p;
    p.expect("a.mpq", 1 * MiB);
    p.expect("b.mpq", 2 * MiB);
    p.expect("c.mpq", 3 * MiB);
    p.expect("b.mpq", 9 * MiB); // counted already: keeps its first size
    EXPECT_FALSE(p.running());
    EXPECT_EQ(p.count(), 3);
    EXPECT_EQ(p.bytesLeft(), 6 * MiB);

    p.start("a.mpq", 1 * MiB, false);
    EXPECT_EQ(p.text(), "File 1 of 3 \u2014 6.0 MB left");
    p.progress("a.mpq", MiB / 2, MiB);
    EXPECT_EQ(p.text(), "File 1 of 3 \u2014 5.5 MB left");
    p.finish("a.mpq");
    p.start("b.mpq", 2 * MiB, false);
    EXPECT_EQ(p.text(), "File 2 of 3 \u2014 5.0 MB left");
    p.expect("d.mpq", MiB);
    EXPECT_EQ(p.text(), "File 2 of 4 \u2014 6.0 MB left");
    p.forget("c.mpq");
    p.forget("c.mpq"); // twice changes nothing
    EXPECT_EQ(p.text(), "File 2 of 3 \u2014 3.0 MB left");
    p.progress("b.mpq", 2 * MiB, 2 * MiB);
    p.finish("b.mpq");
    p.endRun(); // nothing started after b: the run is over
    p.start("d.mpq", MiB, false);
    EXPECT_EQ(p.text(), "File 1 of 1 \u2014 1.0 MB left");
}

TEST(OverallProgress, TheNextRunCountsFromOne) {
    OverallProgress p;
    p.expect("a.mpq", MiB);
    p.start("a.mpq", MiB, false);
    p.endRun(); // ignored while a download runs
    EXPECT_EQ(p.index(), 1);
    p.finish("a.mpq");
    EXPECT_EQ(p.index(), 2);
    p.finish("a.mpq"); // nothing runs: no second count
    EXPECT_EQ(p.index(), 2);
    p.endRun();
    p.start("b.mpq", MiB, false);
    EXPECT_EQ(p.text(), "File 1 of 1 \u2014 1.0 MB left");
}

// The running file: its declared length is exact; without one, the register's size;
// a bundle's members each start from zero.
TEST(OverallProgress, TheRunningFile) {
    struct Step {
        int64_t downloaded, total, left;
    };
    struct Case {
        const char* what;
        int64_t registerBytes;
        bool bundle;
        std::vector<Step> steps;
    } cases[] = {
        {"declared length beats the register", MiB, false, {{100 * KiB, 2 * MiB, 2 * MiB - 100 * KiB}}},
        {"no declared length", MiB, false, {{100 * KiB, -1, MiB - 100 * KiB}, {2 * MiB, -1, 0}}},
        {"no size anywhere", 0, false, {{100 * KiB, -1, 0}}},
        {"bundle of two members of 512 KiB",
         MiB,
         true,
         {{256 * KiB, 512 * KiB, 768 * KiB},
          {512 * KiB, 512 * KiB, 512 * KiB},
          {128 * KiB, 512 * KiB, 384 * KiB},
          {512 * KiB, 512 * KiB, 0}}},
        // The first member's last progress was never shown: its declared length counts.
        {"bundle whose member's end was not shown",
         MiB,
         true,
         {{400 * KiB, 512 * KiB, 624 * KiB}, {100 * KiB, 512 * KiB, 412 * KiB}}},
        // The register knows only the bundle; the member's length still shows.
        {"bundle without sizes", 0, true, {{100 * KiB, 300 * KiB, 200 * KiB}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OverallProgress p;
        p.expect("later.mpq", MiB);
        p.start("x", c.registerBytes, c.bundle);
        for (const auto& s : c.steps) {
            p.progress("x", s.downloaded, s.total);
            EXPECT_EQ(p.bytesLeft(), MiB + s.left) << s.downloaded;
        }
    }
}

// Several downloads at once: each keeps its own figures, the line counts completed files
// and every byte still to come, and a paused one waits again with its register size.
TEST(OverallProgress, SeveralDownloadsAtOnce) {
    OverallProgress p;
    for (const char* name : {"a.mpq", "b.mpq", "c.mpq", "d.mpq"})
        p.expect(name, MiB);
    p.start("a.mpq", MiB, false);
    p.start("b.mpq", MiB, false);
    p.start("c.mpq", MiB, false);
    EXPECT_EQ(p.text(), "File 1 of 4 \u2014 4.0 MB left");
    p.progress("a.mpq", MiB / 2, MiB);
    p.progress("b.mpq", MiB / 4, MiB);
    p.progress("nobody.mpq", MiB, MiB); // not running: ignored
    EXPECT_EQ(p.text(), "File 1 of 4 \u2014 3.2 MB left");
    p.progress("b.mpq", MiB, MiB);
    p.finish("b.mpq"); // the second started, the first to end
    EXPECT_EQ(p.text(), "File 2 of 4 \u2014 2.5 MB left");
    p.pause("c.mpq");
    EXPECT_EQ(p.text(), "File 2 of 4 \u2014 2.5 MB left");
    p.finish("c.mpq"); // paused, not running: no count
    p.endRun();         // a still runs: the run goes on
    EXPECT_EQ(p.index(), 2);
    p.finish("a.mpq");
    EXPECT_EQ(p.index(), 3);
    p.start("c.mpq", MiB, false);
    p.start("d.mpq", MiB, false);
    p.finish("c.mpq");
    p.finish("d.mpq");
    EXPECT_EQ(p.text(), "File 4 of 4 \u2014 0.0 MB left") << "the place never passes the count";
}

TEST(OverallProgress, SizesAndTimesForAPerson) {
    const struct {
        int64_t bytes;
        const char* text;
    } sizes[] = {{0, "0 KB"},
                 {1, "1 KB"},
                 {700 * KiB, "700 KB"},
                 {MiB - 1, "1024 KB"},
                 {MiB, "1.0 MB"},
                 {130 * MiB + MiB / 2, "130.5 MB"},
                 {1000 * MiB, "0.98 GB"},
                 {2048 * MiB, "2.00 GB"}};
    for (const auto& c : sizes)
        EXPECT_EQ(bytesText(c.bytes), c.text) << c.bytes;
    const struct {
        double seconds;
        const char* text;
    } times[] = {{0, "1 s"},    {0.2, "1 s"},         {47.5, "48 s"},       {59, "59 s"},
                 {61, "2 min"}, {3599, "1 h 00 min"}, {3601, "1 h 01 min"}, {std::nan(""), "1 s"}};
    for (const auto& c : times)
        EXPECT_EQ(timeLeftText(c.seconds), c.text) << c.seconds;
    EXPECT_EQ(overallBarText(0.42, std::nullopt, 10 * MiB), "42%");
    EXPECT_EQ(overallBarText(0.42, 4.0 * MiB, 190 * MiB), "42% \u2014 4.0 MB/s \u2014 48 s left");
    EXPECT_EQ(overallBarText(1.0, 4.0 * MiB, 0), "100% \u2014 4.0 MB/s");
    EXPECT_EQ(overallBarText(0.5, 0.0, 10 * MiB), "50%");
}

// The speed is of the whole queue over the last seconds: a file that starts (or one
// that resumes with most of its bytes kept) does not make it jump, and the bar covers
// every byte of the run.
TEST(OverallProgress, SpeedIsAnAverageOverTheQueue) {
    using namespace std::chrono_literals;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    OverallProgress p;
    p.expect("a.mpq", 8 * MiB);
    p.expect("b.mpq", 100 * MiB);
    p.start("a.mpq", 8 * MiB, false);
    p.progress("a.mpq", 0, 8 * MiB, 0, t0);
    p.progress("a.mpq", 2 * MiB, 8 * MiB, 0, t0 + 500ms);
    EXPECT_FALSE(p.speed()) << "half a second says nothing yet";
    p.progress("a.mpq", 4 * MiB, 8 * MiB, 0, t0 + 1s);
    ASSERT_TRUE(p.speed());
    EXPECT_DOUBLE_EQ(*p.speed(), 4.0 * MiB);
    EXPECT_DOUBLE_EQ(p.fraction(), 4.0 / 108);
    // b.mpq resumes with 90 MB kept from an earlier run: those bytes came at another time.
    p.start("b.mpq", 100 * MiB, false);
    p.progress("b.mpq", 90 * MiB, 100 * MiB, 90 * MiB, t0 + 1100ms);
    p.progress("a.mpq", 8 * MiB, 8 * MiB, 0, t0 + 2s);
    p.progress("b.mpq", 94 * MiB, 100 * MiB, 90 * MiB, t0 + 2s);
    EXPECT_DOUBLE_EQ(*p.speed(), 6.0 * MiB) << "12 MB in two seconds, a's and b's";
    p.finish("a.mpq");
    EXPECT_DOUBLE_EQ(p.fraction(), (8.0 + 94) / 108);
    // Seconds later only the last few count.
    for (int s = 3; s <= 10; ++s)
        p.progress("b.mpq", (94 + (s - 2) / 2) * MiB, 100 * MiB, 90 * MiB, t0 + std::chrono::seconds(s));
    ASSERT_TRUE(p.speed());
    EXPECT_NEAR(*p.speed(), 0.6 * MiB, 1) << "3 MB over the last 5 s";
    // A failed download's bytes are not done; a new run starts from nothing.
    p.finish("b.mpq", false);
    p.endRun();
    EXPECT_FALSE(p.speed());
    EXPECT_DOUBLE_EQ(p.fraction(), 0);
}
