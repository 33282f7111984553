#include "platform/platform.h"
#include "test_env.h"

#include <gtest/gtest.h>

using namespace brantock;
using testsupport::TempAppDir;

namespace {

int runHost(const TempAppDir& app, const char* mode) {
    auto child = platform::startProcess(CRASH_HOST, {app.path(), mode}, app.path());
    return child ? child->wait() : -1;
}

} // namespace

TEST(CrashGuard, AFailureLeavesACrashReportAndExitsWithZero) {
    TempAppDir app;
    EXPECT_EQ(runHost(app, "throw"), 0);
    std::string report = app.read("crash.log");
    ASSERT_EQ(report.rfind("FATAL PANIC: provoked failure\n", 0), 0u) << report;
    // The trace is taken where the failure was raised, not where it was caught.
    EXPECT_NE(report.find("provokeFailure"), std::string::npos) << report;
    std::string log = app.read("debug.log");
    EXPECT_NE(log.find(" - ERROR - FATAL PANIC: provoked failure\n"), std::string::npos) << log;
    EXPECT_LT(log.find(" - INFO - started"), log.find("FATAL PANIC"));

    // A second crash replaces the first report.
    app.write("crash.log", "older report that is longer than the new one, much longer, really much longer\n" + report);
    EXPECT_EQ(runHost(app, "throw"), 0);
    EXPECT_EQ(app.read("crash.log").rfind("FATAL PANIC: provoked failure\n", 0), 0u);
    EXPECT_EQ(app.read("crash.log").find("older report"), std::string::npos);
}

TEST(CrashGuard, ANormalEndLeavesNoReport) {
    TempAppDir app;
    EXPECT_EQ(runHost(app, "return"), 0);
    EXPECT_FALSE(app.exists("crash.log"));
    EXPECT_NE(app.read("debug.log").find(" - INFO - started"), std::string::npos);
}
