// The Windows launcher under Wine against the Linux launcher, in the same run, on the
// same machine, against the same nginx on 127.0.0.1:
// - the size of brantock-launcher.exe;
// - start-up: from the start of the process to its first request of the register, in
//   an empty game folder, offscreen (best of three starts each);
// - one large archive downloaded through the whole launcher, timed from the log line
//   "Downloading <name> from <url>" to "Installed <name> to Data/", against `curl -o` of
//   the same file on the Linux side (Wine's overhead is printed; there is no target);
// - the launcher's peak memory (VmHWM of the Windows process, which under Wine is a
//   Linux process of its own) over that download, against the Linux launcher's.
// Needs WINEPREFIX naming a prepared prefix (scripts/wine-prefix.sh).
// usage: wine_bench brantock-launcher.exe [size-in-MiB] [folder]

#include "core/support/text.h"
#include "support.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace bench;
using brantock::strf;

namespace {

const char* fileName = "bench.mpq";

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long peakKiB(pid_t pid) {
    std::ifstream status(strf("/proc/%d/status", int(pid)));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// The launcher `exe` (a ".exe" runs under Wine) started from a copy in `game`.
pid_t start(const std::string& exe, const fs::path& game, const std::string& baseURL) {
    fs::create_directories(game);
    bool windows = fs::path(exe).extension() == ".exe";
    fs::path copy = game / (windows ? "brantock-launcher.exe" : "brantock-launcher");
    fs::copy_file(exe, copy, fs::copy_options::overwrite_existing);
    std::vector<std::string> args = {copy.string()};
    if (windows)
        args.insert(args.begin(), "wine"); // Wine's loader becomes the Windows process itself
    return spawn(args, {"QT_QPA_PLATFORM=offscreen", "BRANTOCK_BASE_URL=" + baseURL});
}

void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Seconds from the start to the first request of the register.
double startUp(const std::string& exe, const fs::path& game, Nginx& nginx) {
    nginx.servedSinceLastCall();
    auto begin = Clock::now();
    pid_t pid = start(exe, game, nginx.baseURL());
    while (Clock::now() - begin < std::chrono::seconds(120)) {
        for (const auto& s : nginx.servedSinceLastCall())
            if (s.path.find("patch_register.json") != std::string::npos) {
                double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
                end(pid);
                removeWorkDir(game);
                return seconds;
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    end(pid);
    die(exe + " asked for no register within two minutes");
}

struct Download {
    double seconds = 0;
    long peak = 0;
};

Download download(const std::string& exe, const fs::path& game, const std::string& baseURL, long mib) {
    pid_t pid = start(exe, game, baseURL);
    std::string requestLine = strf("Downloading %s from %sMPQ/%s", fileName, baseURL.c_str(), fileName);
    std::string installedLine = strf("Installed %s to Data/", fileName);
    Clock::time_point requested{}, installed{};
    auto until = Clock::now() + std::chrono::seconds(60 + mib / 10);
    size_t seen = 0;
    long peak = 0;
    while (installed == Clock::time_point{}) {
        std::string log = readAll(game / "debug.log");
        auto now = Clock::now();
        if (requested == Clock::time_point{} && log.find(requestLine, seen) != std::string::npos)
            requested = now;
        if (requested != Clock::time_point{} && log.find(installedLine, seen) != std::string::npos)
            installed = now;
        peak = std::max(peak, peakKiB(pid));
        if (now > until || ::waitpid(pid, nullptr, WNOHANG) == pid) {
            end(pid);
            die(exe + " did not install the file; its log:\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    peak = std::max(peak, peakKiB(pid));
    end(pid);
    if (fs::file_size(game / "Data" / fileName) != std::uintmax_t(mib) << 20)
        die(exe + " installed a file of the wrong size");
    removeWorkDir(game);
    return {std::chrono::duration<double>(installed - requested).count(), peak};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || fs::path(argv[1]).extension() != ".exe" || !std::getenv("WINEPREFIX"))
        die("usage: WINEPREFIX=... wine_bench brantock-launcher.exe [size-in-MiB] [folder]");
    const std::string windowsExe = fs::absolute(argv[1]).string();
    long mib = argc > 2 ? std::atol(argv[2]) : 1024;
    fs::path folder = argc > 3 ? fs::path(argv[3]) : defaultFolder();

    fs::path work = makeWorkDir(folder, "brantock-wine-bench");
    fs::create_directories(work / "www" / "MPQ");
    writeRandomFile(work / "www" / "MPQ" / fileName, mib);
    nlohmann::json reg = {{"format_version", "2.0"},
                          {"patches", {{fileName, {{"version", 1}, {"size_mb", double(mib)}}}}}};
    std::ofstream(work / "www" / "patch_register.json") << reg.dump();

    double linuxStart = 1e9, wineStart = 1e9;
    Download linuxRun, wineRun;
    Run curl;
    {
        Nginx nginx(work / "www", work, true);
        // Wine's own server is started once and kept, as on a desktop where it runs
        // already; its start is no part of the launcher's.
        runChild({"wineserver", "-p"});
        runChild({"wine", "cmd", "/c", "exit"});
        for (int i = 0; i < 3; ++i) {
            linuxStart = std::min(linuxStart, startUp(LAUNCHER_EXE, work / strf("start-linux-%d", i), nginx));
            wineStart = std::min(wineStart, startUp(windowsExe, work / strf("start-wine-%d", i), nginx));
        }
        linuxRun = download(LAUNCHER_EXE, work / "game-linux", nginx.baseURL(), mib);
        wineRun = download(windowsExe, work / "game-wine", nginx.baseURL(), mib);
        fs::path theirs = work / "curl.mpq";
        curl = runChild({"curl", "-s", "-S", "-f", "-o", theirs.string(), nginx.baseURL() + "MPQ/" + fileName});
        runChild({"wineserver", "-k"});
    }
    removeWorkDir(work);

    double exeMiB = double(fs::file_size(windowsExe)) / 1048576;
    std::printf("brantock-launcher.exe: %.1f MiB\n", exeMiB);
    std::printf("start to register request: Wine %.2f s, Linux %.2f s (%.2fx)\n", wineStart, linuxStart,
                wineStart / linuxStart);
    std::printf("%ld MiB download: Wine %.2f s (%.0f MiB/s, peak %.1f MiB), Linux %.2f s (%.0f MiB/s, peak %.1f MiB), "
                "curl -o %.2f s (%.0f MiB/s)\n",
                mib, wineRun.seconds, mib / wineRun.seconds, wineRun.peak / 1024.0, linuxRun.seconds,
                mib / linuxRun.seconds, linuxRun.peak / 1024.0, curl.seconds, mib / curl.seconds);
    tableRow("brantock-launcher.exe size", strf("%.1f MiB", exeMiB), "-", "-", "-");
    tableRow("start to register request under Wine", strf("%.2f s", wineStart), strf("Linux %.2f s", linuxStart),
             strf("%.2fx", wineStart / linuxStart), "-");
    tableRow(strf("%ld MiB download under Wine", mib), strf("%.0f MiB/s", mib / wineRun.seconds),
             strf("curl -o %.0f MiB/s", mib / curl.seconds), strf("%.2f", curl.seconds / wineRun.seconds), "-");
    tableRow("peak memory under Wine", strf("%.1f MiB", wineRun.peak / 1024.0),
             strf("Linux %.1f MiB", linuxRun.peak / 1024.0), strf("%.2fx", double(wineRun.peak) / linuxRun.peak), "-");
    std::printf("Wine/curl throughput ratio: %.2f\n", curl.seconds / wineRun.seconds);
    return 0;
}
