// Many small files through the real launcher: registers of N entries of 8 KiB each,
// served by nginx on 127.0.0.1 from /dev/shm, and the real brantock-launcher,
// offscreen, in an empty game folder there. Timed from the start of the launcher to
// the moment every entry is in Data/client_versions.json, and per file over the
// downloads themselves (first request to last record). The reference is curl
// fetching the same URLs over one connection (`curl -K` with a list). Also prints the
// connections the launcher opened and its peak memory, and one mixed set: a large
// archive and 1,000 small files.
//
// As root the launcher runs in a PID namespace of its own (see support.h).
// usage: many_files_bench [folder] [--big MiB] [entries...]   (default 100 1000 10000, --big 1024)

#include "core/text.h"
#include "support.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace bench;
using brantock::strf;

namespace {

constexpr size_t smallSize = 8192;

std::string smallName(int i) {
    return strf("f%05d.mpq", i);
}

// The server folder: `count` small archives, and a large one of `bigMiB` when not 0.
void makeServer(const fs::path& www, int count, long bigMiB) {
    fs::remove_all(www);
    fs::create_directories(www / "MPQ");
    std::mt19937_64 gen(7);
    std::string body(smallSize, '\0');
    nlohmann::json patches = nlohmann::json::object();
    for (int i = 0; i < count; ++i) {
        for (auto& c : body)
            c = char(gen());
        std::ofstream(www / "MPQ" / smallName(i), std::ios::binary).write(body.data(), std::streamsize(body.size()));
        patches[smallName(i)] = {{"version", 1}, {"size_mb", double(smallSize) / 1048576}};
    }
    if (bigMiB > 0) {
        writeRandomFile(www / "MPQ" / "big.mpq", bigMiB);
        patches["big.mpq"] = {{"version", 1}, {"size_mb", double(bigMiB)}};
    }
    nlohmann::json reg = {{"format_version", "2.0"}, {"server_metadata", {{"build_number", 1}}}, {"patches", patches}};
    std::ofstream(www / "patch_register.json") << reg.dump();
}

long peakKiB(pid_t pid) {
    std::ifstream in(strf("/proc/%d/status", int(pid)));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

size_t recordedEntries(const fs::path& record) {
    std::ifstream in(record);
    if (!in)
        return 0;
    auto doc = nlohmann::json::parse(in, nullptr, false);
    return doc.is_object() && doc.contains("files") ? doc["files"].size() : 0;
}

struct LauncherRun {
    double total = 0;   // from the start until every entry is recorded, seconds
    double perFile = 0; // from the first request to the last record, per entry, seconds
    long peakMiB = 0;   // VmHWM
};

LauncherRun runLauncher(const fs::path& game, const std::string& baseURL, size_t entries) {
    Clock::time_point start;
    pid_t launcher = 0;
    pid_t started = startLauncher(LAUNCHER_EXE, game, baseURL, launcher, &start);
    fs::path record = game / "Data" / "client_versions.json";
    fs::path log = game / "debug.log";
    Clock::time_point firstRequest{};
    auto until = start + std::chrono::seconds(60 + long(entries) / 20);
    long peak = 0;
    for (;;) {
        peak = std::max(peak, peakKiB(launcher));
        if (firstRequest == Clock::time_point{}) {
            std::ifstream in(log);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.find(" - INFO - Downloading ") != std::string::npos)
                firstRequest = Clock::now();
        }
        if (recordedEntries(record) >= entries)
            break;
        if (Clock::now() > until || ::waitpid(started, nullptr, WNOHANG) == started) {
            ::kill(launcher, SIGKILL);
            die(strf("the launcher did not record %zu entries in time (%zu recorded)", entries,
                     recordedEntries(record)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(entries > 2000 ? 20 : 5));
    }
    auto done = Clock::now();
    peak = std::max(peak, peakKiB(launcher));
    ::kill(launcher, SIGTERM);
    int status = 0;
    ::waitpid(started, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("the launcher did not quit cleanly on SIGTERM");
    LauncherRun r;
    r.total = std::chrono::duration<double>(done - start).count();
    r.perFile = std::chrono::duration<double>(done - firstRequest).count() / double(entries);
    r.peakMiB = peak / 1024;
    return r;
}

// curl fetching every file of the register over one connection.
double runCurl(const fs::path& www, const fs::path& out, const std::string& baseURL) {
    fs::remove_all(out);
    fs::create_directories(out);
    fs::path list = out / "list.txt";
    {
        std::ofstream l(list);
        for (const auto& e : fs::directory_iterator(www / "MPQ")) {
            std::string name = e.path().filename().string();
            l << "url = \"" << baseURL << "MPQ/" << name << "\"\noutput = \"" << (out / name).string() << "\"\n";
        }
    }
    Run r = runChild({"curl", "-s", "-S", "-f", "-K", list.string()});
    return r.seconds;
}

} // namespace

int main(int argc, char** argv) {
    fs::path folder = defaultFolder();
    long bigMiB = 1024;
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--big" && i + 1 < argc)
            bigMiB = std::atol(argv[++i]);
        else if (!a.empty() && std::isdigit(static_cast<unsigned char>(a[0])))
            sizes.push_back(std::atoi(a.c_str()));
        else
            folder = a;
    }
    if (sizes.empty())
        sizes = {100, 1000, 10000};

    fs::path work = makeWorkDir(folder, "brantock-many-bench");
    std::vector<std::pair<int, LauncherRun>> results;
    for (int n : sizes) {
        fs::path www = work / "www";
        makeServer(www, n, 0);
        Nginx nginx(www, work / strf("nginx-%d", n), true);
        LauncherRun ours = runLauncher(work / "game", nginx.baseURL(), size_t(n));
        int connections = nginx.connectionsSinceLastCall();
        removeWorkDir(work / "game");
        double curl = runCurl(www, work / "curl", nginx.baseURL());
        nginx.connectionsSinceLastCall();
        double speedRatio = curl / ours.total;
        std::printf("%d files of 8 KiB: launcher %.2f s until recorded (%.2f ms per file while downloading), "
                    "%d connection(s), peak %ld MiB; curl -K %.2f s; launcher/curl speed %.2f\n",
                    n, ours.total, ours.perFile * 1e3, connections, ours.peakMiB, curl, speedRatio);
        bool timeOk = n != 1000 || ours.total < 2.0;
        tableRow(strf("%d files of 8 KiB until recorded", n),
                 strf("%.2f s (%.2f ms/file), %d conn.", ours.total, ours.perFile * 1e3, connections),
                 strf("curl -K %.2f s", curl),
                 strf("%.2fx curl speed (>= 0.10%s)", speedRatio, n == 1000 ? ", < 2 s" : ""),
                 verdict(speedRatio >= 0.10 && timeOk));
        if (n == 10000)
            tableRow("peak memory, 10000 entries", strf("%ld MiB", ours.peakMiB), "-", "< 80 MiB",
                     verdict(ours.peakMiB < 80));
        results.emplace_back(n, ours);
    }
    if (results.size() >= 2) {
        double growth = results.back().second.perFile / results.front().second.perFile;
        std::printf("per-file cost at %d / at %d entries: %.2f\n", results.back().first, results.front().first, growth);
        tableRow(strf("per-file cost %d/%d entries", results.back().first, results.front().first),
                 strf("%.2fx", growth), "-", "<= 1.5", verdict(growth <= 1.5));
    }

    if (bigMiB > 0) {
        fs::path www = work / "www";
        makeServer(www, 1000, bigMiB);
        Nginx nginx(www, work / "nginx-mixed", true);
        LauncherRun ours = runLauncher(work / "game", nginx.baseURL(), 1001);
        removeWorkDir(work / "game");
        double curl = runCurl(www, work / "curl", nginx.baseURL());
        double downloading = ours.perFile * 1001;
        double ratio = downloading / curl;
        std::printf("mixed, %ld MiB + 1000 x 8 KiB: launcher %.2f s from first request to last record "
                    "(%.2f s from start); curl -K %.2f s; ratio %.2f\n",
                    bigMiB, downloading, ours.total, curl, ratio);
        tableRow(strf("mixed: %ld MiB + 1000 x 8 KiB", bigMiB), strf("%.2f s", downloading),
                 strf("curl -K %.2f s", curl), strf("%.2fx curl time (<= 1.2)", ratio), verdict(ratio <= 1.2));
    }
    removeWorkDir(work);
    return 0;
}
