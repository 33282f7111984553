// A changed archive through a delta: the bytes, the time and the memory it costs.
//
// Version 2 of an archive is made from version 1 by rewriting 1% of its 64 KiB blocks
// and inserting 16 MiB in the middle. brantock-register publishes version 1 and then
// version 2 with a history folder (time and peak memory of that second build, which
// makes the delta). The real brantock-launcher, offscreen, installs version 1 from nginx
// on 127.0.0.1 and is stopped; started again once version 2 is published, it updates
// the archive through the delta. Its time is compared with a launcher that downloads
// version 2 whole in the same run; its memory is sampled from /proc without the pages
// of the mapped installed file (the reference), which the system shares and can drop.
// usage: delta_bench [size-in-MiB] [folder]

#include "core/support/text.h"
#include "support.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace bench;
using brantock::strf;

namespace {

const char* fileName = "bench.mpq";
constexpr size_t blockBytes = 64 << 10;
constexpr size_t insertedBytes = 16 << 20;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void randomFill(std::vector<char>& buffer, std::mt19937_64& rng) {
    for (size_t i = 0; i + 8 <= buffer.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(buffer.data() + i, &v, 8);
    }
}

// Version 2: every hundredth 64 KiB block rewritten, 16 MiB inserted at the middle.
void writeVersion2(const fs::path& v1, const fs::path& v2) {
    std::ifstream in(v1, std::ios::binary);
    std::ofstream out(v2, std::ios::binary);
    std::mt19937_64 rng(2);
    std::vector<char> block(blockBytes), fresh(blockBytes);
    size_t blocks = fs::file_size(v1) / blockBytes;
    for (size_t i = 0; in.read(block.data(), std::streamsize(block.size())); ++i) {
        if (i == blocks / 2)
            for (size_t n = 0; n < insertedBytes / blockBytes; ++n) {
                randomFill(fresh, rng);
                out.write(fresh.data(), std::streamsize(fresh.size()));
            }
        if (i % 100 == 37)
            randomFill(block, rng);
        out.write(block.data(), std::streamsize(block.size()));
    }
    if (!out)
        die("cannot write version 2");
}

// Peak memory of a process, sampled: VmRSS without the resident pages of the mappings
// of `excluded`, and VmRSS itself.
class MemorySampler {
public:
    MemorySampler(pid_t pid, std::string excluded) : pid(pid), excluded(std::move(excluded)) {
        thread = std::thread([this] {
            while (!stop.load()) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~MemorySampler() { finish(); }
    void finish() {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
    long peakWithoutKiB = 0, peakRssKiB = 0;

private:
    void sample() {
        std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
        std::string line;
        long rss = 0, excludedRss = 0;
        bool inExcluded = false;
        while (std::getline(smaps, line)) {
            // A mapping's first line starts with its address range, "7f00-7f80 r--s ...".
            size_t dash = line.find('-'), space = line.find(' ');
            if (dash != std::string::npos && dash < space && space != std::string::npos &&
                std::all_of(line.begin(), line.begin() + space,
                            [](char c) { return c == '-' || std::isxdigit(static_cast<unsigned char>(c)); })) {
                inExcluded = line.find(excluded) != std::string::npos;
                continue;
            }
            if (line.rfind("Rss:", 0) == 0) {
                long kib = std::atol(line.c_str() + 4);
                rss += kib;
                if (inExcluded)
                    excludedRss += kib;
            }
        }
        if (rss == 0)
            return;
        peakRssKiB = std::max(peakRssKiB, rss);
        peakWithoutKiB = std::max(peakWithoutKiB, rss - excludedRss);
    }
    pid_t pid;
    std::string excluded;
    std::atomic<bool> stop{false};
    std::thread thread;
};

struct LauncherRun {
    double seconds = 0;
    long peakWithoutKiB = 0, peakRssKiB = 0;
    std::string log;
};

// Starts the launcher in `game` and stops it (SIGTERM) once it installed the archive.
LauncherRun runLauncher(const fs::path& game, const std::string& baseURL, double limitSeconds) {
    std::error_code ec;
    fs::remove(game / "debug.log", ec);
    Clock::time_point start;
    pid_t launcher = 0;
    pid_t started = startLauncher(LAUNCHER_EXE, game, baseURL, launcher, &start);
    MemorySampler memory(launcher, (game / "Data" / fileName).string());
    std::string installed = strf("Installed %s to Data/", fileName);
    LauncherRun run;
    for (;;) {
        run.log = readText(game / "debug.log");
        if (run.log.find(installed) != std::string::npos)
            break;
        if (std::chrono::duration<double>(Clock::now() - start).count() > limitSeconds) {
            ::kill(launcher, SIGKILL);
            ::waitpid(started, nullptr, 0);
            die("the launcher did not install the archive; its log:\n" +
                run.log.substr(run.log.size() > 4000 ? run.log.size() - 4000 : 0));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    memory.finish();
    ::kill(launcher, SIGTERM);
    ::waitpid(started, nullptr, 0);
    run.peakWithoutKiB = memory.peakWithoutKiB;
    run.peakRssKiB = memory.peakRssKiB;
    return run;
}

void publish(const fs::path& work) {
    runChild({REGISTER_TOOL, (work / "www").string(), "--history", (work / "history").string()});
}

} // namespace

int main(int argc, char** argv) {
    long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    fs::path folder = argc > 2 ? fs::path(argv[2]) : defaultFolder();
    if (mib < 64)
        die("usage: delta_bench [size-in-MiB >= 64] [folder]");
    fs::path work = makeWorkDir(folder, "brantock-delta-bench");
    fs::path served = work / "www" / "MPQ" / fileName;
    fs::create_directories(served.parent_path());
    writeRandomFile(work / "v1", mib);
    writeVersion2(work / "v1", work / "v2");
    const double fullBytes = double(fs::file_size(work / "v2"));

    Nginx nginx(work / "www", work);
    fs::copy_file(work / "v1", served);
    publish(work);
    runLauncher(work / "game", nginx.baseURL(), 120 + mib / 5);

    fs::copy_file(work / "v2", served, fs::copy_options::overwrite_existing);
    Run build = runChild({REGISTER_TOOL, (work / "www").string(), "--history", (work / "history").string()});
    nlohmann::json reg = nlohmann::json::parse(readText(work / "www" / "patch_register.json"));
    const nlohmann::json& deltas = reg["patches"][fileName]["deltas"];
    if (deltas.size() != 1)
        die("the builder listed no delta for version 2");
    const double deltaBytes = deltas[0]["size"].get<double>();
    // Only the copies that are still needed stay: the history keeps both versions.
    fs::remove(work / "v1");
    // The zstd program applying the same delta: what the library costs without the launcher.
    fs::path deltaFile = work / "www" / deltas[0]["file"].get<std::string>();
    Run cli = runChild({"zstd", "-q", "-f", "-d", "--long=31",
                        "--patch-from=" + (work / "history" / deltas[0]["from_sha256"].get<std::string>()).string(),
                        deltaFile.string(), "-o", (work / "zstd-out").string()});
    if (!sameContent(work / "v2", work / "zstd-out"))
        die("zstd made other bytes from the delta");
    fs::remove(work / "zstd-out");

    LauncherRun delta = runLauncher(work / "game", nginx.baseURL(), 120 + mib / 5);
    if (delta.log.find(strf("Applied the delta of %s", fileName)) == std::string::npos)
        die("the launcher did not use the delta; its log:\n" + delta.log);
    if (std::getenv("DELTA_BENCH_LOG"))
        std::fputs(delta.log.c_str(), stdout);
    if (!sameContent(work / "v2", work / "game" / "Data" / fileName))
        die("the archive made from the delta differs from version 2");
    removeWorkDir(work / "game");

    LauncherRun whole = runLauncher(work / "fresh", nginx.baseURL(), 120 + mib / 5);
    if (!sameContent(work / "v2", work / "fresh" / "Data" / fileName))
        die("the archive downloaded whole differs from version 2");
    removeWorkDir(work / "fresh");

    double share = deltaBytes / fullBytes;
    double peakMiB = double(delta.peakWithoutKiB) / 1024;
    std::printf("version 2: %.0f MiB, delta %.0f bytes (%.2f%% of the file)\n", fullBytes / 1048576, deltaBytes,
                100 * share);
    std::printf("builder (hash, keep in history, make the delta): %.1f s, peak %.0f MiB\n", build.seconds,
                double(build.maxRssKiB) / 1024);
    std::printf("launcher update through the delta: %.2f s, peak %.1f MiB without the reference (%.1f MiB with it)\n",
                delta.seconds, peakMiB, double(delta.peakRssKiB) / 1024);
    std::printf("launcher download of the whole file: %.2f s, peak %.1f MiB\n", whole.seconds,
                double(whole.peakRssKiB) / 1024);
    std::printf("zstd -d --patch-from applying the same delta: %.2f s, peak %.0f MiB\n", cli.seconds,
                double(cli.maxRssKiB) / 1024);
    // On a player's line the bytes decide: at 100 Mbit/s the whole file and the delta take this long.
    double line = 100e6 / 8;
    std::printf("at 100 Mbit/s: whole file %.0f s, delta %.1f s plus applying it\n", fullBytes / line,
                deltaBytes / line);

    tableRow(strf("delta size, %ld MiB archive, 1%% of blocks and 16 MiB changed", mib),
             strf("%.2f%% of the file", 100 * share), strf("whole file %.0f MiB", fullBytes / 1048576),
             strf("%.3f (<= 0.03)", share), verdict(share <= 0.03));
    tableRow(strf("update through the delta, %ld MiB, loopback", mib), strf("%.2f s", delta.seconds),
             strf("whole file %.2f s", whole.seconds), strf("%.2fx ref", delta.seconds / whole.seconds), "info");
    tableRow(strf("update through the delta, %ld MiB, whole launcher run", mib), strf("%.2f s", delta.seconds),
             strf("zstd -d --patch-from %.2f s", cli.seconds), strf("%.2fx ref", delta.seconds / cli.seconds), "info");
    tableRow("launcher peak memory applying the delta", strf("%.1f MiB", peakMiB),
             strf("with the reference %.1f MiB", double(delta.peakRssKiB) / 1024), strf("%.1f MiB (< 96)", peakMiB),
             verdict(peakMiB < 96));
    tableRow(strf("builder making the delta, %ld MiB", mib),
             strf("%.1f s, peak %.0f MiB", build.seconds, double(build.maxRssKiB) / 1024), "-", "-", "info");
    removeWorkDir(work);
    return 0;
}
