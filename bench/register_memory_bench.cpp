// A large register through the real launcher: registers of 100,000 entries (and
// 500,000 with --full) shaped like a published one (a name, description, version,
// size, MD5, SHA-256 and date per entry, every 50th a bundle of three members; above
// 200,000 entries only version, size and MD5, within the launcher's 64 MiB), served
// by nginx on 127.0.0.1, and the real brantock-launcher, offscreen, in an empty game
// folder. Measured: the time from the launcher's start to its first request of a file
// (the files are not on the server; only the first request counts), its peak memory
// (VmHWM) until then and its resident memory 3 s after that request (steady).
//
// The reference, in the same run: a child process that reads the same file and holds
// it as a plain nlohmann::json::parse document; its peak, its resident memory with the
// document and the time of read and parse. The ratios are ours against it.
//
// As root the launcher runs in a PID namespace of its own (see support.h).
// usage: register_memory_bench [--full] [folder] [entries...]   (default 100000; --full adds 500000)

#include "core/support/text.h"
#include "support.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace bench;
using brantock::strf;

namespace {

long statusKiB(pid_t pid, const char* field) {
    std::ifstream in(pid == 0 ? std::string("/proc/self/status") : strf("/proc/%d/status", int(pid)));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    return 0;
}

std::string hexOf(uint64_t a, uint64_t b, size_t digits) {
    std::string out;
    for (size_t i = 0; i < digits; ++i) {
        uint64_t& w = i < 16 ? a : b;
        out += "0123456789abcdef"[w & 15];
        w = w >> 4 | w << 60;
        if (i % 16 == 15)
            a = a * 6364136223846793005ull + 1442695040888963407ull, b ^= a;
    }
    return out;
}

// Written entry by entry: the generator itself holds no document. Registers above
// 200,000 entries are `lean` (version, size and MD5 alone), as a full entry would take
// them past the 64 MiB the launcher accepts.
void writeRegister(const fs::path& file, int entries) {
    const bool lean = entries > 200000;
    std::ofstream out(file, std::ios::binary);
    out << "{\"format_version\":\"2.0\",\"last_updated\":\"2026-12-15T19:41:41Z\",\"register_serial\":7,"
           "\"server_metadata\":{\"build_number\":15595,\"last_build_timestamp\":\"2026-12-15T19:41:41Z\","
           "\"dbc_version\":3,\"patch_builder_version\":\"1.4.0\"},\"patches\":{";
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < entries; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        nlohmann::json e = {{"name", strf("Patch %d", i)},
                            {"description", strf("Content update %d for the realm", i)},
                            {"version", 1 + i % 40},
                            {"size_mb", double(1 + i % 500) / 7.0},
                            {"checksum", hexOf(seed, ~seed, 32)},
                            {"sha256", hexOf(~seed, seed, 64)},
                            {"last_modified", "2026-12-15T19:41:41Z"},
                            {"build_source", "builder"}};
        std::string key = strf("patch-%06d.mpq", i);
        if (lean)
            e = {{"version", 1 + i % 40}, {"size_mb", double(1 + i % 500) / 7.0}, {"checksum", hexOf(seed, ~seed, 32)}};
        else if (i % 50 == 0) {
            key = strf("Bundle%06d", i);
            e.erase("sha256");
            for (int m = 0; m < 3; ++m)
                e["files"].push_back({{"name", strf("Extensions/bundle%06d/part%d.lua", i, m)},
                                      {"checksum", hexOf(seed + m, seed, 32)},
                                      {"sha256", hexOf(seed, seed + m, 64)},
                                      {"size_mb", 0.01}});
        }
        out << (i ? "," : "") << nlohmann::json(key).dump() << ":" << e.dump();
    }
    out << "}}";
}

struct Figures {
    double seconds = 0; // launcher: start to first file request; reference: read and parse
    long peakKiB = 0;
    long steadyKiB = 0;
};

// The reference's child: reads and parses `file`, frees the text, and writes its figures.
int referenceChild(const char* file, const char* out) {
    auto start = Clock::now();
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nlohmann::json doc = nlohmann::json::parse(text);
    std::string().swap(text);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::ofstream(out) << seconds << " " << statusKiB(0, "VmHWM:") << " " << statusKiB(0, "VmRSS:") << " "
                       << doc["patches"].size() << "\n";
    return 0;
}

Figures runReference(const fs::path& file, const fs::path& work) {
    fs::path out = work / "reference.txt";
    runChild({selfPath(), "--reference", file.string(), out.string()});
    Figures f;
    size_t entries = 0;
    std::ifstream(out) >> f.seconds >> f.peakKiB >> f.steadyKiB >> entries;
    if (entries == 0)
        die("the reference did not read the register");
    return f;
}

