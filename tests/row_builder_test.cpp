// The pure rules of the patch list: states, texts, files to fetch, the launch button.

#include "controller/row_builder.h"

#include <gtest/gtest.h>

using namespace brantock;

namespace {

// "a.mpq" lists no member files, while "Kazrune" is a bundle whose two members have names other
// than its own. The state rules need both kinds.
PatchRegister twoEntries() {
    std::map<std::string, PatchEntry> entries;
    entries["a.mpq"].version = 1;
    entries["Kazrune"].version = 2;
    entries["Kazrune"].files = {{"Kazrune.dll", "", 0, ""}, {"KazruneHost.exe", "", 0, ""}};
    PatchRegister doc;
    doc.patches = entries;
    return doc;
}

} // namespace

TEST(RowBuilder, StateRules) {
    PatchRegister doc = twoEntries();
    QueueView idle;
    QueueView queued;
    queued.waiting = {"a.mpq"};
    QueueView running;
    running.running = {"a.mpq"};
    QueueView failed;
    failed.failed = {{"a.mpq", "HTTP 404 Not Found"}};
    // Here "a.mpq" is both failed and waiting, which shows that waiting wins.
    QueueView retrying = failed;
    retrying.waiting = {"a.mpq"};
    // stagedMember names only the member, so decideState has to look into the register's file list
    // to connect it with "Kazrune".
    std::vector<std::string> none, stagedA{"a.mpq"}, stagedMember{"KazruneHost.exe"};
    // Together the cases fix an order: waiting or running beats staged, and staged beats
    // needsUpdate. A failure shows only while the file needs an update and is not waiting.
    struct Case {
        const char* what;
        std::string name;
        bool needsUpdate;
        // The cases hold references to the lists and queues above, which must therefore outlive
        // the table.
        const std::vector<std::string>& staged;
        const QueueView& queue;
        PatchState want;
    } cases[] = {
        // A queued file shows "missing" even when present and current.
        {"queued", "a.mpq", false, stagedA, queued, PatchState::Missing},
        // The running download beats its staged copy.
        {"running", "a.mpq", false, stagedA, running, PatchState::Downloading},
        {"staged", "a.mpq", false, stagedA, idle, PatchState::Pending},
        {"staged and outdated", "a.mpq", true, stagedA, idle, PatchState::Pending},
        // A staged member makes its bundle pending, whatever its record.
        {"staged member", "Kazrune", true, stagedMember, idle, PatchState::Pending},
        {"other file staged", "Kazrune", false, stagedA, idle, PatchState::Updated},
        {"current", "a.mpq", false, none, idle, PatchState::Updated},
        {"outdated", "a.mpq", true, none, idle, PatchState::Missing},
        {"another file running", "Kazrune", true, none, running, PatchState::Missing},
        // A failed download stays failed until it is queued again or the file is current.
        {"failed", "a.mpq", true, none, failed, PatchState::Failed},
        {"failed, queued again", "a.mpq", true, none, retrying, PatchState::Missing},
        {"failed, then current", "a.mpq", false, none, failed, PatchState::Updated},
        {"another file failed", "Kazrune", true, none, failed, PatchState::Missing},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decideState(c.name, c.needsUpdate, c.staged, doc, c.queue), c.want) << c.what;
}

