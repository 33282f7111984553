// A download through the whole window: the real brantock-launcher, offscreen, in a
// game folder on /dev/shm, against nginx on 127.0.0.1 serving a register with one
// large MPQ archive. The launcher fetches the register, queues the missing file and
// downloads it with its progress shown in the window. The transfer is timed from the
// log line "Downloading <name> from <url>" to "Installed <name> to Data/", watching
// debug.log every 2 ms with our own clock (the log's time stamps have whole seconds);
// then the launcher is asked to quit with SIGTERM. `curl -o` of the same file in the
// same run is the reference; the throughput ratio (ours / curl) is the last line.
//
// As root the launcher runs in a PID namespace of its own, so that a game started by
// anybody else on the machine cannot make it stage the file instead of installing it.
// usage: window_download_bench [size-in-MiB] [folder] [rounds]

#include "core/support/text.h"
#include "support.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace bench;
using brantock::strf;

namespace {

const char* fileName = "bench.mpq";

struct WindowRun {
    double startToRequest = 0; // from the start to the request line, seconds
    double transfer = 0;       // from the request line to the installed line, seconds
    double cpu = 0;            // CPU time of the launcher over the transfer, seconds
    double gui = 0;            // of which on the GUI thread
};

// User and system time so far, in seconds, of a process or of one of its threads.
double cpuSeconds(const std::string& statFile) {
    std::ifstream in(statFile);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold blanks; the fields after it are plain numbers.
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// CPU time of the process and of its GUI (main) thread.
std::pair<double, double> cpuNow(pid_t pid) {
    return {cpuSeconds(strf("/proc/%d/stat", int(pid))), cpuSeconds(strf("/proc/%d/task/%d/stat", int(pid), int(pid)))};
}

// The log lines of `file` as they are appended.
class LogWatch {
public:
    explicit LogWatch(fs::path file) : file(std::move(file)) {}
    // Lines completed since the last call.
    std::vector<std::string> newLines() {
        std::vector<std::string> lines;
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return lines;
        in.seekg(std::streamoff(offset));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset += chunk.size();
        partial += chunk;
        for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
            lines.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
        return lines;
    }

private:
    fs::path file;
    size_t offset = 0;
    std::string partial;
};

WindowRun runWindow(const fs::path& game, const std::string& baseURL, long mib) {
    Clock::time_point start;
    pid_t launcher = 0;
    pid_t started = startLauncher(LAUNCHER_EXE, game, baseURL, launcher, &start);
    LogWatch log(game / "debug.log");
    std::string requestLine = strf("Downloading %s from %sMPQ/%s", fileName, baseURL.c_str(), fileName);
    std::string installedLine = strf("Installed %s to Data/", fileName);
    Clock::time_point requested{}, installed{};
    std::pair<double, double> cpuAtRequest, cpuAtInstalled;
    // Start-up, the two delays before the download, then the transfer at no less than 20 MiB/s.
    auto until = start + std::chrono::seconds(30 + mib / 20);
    while (installed == Clock::time_point{}) {
        for (const auto& line : log.newLines()) {
            auto now = Clock::now();
            if (line.find(requestLine) != std::string::npos) {
                requested = now;
                cpuAtRequest = cpuNow(launcher);
            } else if (line.find(installedLine) != std::string::npos && requested != Clock::time_point{}) {
                installed = now;
                cpuAtInstalled = cpuNow(launcher);
            } else if (line.find(" - ERROR - ") != std::string::npos)
                std::fprintf(stderr, "launcher: %s\n", line.c_str());
        }
        if (Clock::now() > until || ::waitpid(started, nullptr, WNOHANG) == started) {
            ::kill(launcher, SIGKILL);
            std::ifstream in(game / "debug.log");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            die("the launcher did not install the file; its log:\n" +
                text.substr(text.size() > 4000 ? text.size() - 4000 : 0));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(launcher, SIGTERM);
    int status = 0;
    ::waitpid(started, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("the launcher did not quit cleanly on SIGTERM");
    WindowRun r;
    r.startToRequest = std::chrono::duration<double>(requested - start).count();
    r.transfer = std::chrono::duration<double>(installed - requested).count();
    r.cpu = cpuAtInstalled.first - cpuAtRequest.first;
    r.gui = cpuAtInstalled.second - cpuAtRequest.second;
    return r;
}

} // namespace

int main(int argc, char** argv) {
    long mib = argc > 1 ? std::atol(argv[1]) : 2048;
    fs::path folder = argc > 2 ? fs::path(argv[2]) : defaultFolder();
    int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    if (mib <= 0 || rounds <= 0)
        die("usage: window_download_bench [size-in-MiB] [folder] [rounds]");

    fs::path work = makeWorkDir(folder, "brantock-window-bench");
    fs::create_directories(work / "www" / "MPQ");
    fs::create_directories(work / "curl");
    fs::path served = work / "www" / "MPQ" / fileName;
    writeRandomFile(served, mib);
    nlohmann::json reg = {
        {"format_version", "2.0"},
        {"server_metadata", {{"build_number", 12340}}},
        {"patches", {{fileName, {{"name", "Benchmark archive"}, {"version", 1}, {"size_mb", double(mib)}}}}}};
    std::ofstream(work / "www" / "patch_register.json") << reg.dump();

    WindowRun best;
    Run curlBest;
    {
        Nginx nginx(work / "www", work);
        fs::path theirs = work / "curl" / fileName;
        for (int i = 0; i < rounds; ++i) {
            fs::path game = work / strf("game-%d", i);
            WindowRun w = runWindow(game, nginx.baseURL(), mib);
            fs::path ours = game / "Data" / fileName;
            if (i == 0 ? !sameContent(served, ours) : fs::file_size(ours) != fs::file_size(served))
                die("the installed file differs from the served one");
            removeWorkDir(game);
            Run c = runChild({"curl", "-s", "-S", "-f", "-o", theirs.string(), nginx.baseURL() + "MPQ/" + fileName});
            if (fs::file_size(theirs) != fs::file_size(served))
                die("curl's copy has the wrong size");
            fs::remove(theirs);
            if (i == 0 || w.transfer < best.transfer)
                best = w;
            if (i == 0 || c.seconds < curlBest.seconds)
                curlBest = c;
        }
    }
    removeWorkDir(work);

    double size = double(mib);
    double ratio = curlBest.seconds / best.transfer;
    std::printf("file: %ld MiB served by nginx from %s, best of %d\n", mib, folder.c_str(), rounds);
    std::printf("launcher window: %.3f s, %.0f MiB/s (request %.2f s after the start)\n", best.transfer,
                size / best.transfer, best.startToRequest);
    std::printf(
        "  its CPU over the transfer: %.2f s, of which GUI thread %.2f s, download and listener threads %.2f s\n",
        best.cpu, best.gui, best.cpu - best.gui);
    std::printf("curl -o:         %.3f s, %.0f MiB/s, CPU %.2f s\n", curlBest.seconds, size / curlBest.seconds,
                curlBest.cpuSeconds);
    tableRow(strf("download %ld MiB through the window", mib), strf("%.0f MiB/s", size / best.transfer),
             strf("curl -o %.0f MiB/s", size / curlBest.seconds), strf("%.2f (>= 0.90)", ratio),
             verdict(ratio >= 0.90));
    std::printf("window/curl throughput ratio: %.2f\n", ratio);
    return 0;
}
