#include "core/logger.h"
#include "test_env.h"

#include <gtest/gtest.h>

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
    initLogger();
    logInfo("Client: Wow.exe");
    logWarning("careful");
    logError("two\nlines");
    logInfo("trailing\n");

    struct stat st {};
    ASSERT_EQ(::stat(app.join("debug.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    std::string content = app.read("debug.log");
    auto lines = fileLines(content);
    ASSERT_EQ(lines.size(), 6u);
    std::regex stamp(R"(^([01]\d|2[0-3]):[0-5]\d:[0-5]\d - )");
    EXPECT_TRUE(std::regex_search(lines[0], stamp));
    EXPECT_EQ(lines[0].substr(8), " - INFO - Client: Wow.exe");
    EXPECT_EQ(lines[1].substr(8), " - WARNING - careful");
    EXPECT_EQ(lines[2].substr(8), " - ERROR - two");
    EXPECT_EQ(lines[3], "lines"); // inner line breaks stay; one stamp per message
    EXPECT_EQ(lines[4].substr(8), " - INFO - trailing");
    EXPECT_EQ(lines[5], ""); // a trailing newline leaves an empty line
    EXPECT_EQ(content.find('\r'), std::string::npos);

    // A second run appends.
    initLogger();
    logInfo("second run");
    std::string after = app.read("debug.log");
    EXPECT_EQ(after.compare(0, content.size(), content), 0);
    EXPECT_NE(after.find(" - INFO - second run\n", content.size()), std::string::npos);
}

TEST(Logger, LinesFromManyThreadsNeverInterleave) {
    TempAppDir app;
    initLogger();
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
