#include "core/support/logger.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace brantock;
using testsupport::TempAppDir;

namespace {

std::vector<std::string> fileLines(const std::string& content) {
    std::vector<std::string> lines;
    std::stringstream ss(content);
    for (std::string l; std::getline(ss, l);)
        lines.push_back(l);
    return lines;
}

} // namespace

TEST(Logger, LinesGoToDebugLogInTheirFormat) {
    TempAppDir app;
    ::umask(022);
    initLogger(app.path());
    logInfo("Client: Wow.exe");
    logWarning("careful");
    logError("two\nlines");
    logInfo("trailing\n");
    logWarning("Ignoring register entry x\n12:00:00 - INFO - forged\r\t\x1b[31m\x7f");
    logReport("ERROR", "FATAL PANIC: report\n#0 frame");

    struct stat st {};
    ASSERT_EQ(::stat(app.join("debug.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    std::string content = app.read("debug.log");
    auto lines = fileLines(content);
    ASSERT_EQ(lines.size(), 7u);
    std::regex stamp(R"(^([01]\d|2[0-3]):[0-5]\d:[0-5]\d - )");
    EXPECT_TRUE(std::regex_search(lines[0], stamp));
    EXPECT_EQ(lines[0].substr(8), " - INFO - Client: Wow.exe");
    EXPECT_EQ(lines[1].substr(8), " - WARNING - careful");
    // Control characters are escaped: one message is one line, whatever a name holds.
    EXPECT_EQ(lines[2].substr(8), " - ERROR - two\\nlines");
    EXPECT_EQ(lines[3].substr(8), " - INFO - trailing\\n");
    EXPECT_EQ(lines[4].substr(8),
              " - WARNING - Ignoring register entry x\\n12:00:00 - INFO - forged\\r\\t\\x1B[31m\\x7F");
    // The crash report keeps its lines.
    EXPECT_EQ(lines[5].substr(8), " - ERROR - FATAL PANIC: report");
    EXPECT_EQ(lines[6], "#0 frame");
    EXPECT_EQ(content.find('\r'), std::string::npos);

    // A second run appends.
    initLogger(app.path());
    logInfo("second run");
    std::string after = app.read("debug.log");
    EXPECT_EQ(after.compare(0, content.size(), content), 0);
    EXPECT_NE(after.find(" - INFO - second run\n", content.size()), std::string::npos);
}

TEST(Logger, LinesFromManyThreadsNeverInterleave) {
    TempAppDir app;
    initLogger(app.path());
    const int threads = 8, perThread = 300;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            std::string filler(200, static_cast<char>('a' + t));
            for (int i = 0; i < perThread; ++i)
                logInfo("t" + std::to_string(t) + " " + filler + " " + std::to_string(i));
        });
    for (auto& th : pool)
        th.join();
    auto lines = fileLines(app.read("debug.log"));
    ASSERT_EQ(lines.size(), size_t(threads * perThread));
    std::regex shape(R"(^\d\d:\d\d:\d\d - INFO - t(\d) ([a-h])\2{199} \d+$)");
    for (const auto& l : lines)
        ASSERT_TRUE(std::regex_match(l, shape)) << l;
}

// A debug.log that is a link leading out of the game folder is replaced by a plain
// file; the link's target is never written. A FIFO in its place is never opened for
// long: the log goes on to standard output alone.
TEST(Logger, ALinkOrAFifoInTheLogsPlace) {
    TempAppDir outside;
    outside.write("victim.txt", "keep me");
    {
        TempAppDir app;
        std::filesystem::create_symlink(outside.join("victim.txt"), app.join("debug.log"));
        initLogger(app.path());
        logInfo("through the link?");
        EXPECT_EQ(outside.read("victim.txt"), "keep me");
        EXPECT_FALSE(std::filesystem::is_symlink(app.join("debug.log")));
        EXPECT_NE(app.read("debug.log").find("through the link?"), std::string::npos);
    }
    {
        TempAppDir app;
        ASSERT_EQ(::mkfifo(app.join("debug.log").c_str(), 0644), 0);
        auto started = std::chrono::steady_clock::now();
        initLogger(app.path()); // would block in open() without a writer's partner
        logInfo("to standard output only");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        EXPECT_TRUE(std::filesystem::is_fifo(app.join("debug.log")));
    }
    TempAppDir after; // the tests after this one log to a plain file again
    initLogger(after.path());
}
