// Hashes one large file with fileMD5 and with md5sum in the same run and prints
// the throughput ratio (ours / md5sum) as the last line. Peak memory of the
// hashing is measured in a child process so the harness does not count.
// usage: md5_bench [size-in-MiB] [folder]

#include "checksum.h"
#include "support.h"
#include "text.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
    double seconds = 0;
    long maxRssKiB = 0;
    std::string digest;
};

// Runs `argv` with its output captured; returns time, peak memory and the first word printed.
Run runChild(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0)
        std::exit(2);
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Run r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.maxRssKiB = usage.ru_maxrss;
    r.digest = text.substr(0, text.find_first_of(" \n"));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", args[0].c_str());
        std::exit(1);
    }
    return r;
}

Run best(const std::vector<std::string>& args, int rounds) {
    Run b = runChild(args);
    for (int i = 1; i < rounds; ++i) {
        Run r = runChild(args);
        if (r.seconds < b.seconds)
            b.seconds = r.seconds;
        b.maxRssKiB = std::max(b.maxRssKiB, r.maxRssKiB);
    }
    return b;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--hash") {
        auto digest = brantock::fileMD5(argv[2]);
        if (!digest)
            return 1;
        std::printf("%s\n", digest->c_str());
        return 0;
    }
    long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    fs::path folder =
        argc > 2 ? fs::path(argv[2]) : (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
    fs::path file = folder / ("brantock-md5-bench-" + std::to_string(::getpid()));

    {
        std::ofstream f(file, std::ios::binary);
        std::mt19937_64 gen(42);
        std::vector<uint64_t> block(1 << 17); // 1 MiB
        for (long i = 0; i < mib; ++i) {
            for (auto& w : block)
                w = gen();
            f.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * sizeof(uint64_t)));
        }
    }
    std::string self = fs::canonical("/proc/self/exe").string();
    runChild({"md5sum", file.string()}); // bring the file into the page cache

    const int rounds = 3;
    Run ours = best({self, "--hash", file.string()}, rounds);
    Run theirs = best({"md5sum", file.string()}, rounds);
    fs::remove(file);

    if (ours.digest != theirs.digest) {
        std::fprintf(stderr, "digests differ: %s vs %s\n", ours.digest.c_str(), theirs.digest.c_str());
        return 1;
    }
    double size = double(mib);
    std::printf("file: %ld MiB in %s\n", mib, folder.c_str());
    std::printf("fileMD5: %.3f s, %.0f MiB/s, peak memory %.1f MiB\n", ours.seconds, size / ours.seconds,
                ours.maxRssKiB / 1024.0);
    std::printf("md5sum:  %.3f s, %.0f MiB/s, peak memory %.1f MiB\n", theirs.seconds, size / theirs.seconds,
                theirs.maxRssKiB / 1024.0);
    double ratio = theirs.seconds / ours.seconds;
    bench::tableRow(brantock::strf("MD5 %ld MiB (fileMD5)", mib), brantock::strf("%.0f MiB/s", size / ours.seconds),
                    brantock::strf("md5sum %.0f MiB/s", size / theirs.seconds), brantock::strf("%.2f (>= 0.90)", ratio),
                    bench::verdict(ratio >= 0.90));
    std::printf("fileMD5/md5sum throughput ratio: %.2f\n", ratio);
    return 0;
}
