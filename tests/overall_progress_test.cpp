// The whole queue's count and bytes left, as the line under the progress bar shows them.

#include "controller/overall_progress.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace brantock;

namespace {

constexpr int64_t KiB = 1024, MiB = 1024 * KiB;

} // namespace

TEST(OverallProgress, RegisterBytes) {
    PatchRegister doc;
    doc.patches["plain.mpq"].sizeMB = 1.5;
    doc.patches["nosize.mpq"].sizeMB = 0;
    doc.patches["odd.mpq"].sizeMB = std::nan("");
    doc.patches["negative.mpq"].sizeMB = -3;
    doc.patches["Bundle"].files = {{"a.dll", "", 0.25, ""}, {"b.exe", "", 0.5, ""}};
    doc.patches["Sized"].sizeMB = 2;
    doc.patches["Sized"].files = {{"a.dll", "", 0.25, ""}};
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