TEST(RowBuilder, FilesToFetchSkipQueuedAndFailedOnes) {
    std::map<std::string, PatchEntry> entries;
    std::map<std::string, std::string> all;
    for (const char* name : {"a.mpq", "b.mpq", "c.mpq", "d.mpq", "e.mpq"}) {
        entries[name].version = 3;
        all[name] = "3";
    }
    PatchRegister doc;
    doc.patches = entries;
    // Only "e.mpq" has a recorded version equal to the register's "3", so it alone needs no
    // update.
    std::map<std::string, FileFacts> facts = {{"e.mpq", {"3", true}}};
    std::vector<std::string> staged;
    QueueView queue;
    queue.running = {"a.mpq"};
    queue.waiting = {"b.mpq"};
    // With a limit of three, "c.mpq" has used up its attempts and "d.mpq" has one left. "c.mpq"
    // has no entry in failed, which is why it shows Missing and not Failed although it is not
    // fetched.
    queue.failures = {{"c.mpq", maxAutomaticAttempts}, {"d.mpq", maxAutomaticAttempts - 1}};
    queue.failed = {{"d.mpq", "HTTP 503 Service Unavailable"}};
    // Of the five, "a.mpq" is running, "b.mpq" waits, "c.mpq" is out of attempts and "e.mpq" is
    // current, which leaves "d.mpq".
    BuiltRows built = buildRows({doc, all, facts, staged, queue});
    // A failed file is tried again while it has failed fewer than three times.
    EXPECT_EQ(built.toFetch, std::vector<std::string>{"d.mpq"});
    // Stops the test here on a wrong count, because rows[3] and rows[4] are read below.
    ASSERT_EQ(built.rows.size(), 5u);
    auto stateOf = [&](const std::string& name) {
        for (const auto& row : built.rows)
            if (row.filename == name)
                return row.state;
        // No file below is expected to be Unknown, so a missing row fails its check.
        return PatchState::Unknown;
    };
    EXPECT_EQ(stateOf("a.mpq"), PatchState::Downloading);
    EXPECT_EQ(stateOf("b.mpq"), PatchState::Missing);
    EXPECT_EQ(stateOf("c.mpq"), PatchState::Missing);
    EXPECT_EQ(stateOf("d.mpq"), PatchState::Failed);
    EXPECT_EQ(stateOf("e.mpq"), PatchState::Updated);
    // Rows come in name order, so index 3 is "d.mpq" and index 4 is "e.mpq".
    EXPECT_EQ(built.rows[3].problem, "HTTP 503 Service Unavailable");
    EXPECT_EQ(built.rows[4].problem, "");
    EXPECT_EQ(built.rows[4].versionText, "v3");
}

TEST(RowBuilder, LaunchNeedsEveryStateUpdated) {
    EXPECT_TRUE(allUpdated({})); // no states at all
    EXPECT_TRUE(allUpdated({{"a", PatchState::Updated}, {"b", PatchState::Updated}}));
    // A single state other than Updated blocks the launch, also for a name the register has
    // dropped. Unknown blocks here because it is passed in the map; RowStore leaves Unknown rows
    // out of its states.
    for (PatchState other : {PatchState::Pending, PatchState::Missing, PatchState::Downloading, PatchState::Unknown})
        EXPECT_FALSE(allUpdated({{"a", PatchState::Updated}, {"gone-from-register", other}})) << stateWord(other);
}

TEST(RowBuilder, VersionAndSizeTexts) {
    // Decimal versions are shown in hexadecimal: 26 is 1A, 10 is A and 11 is B. The arrow appears
    // when there is an old version and it differs from the new one.
    EXPECT_EQ(versionText("", "26"), "v1A");
    EXPECT_EQ(versionText("26", "26"), "v1A");
    EXPECT_EQ(versionText("10", "11"), "vA -> vB");
    PatchEntry e;
    EXPECT_EQ(sizeText(nullptr), "");
    // An entry whose size was not set gives the same empty text as no entry.
    EXPECT_EQ(sizeText(&e), "");
    // One decimal is kept, so 999.94 stays in MB as 999.9, while 1000 is already shown in GB.
    e.sizeMB = 999.94;
    EXPECT_EQ(sizeText(&e), "999.9 MB");
    e.sizeMB = 1000;
    EXPECT_EQ(sizeText(&e), "1.0 GB");
}

// Without a register, the recorded versions: in byte order, nothing decided of them.
TEST(RowBuilder, RecordedRows) {
    EXPECT_TRUE(recordedRows({}).empty());
    // Byte order puts the capital K before the small o and p. A version that is not a number, such
    // as "beta", is kept as it is behind the "v".
    auto rows = recordedRows({{"patch-A.MPQ", "26"}, {"Kazrune", "5"}, {"odd.mpq", "beta"}});
    // The loop below indexes expect by the number of rows, so a fourth row would read past its
    // end.
    ASSERT_EQ(rows.size(), 3u);
    const struct {
        const char *file, *version;
    } expect[] = {{"Kazrune", "v5"}, {"odd.mpq", "vbeta"}, {"patch-A.MPQ", "v1A"}};
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].filename, expect[i].file);
        EXPECT_EQ(rows[i].displayName, expect[i].file);
        EXPECT_EQ(rows[i].versionText, expect[i].version);
        EXPECT_EQ(rows[i].state, PatchState::Unknown);
        EXPECT_EQ(rows[i].sizeText, "");
        EXPECT_EQ(rows[i].description, "No description available.");
    }
}