Figures runLauncher(const fs::path& game, Nginx& nginx, int entries) {
    Clock::time_point start;
    pid_t launcher = 0;
    nginx.servedSinceLastCall();
    pid_t started = startLauncher(LAUNCHER_EXE, game, nginx.baseURL(), launcher, &start);
    auto until = start + std::chrono::seconds(60 + entries / 1000);
    Figures f;
    Clock::time_point first{};
    auto stop = [&](const std::string& why) {
        ::kill(launcher, SIGKILL);
        ::waitpid(started, nullptr, 0);
        die(why);
    };
    while (first == Clock::time_point{}) {
        f.peakKiB = std::max(f.peakKiB, statusKiB(launcher, "VmHWM:"));
        for (const auto& served : nginx.servedSinceLastCall())
            if (served.path.find("patch_register.json") == std::string::npos && first == Clock::time_point{})
                first = Clock::now();
        if (first != Clock::time_point{})
            break;
        if (Clock::now() > until || ::waitpid(started, nullptr, WNOHANG) == started)
            stop(strf("the launcher requested no file within %lld s", (long long)(until - start).count() / 1000000000));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    f.seconds = std::chrono::duration<double>(first - start).count();
    // Steady: the register in use and the downloads under way, the parse long over.
    auto settle = first + std::chrono::seconds(3);
    while (Clock::now() < settle) {
        f.peakKiB = std::max(f.peakKiB, statusKiB(launcher, "VmHWM:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    f.steadyKiB = statusKiB(launcher, "VmRSS:");
    f.peakKiB = std::max(f.peakKiB, statusKiB(launcher, "VmHWM:"));
    ::kill(launcher, SIGKILL);
    ::waitpid(started, nullptr, 0);
    return f;
}

std::string mib(long kib) {
    return strf("%.1f MiB", double(kib) / 1024.0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--reference")
        return referenceChild(argv[2], argv[3]);
    fs::path folder = defaultFolder();
    bool full = false;
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--full")
            full = true;
        else if (!a.empty() && std::isdigit(static_cast<unsigned char>(a[0])))
            sizes.push_back(std::atoi(a.c_str()));
        else
            folder = a;
    }
    if (sizes.empty())
        sizes = full ? std::vector<int>{100000, 500000} : std::vector<int>{100000};

    fs::path work = makeWorkDir(folder, "brantock-register-bench");
    for (int n : sizes) {
        fs::path www = work / "www";
        fs::remove_all(www);
        fs::create_directories(www);
        writeRegister(www / "patch_register.json", n);
        double fileMiB = double(fs::file_size(www / "patch_register.json")) / 1048576.0;
        Figures ref = runReference(www / "patch_register.json", work);
        Nginx nginx(www, work / strf("nginx-%d", n), true);
        Figures ours = runLauncher(work / "game", nginx, n);
        removeWorkDir(work / "game");
        double peakRatio = double(ours.peakKiB) / double(ref.peakKiB);
        double steadyRatio = double(ours.steadyKiB) / double(ref.steadyKiB);
        double timeRatio = ours.seconds / ref.seconds;
        std::printf("%d entries (%.1f MiB): launcher first file request after %.2f s, peak %s, steady %s; "
                    "nlohmann::json::parse %.2f s, peak %s, holding the document %s; "
                    "ratios peak %.2f, steady %.2f, time %.2f\n",
                    n, fileMiB, ours.seconds, mib(ours.peakKiB).c_str(), mib(ours.steadyKiB).c_str(), ref.seconds,
                    mib(ref.peakKiB).c_str(), mib(ref.steadyKiB).c_str(), peakRatio, steadyRatio, timeRatio);
        const bool big = n >= 500000;
        const long peakTarget = big ? 400 : 150;
        tableRow(strf("register of %d entries: peak memory", n), mib(ours.peakKiB),
                 strf("json::parse %s", mib(ref.peakKiB).c_str()), strf("%.2fx (< %ld MiB)", peakRatio, peakTarget),
                 verdict(ours.peakKiB < peakTarget * 1024));
        if (!big) {
            tableRow(strf("register of %d entries: steady memory", n), mib(ours.steadyKiB),
                     strf("json::parse %s", mib(ref.steadyKiB).c_str()), strf("%.2fx (< 100 MiB)", steadyRatio),
                     verdict(ours.steadyKiB < 100 * 1024));
            tableRow(strf("register of %d entries: first file request", n), strf("%.2f s", ours.seconds),
                     strf("json::parse %.2f s", ref.seconds), strf("%.2fx (< 5 s)", timeRatio),
                     verdict(ours.seconds < 5.0));
        } else {
            tableRow(strf("register of %d entries: first file request", n), strf("%.2f s", ours.seconds),
                     strf("json::parse %.2f s", ref.seconds), strf("%.2fx", timeRatio), "-");
        }
    }
    removeWorkDir(work);
    return 0;
}
