// Hashes one large file with fileMD5 and with md5sum in the same run and prints
// the throughput ratio (ours / md5sum) as the last line. Peak memory of the
// hashing is measured in a child process so the harness does not count.
// usage: md5_bench [size-in-MiB] [folder]

#include "core/files/checksum.h"
#include "core/support/text.h"
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using namespace bench;

namespace {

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

// md5sum's digest of `file`, the first word it prints.
std::string md5sumOf(const fs::path& file) {
    std::string command = "md5sum '" + file.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), ::pclose);
    char buf[128] = {};
    if (!out || !std::fgets(buf, sizeof buf, out.get()))
        die("md5sum failed");
    std::string line = buf;
    return line.substr(0, line.find_first_of(" \n"));
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--hash")
        return brantock::fileMD5(argv[2]) ? 0 : 1;
    long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    fs::path folder = argc > 2 ? fs::path(argv[2]) : defaultFolder();
    if (mib <= 0)
        die("usage: md5_bench [size-in-MiB] [folder]");
    fs::path work = makeWorkDir(folder, "brantock-md5-bench");
    fs::path file = work / "data";
    writeRandomFile(file, mib);

    // Both agree on the digest; this also brings the file into the page cache.
    auto ours = brantock::fileMD5(file.string());
    if (!ours || *ours != md5sumOf(file))
        die("fileMD5 and md5sum disagree");

    const int rounds = 3;
    Run mine = best({selfPath(), "--hash", file.string()}, rounds);
    Run theirs = best({"md5sum", file.string()}, rounds);
    removeWorkDir(work);

    double size = double(mib);
    std::printf("file: %ld MiB in %s\n", mib, folder.c_str());
    std::printf("fileMD5: %.3f s, %.0f MiB/s, peak memory %.1f MiB\n", mine.seconds, size / mine.seconds,
                mine.maxRssKiB / 1024.0);
    std::printf("md5sum:  %.3f s, %.0f MiB/s, peak memory %.1f MiB\n", theirs.seconds, size / theirs.seconds,
                theirs.maxRssKiB / 1024.0);
    double ratio = theirs.seconds / mine.seconds;
    bool memoryOk = mine.maxRssKiB < 16 * 1024;
    tableRow(brantock::strf("MD5 %ld MiB (fileMD5)", mib), brantock::strf("%.0f MiB/s", size / mine.seconds),
             brantock::strf("md5sum %.0f MiB/s", size / theirs.seconds), brantock::strf("%.2f (>= 1.00)", ratio),
             verdict(ratio >= 1.0));
    tableRow("MD5 peak memory", brantock::strf("%.1f MiB", mine.maxRssKiB / 1024.0),
             brantock::strf("md5sum %.1f MiB", theirs.maxRssKiB / 1024.0), "< 16 MiB", verdict(memoryOk));
    std::printf("fileMD5/md5sum throughput ratio: %.2f\n", ratio);
    return 0;
}
