/*
 * Copies the launcher into a test's game folder, runs it as a child process and collects its exit
 * status. `child` is above zero only while there is a process still to be reaped. wait() and
 * kill() reset it to -1 after reaping, so later calls return the stored `status` and never signal
 * a pid that the system may have reused. stop() builds on both, and the destructor calls it.
 */
#include "launcher_process.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testsupport {

LauncherProcess::LauncherProcess(const TempAppDir& game, const std::string& launcherExe,
                                 std::vector<std::string> args, const std::map<std::string, std::string>& env) {
    const bool windows = fs::path(launcherExe).extension() == ".exe";
    fs::path exe = fs::path(game.path()) / (windows ? "brantock-launcher.exe" : "brantock-launcher");
    if (!fs::exists(exe))
        fs::copy_file(launcherExe, exe);
    args.insert(args.begin(), exe.string());
    // Wine's loader becomes the Windows process itself: its pid is the launcher's.
    if (windows)
        args.insert(args.begin(), "wine");
    // These pointers refer into the strings of `args`, so both inserts above must come first: a
    // later one would move the strings.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    child = ::fork();
    if (child == 0) {
        // Only the standard three descriptors: what else the launcher holds, it opened.
        if (::close_range(3, ~0U, 0) != 0)
            for (int fd = 3; fd < 1024; ++fd)
                ::close(fd);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        for (const auto& [name, value] : env)
            value.empty() ? ::unsetenv(name.c_str()) : ::setenv(name.c_str(), value.c_str(), 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
}

LauncherProcess::~LauncherProcess() {
    stop();
}

int LauncherProcess::wait(std::chrono::milliseconds limit) {
    if (child <= 0)
        return status;
    int raw = 0;
    auto until = std::chrono::steady_clock::now() + limit;
    while (::waitpid(child, &raw, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until)
            return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Only a normal exit has a code; death by a signal gives -1. After a timeout `child` is kept,
    // so the caller can wait again.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    child = -1;
    return status;
}

int LauncherProcess::stop(std::chrono::milliseconds limit) {
    if (child <= 0)
        return status;
    ::kill(child, SIGTERM);
    int rc = wait(limit);
    // kill() stores -1, so -2 is written after it and later calls return it too.
    if (rc == -2) {
        kill();
        status = -2;
    }
    return status;
}

void LauncherProcess::kill() {
    if (child <= 0)
        return;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    child = -1;
    status = -1;
}

std::map<std::string, std::string> recordedVersions(const TempAppDir& game) {
    std::map<std::string, std::string> out;
    try {
        // A missing file reads as an empty string, which parse() rejects by throwing.
        auto doc = nlohmann::json::parse(game.read("Data/client_versions.json"));
        for (auto& [k, v] : doc.at("files").items())
            out[k] = v.get<std::string>();
    } catch (const std::exception&) {
    }
    return out;
}

} // namespace testsupport
