/*
 * Checks that file versions survive in Data/client_versions.json across manager instances, damaged
 * content, failed saves and parallel writers. Each test works in its own temporary folder, changes
 * versions through one manager and then reads the JSON directly or builds a second manager on the
 * same folder. The second manager matters because the first would answer from memory even if the
 * save had failed. Where log output is checked, the capture is created before the call expected to
 * log.
 */
#include "core/support/logger.h"
#include "core/files/version_manager.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <thread>

using namespace brantock;
using testsupport::LogCapture;
using testsupport::TempAppDir;

TEST(VersionStore, FirstStartWithoutAFile) {
    TempAppDir app;
    LogCapture log;
    ::umask(022);
    VersionManager vm(app.folder());
    app.write("Data/.keep", "");
    EXPECT_EQ(vm.version("patch-A.MPQ"), "");
    EXPECT_TRUE(log.lines().empty());

    vm.setVersion("patch-B.MPQ", "12");
    vm.setVersion("Kazrune", "007"); // stored exactly as given
    vm.setVersion("A.mpq", "3");
    std::string content = app.read("Data/client_versions.json");
    // Keys come out in byte order, not insertion order: patch-B.MPQ was set first but is listed
    // last, since uppercase "A" and "K" sort before lowercase "p".
    std::regex layout(R"(^\{
  "format_version": "1\.0",
  "last_updated": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ",
  "files": \{
    "A\.mpq": "3",
    "Kazrune": "007",
    "patch-B\.MPQ": "12"
  \}
\}$)");
    EXPECT_TRUE(std::regex_match(content, layout)) << content;
    struct stat st {};
    ASSERT_EQ(::stat(app.join("Data/client_versions.json").c_str(), &st), 0);
    // The umask of 022 set above pins this result: creation mode 0666 loses the group and other
    // write bits and becomes 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(app.exists("Data/client_versions.json.tmp"));

    VersionManager again(app.folder());
    EXPECT_EQ(again.version("Kazrune"), "007");
    EXPECT_EQ(again.version("A.mpq"), "3");

    again.clearVersion("A.mpq");
    again.clearVersion("not recorded"); // still rewrites the file
    again.clearVersion("Kazrune");
    again.clearVersion("patch-B.MPQ");
    EXPECT_TRUE(std::regex_match(app.read("Data/client_versions.json"), std::regex(R"(^\{
  "format_version": "1\.0",
  "last_updated": "[^"]+",
  "files": \{\}
\}$)")));
}

// A missing or null "files" counts as an empty record and stays silent, while a version given as
// the number 12 instead of a string is a parse failure.
TEST(VersionStore, DamagedFilesLoadEmpty) {
    struct Case {
        const char* content;
        bool warns;
    } cases[] = {
        {"garbage", true},
        {R"({"files": {"a.mpq": 12}})", true},
        {R"({"format_version": "1.0", "files": {"a.mpq": "1")", true}, // truncated
        {R"({"files": null})", false},
        {R"({"format_version": "1.0"})", false},
        {"", true},
    };
    for (const auto& c : cases) {
        TempAppDir app;
        app.write("Data/client_versions.json", c.content);
        LogCapture log;
        VersionManager vm(app.folder());
        EXPECT_EQ(vm.version("a.mpq"), "") << c.content;
        EXPECT_EQ(log.count("Failed to parse versions: "), c.warns ? 1 : 0) << c.content;
        EXPECT_EQ(app.read("Data/client_versions.json"), c.content); // left alone until the next change
        vm.setVersion("b.mpq", "2");
        // The temporary manager reloads from disk, proving that the damaged file was replaced by a
        // readable one.
        EXPECT_EQ(VersionManager(app.folder()).version("b.mpq"), "2");
    }
}

TEST(VersionStore, AFailedSaveKeepsThePreviousRecord) {
    TempAppDir app;
    VersionManager vm(app.folder());
    app.write("Data/.keep", "");
    vm.setVersion("a.mpq", "1");
    std::string before = app.read("Data/client_versions.json");

    // A folder in the way of the temporary file makes the write fail, as a full disk would.
    std::filesystem::create_directory(app.join("Data/client_versions.json.tmp"));
    LogCapture log;
    vm.setVersion("a.mpq", "2");
    EXPECT_EQ(log.count("Failed to save versions: "), 1);
    EXPECT_EQ(vm.version("a.mpq"), "2"); // kept in memory
    EXPECT_EQ(app.read("Data/client_versions.json"), before);

    std::filesystem::remove(app.join("Data/client_versions.json.tmp"));
    // Saving b.mpq writes the whole record from memory, so the "2" for a.mpq that failed to save
    // earlier reaches the disk too.
    vm.setVersion("b.mpq", "1");
    VersionManager reread(app.folder());
    EXPECT_EQ(reread.version("a.mpq"), "2");
}

TEST(VersionStore, ConcurrentChangesAllReachTheFile) {
    TempAppDir app;
    app.write("Data/.keep", "");
    VersionManager vm(app.folder());
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t)
        pool.emplace_back([&, t] {
            // Four threads set 25 distinct names each, f0-0 to f3-24, so an update lost between
            // threads shows up as a missing entry among the 100.
            for (int i = 0; i < 25; ++i)
                vm.setVersion("f" + std::to_string(t) + "-" + std::to_string(i), std::to_string(i));
        });
    for (auto& th : pool)
        th.join();
    VersionManager reread(app.folder());
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 25; ++i)
            EXPECT_EQ(reread.version("f" + std::to_string(t) + "-" + std::to_string(i)), std::to_string(i));
}
