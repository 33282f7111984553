// "Verify game files" over a game folder of a few large archives and 1,000 small files
// (every entry with its SHA-256), against `sha256sum` over the same files in the same
// run; prints the throughput ratio (ours / sha256sum) as the last line. Each side runs
// in a child process, so the peak memory is the verification's own.
// usage: verify_bench [total-MiB] [folder]

#include "core/support/digest.h"
#include "core/register/patch_register.h"
#include "core/support/paths.h"
#include "core/support/text.h"
#include "core/files/verify.h"
#include "support.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

using namespace bench;

namespace {

// Started plainly, main writes the game folder and its register.json, then in each round starts
// this same executable with --verify and after it sha256sum. The verifying child gets nothing but
// the folder's path: it reads the register there, hands it to a PatchRegisterClient and has every
// listed name checked. Folder and register must therefore be complete before the first round. The
// times and peak memory of the rounds are boiled down to one figure per side, and these give the
// ratio.
constexpr int smallFiles = 1000;
constexpr long smallKiB = 200;

// The child: verifies the folder `appDir` against the register in it; fails unless
// every file matches.
int verifyChild(const std::string& appDir) {
    std::ifstream in(appDir + "/register.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = brantock::parseRegister(text);
    if (!parsed)
        die("the bench's register cannot be read: " + parsed.error());
    brantock::PatchRegisterClient pr{brantock::GameFolder(appDir)};
    pr.install(std::move(parsed->document));
    std::vector<std::string> entries;
    for (const auto& [name, version] : pr.allFiles())
        entries.push_back(name);
    auto report = brantock::verifyInstalledFiles(pr, entries, nullptr, nullptr, false);
    // The count is compared as well, so a run that left entries out cannot pass as a fast one.
    if (!report.toRepair.empty() || report.files != entries.size()) {
        std::fprintf(stderr, "verification found %zu to repair of %zu\n", report.toRepair.size(), report.files);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Has to come before the arguments are read as numbers: atol turns "--verify" into 0, which
    // would end in the usage message.
    if (argc == 3 && std::string(argv[1]) == "--verify")
        return verifyChild(argv[2]);
    long mib = argc > 1 ? std::atol(argv[1]) : 2048;
    fs::path folder = argc > 2 ? fs::path(argv[2]) : defaultFolder();
    // Whole MiB, rounded down: 1000 files of 200 KiB are 200000 KiB, which gives 195.
    long smallMiB = smallFiles * smallKiB / 1024;
    // Text that is no number becomes 0 and stops here too. The smallest size accepted is 204,
    // which leaves 3 MiB for each large archive.
    if (mib <= smallMiB + 8)
        die("usage: verify_bench [total-MiB, more than 200] [folder]");

    fs::path work = makeWorkDir(folder, "brantock-verify-bench");
    fs::path data = work / "Data";
    fs::create_directories(data);
    nlohmann::json patches = nlohmann::json::object();
    std::vector<std::string> files;
    // Hashes the finished file from disk and enters it in both lists, the register under `name`
    // and sha256sum's arguments under the full path, so both sides cover the same files.
    auto add = [&](const std::string& name, const fs::path& path) {
        auto digests = brantock::Digest(brantock::Digest::Kind::Sha256);
        std::ifstream in(path, std::ios::binary);
        std::vector<char> buf(1 << 20);
        // A read that comes up short fails yet still delivers bytes. A 200 KiB file arrives
        // entirely in such a failed read, so without the gcount test it would be hashed as empty.
        while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount() > 0)
            digests.update(buf.data(), size_t(in.gcount()));
        patches[name] = {{"version", 1}, {"sha256", digests.hex()}};
        files.push_back(path.string());
    };
    // Three large archives share what the small files leave.
    long large = (mib - smallMiB) / 3;
    for (int i = 0; i < 3; ++i) {
        std::string name = brantock::strf("patch-%c.MPQ", 'A' + i);
        writeRandomFile(data / name, large);
        add(name, data / name);
    }
    // The fixed seed gives the small files the same bytes in every run of the benchmark.
    std::mt19937_64 random(7);
    std::string bytes(smallKiB * 1024, '\0');
    for (int i = 0; i < smallFiles; ++i) {
        for (auto& c : bytes)
            c = static_cast<char>(random());
        std::string name = brantock::strf("Interface/AddOns/Pack/file%04d.lua", i);
        fs::create_directories((work / name).parent_path());
        // The temporary stream closes at the end of the statement, so add() below reads the whole
        // file.
        std::ofstream(work / name, std::ios::binary) << bytes;
        add(name, work / name);
    }
    std::ofstream(work / "register.json") << nlohmann::json{{"patches", patches}}.dump();
    // Summed up again because the division by three drops a remainder: 2048 asked for gives
    // archives of 617 MiB and a total of 2046.
    long total = large * 3 + smallMiB;

    std::vector<std::string> sha256sum = {"sha256sum"};
    // All 1,003 paths go to one sha256sum process, so its time holds a single program start.
    sha256sum.insert(sha256sum.end(), files.begin(), files.end());
    const int rounds = 3;
    Run mine, theirs;
    for (int i = 0; i < rounds; ++i) {
        Run a = runChild({selfPath(), "--verify", work.string()});
        Run b = runChild(sha256sum);
        // The first round sets the time outright; later ones replace it when faster.
        if (i == 0 || a.seconds < mine.seconds)
            mine.seconds = a.seconds;
        if (i == 0 || b.seconds < theirs.seconds)
            theirs.seconds = b.seconds;
        // Memory keeps the highest peak of the rounds, unlike the time, so the limit is judged on
        // the worst one.
        mine.maxRssKiB = std::max(mine.maxRssKiB, a.maxRssKiB);
        theirs.maxRssKiB = std::max(theirs.maxRssKiB, b.maxRssKiB);
    }
    removeWorkDir(work);

    // Both sides read the same bytes, so the throughput ratio is the inverse of the times: 3.0 s
    // for sha256sum against 2.0 s here gives 1.50, which just passes.
    double ratio = theirs.seconds / mine.seconds;
    std::printf("folder: %ld MiB in %s (3 archives, %d files of %ld KiB), best of %d\n", total, folder.c_str(),
                smallFiles, smallKiB, rounds);
    std::printf("verify:    %.3f s, %.0f MiB/s, peak memory %.1f MiB\n", mine.seconds, total / mine.seconds,
                mine.maxRssKiB / 1024.0);
    std::printf("sha256sum: %.3f s, %.0f MiB/s, peak memory %.1f MiB\n", theirs.seconds, total / theirs.seconds,
                theirs.maxRssKiB / 1024.0);
    tableRow(brantock::strf("verify %ld MiB, %d files (SHA-256)", total, smallFiles + 3),
             brantock::strf("%.0f MiB/s", total / mine.seconds),
             brantock::strf("sha256sum %.0f MiB/s", total / theirs.seconds), brantock::strf("%.2f (>= 1.50)", ratio),
             verdict(ratio >= 1.5));
    // Compared in KiB and strictly, so a peak of exactly 65536 KiB misses the target.
    tableRow("verify peak memory", brantock::strf("%.1f MiB", mine.maxRssKiB / 1024.0),
             brantock::strf("sha256sum %.1f MiB", theirs.maxRssKiB / 1024.0), "< 64 MiB",
             verdict(mine.maxRssKiB < 64 * 1024));
    std::printf("verify/sha256sum throughput ratio: %.2f\n", ratio);
    return 0;
}
