#include "platform/platform.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace brantock;
using namespace std::chrono_literals;
using testsupport::TempAppDir;

extern char** environ;

namespace {

int runHost(const TempAppDir& app, const char* mode) {
    auto child = platform::startProcess(CRASH_HOST, {app.path(), mode}, app.path());
    return child ? child->wait() : -1;
}

// The host's raw wait status, so that a death by signal can be told apart; -1 when it
// could not be started, -2 when it had not ended after 30 seconds (it is then killed).
int runHostRaw(const TempAppDir& app, const char* mode) {
    std::string program = CRASH_HOST, dir = app.path(), how = mode;
    char* argv[] = {program.data(), dir.data(), how.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -2;
}

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

size_t lineCount(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct FatalCase {
    const char* mode;
    int signal;
    const char* headline;
    const char* frame; // a function of the host that the stack must name
};

const FatalCase fatalCases[] = {
    {"segfault", SIGSEGV, "FATAL PANIC: signal SIGSEGV", "provokeSegfault"},
    {"abort-in-thread", SIGABRT, "FATAL PANIC: signal SIGABRT", "provokeAbort"},
    {"overflow", SIGSEGV, "FATAL PANIC: signal SIGSEGV", "provokeOverflow"},
    {"illegal-instruction", SIGILL, "FATAL PANIC: signal SIGILL", "provokeIllegalInstruction"},
    {"bus-error", SIGBUS, "FATAL PANIC: signal SIGBUS", "provokeBusError"},
    {"divide-by-zero", SIGFPE, "FATAL PANIC: signal SIGFPE", "provokeDivideByZero"},
};

void PrintTo(const FatalCase& c, std::ostream* os) {
    *os << c.mode;
}

class FatalSignal : public ::testing::TestWithParam<FatalCase> {};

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

TEST_P(FatalSignal, LeavesTheSignalAndTheStackInTheReportAndEndsByTheSignal) {
    const FatalCase& c = GetParam();
    TempAppDir app;
    app.write("crash.log", std::string(20000, 'x') + "\nan older report, much longer than the new one\n");
    int status = runHostRaw(app, c.mode);
    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal) << ::strsignal(WTERMSIG(status));

    std::string report = app.read("crash.log");
    EXPECT_EQ(firstLine(report), c.headline) << report;
    // The stack follows, one frame a line, and reaches the function that failed.
    EXPECT_GE(lineCount(report), 4u) << report;
    EXPECT_NE(report.find(c.frame), std::string::npos) << report;
    EXPECT_EQ(report.find("older report"), std::string::npos);
    EXPECT_NE(app.read("debug.log").find(" - INFO - started"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(CrashGuard, FatalSignal, ::testing::ValuesIn(fatalCases), [](const auto& info) {
    std::string name = info.param.mode;
    std::erase(name, '-');
    return name;
});

// A link named "crash.log" is replaced by the report, never written through; something
// that is no file at all is left alone, and the process still ends at once.
TEST(CrashGuard, TheReportIsNeverWrittenThroughALinkOrIntoAFifo) {
    TempAppDir outside;
    outside.write("target.txt", "not the launcher's\n");
    for (const char* mode : {"throw", "segfault"}) {
        SCOPED_TRACE(mode);
        TempAppDir app;
        std::filesystem::create_symlink(outside.join("target.txt"), app.join("crash.log"));
        int status = runHostRaw(app, mode);
        EXPECT_NE(status, -2);
        EXPECT_EQ(outside.read("target.txt"), "not the launcher's\n");
        EXPECT_FALSE(std::filesystem::is_symlink(app.join("crash.log")));
        EXPECT_EQ(app.read("crash.log").rfind("FATAL PANIC: ", 0), 0u) << app.read("crash.log");

        TempAppDir fifo;
        ASSERT_EQ(::mkfifo(fifo.join("crash.log").c_str(), 0644), 0);
        status = runHostRaw(fifo, mode);
        EXPECT_NE(status, -2) << "did not end while nobody read the fifo";
        EXPECT_TRUE(std::filesystem::is_fifo(fifo.join("crash.log")));
    }
}
