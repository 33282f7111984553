// Serves one large file with nginx on 127.0.0.1 and downloads it with performDownload
// (progress read on another thread, as the window does, and the register giving the
// file's SHA-256, which is verified as the bytes stream) and with `curl -o`, which
// verifies nothing, in the same run; prints the throughput ratio (ours / curl) as the last line. Each download
// runs in a child process, so the peak memory reported is the download's own.
// The phases of the fastest run of ours are printed too, so a fixed cost per download
// (start-up, placement) can be told apart from the transfer. As root both downloads run
// in a PID namespace of their own (see isolated()), each paying the same few
// milliseconds for it.
// usage: download_bench [size-in-MiB] [folder] [rounds]

#include "core/support/channel.h"
#include "core/files/checksum.h"
#include "core/download/download_context.h"
#include "core/download/downloader.h"
#include "core/support/logger.h"
#include "core/register/patch_register.h"
#include "core/support/paths.h"
#include "core/support/text.h"
#include "support.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

using namespace bench;

namespace {

const char* fileName = "bench.mpq";

// Moments of one download, on the steady clock that every process shares.
enum Phase { Main, Request, FirstByte, LastByte, Installed, Result, PhaseCount };
using Phases = std::array<Clock::time_point, PhaseCount>;

// The child: one download into the game folder `appDir`, as the window starts it;
// its phases go to `phaseFile`.
int downloadChild(const std::string& appDir, const std::string& phaseFile, const std::string& sha256) {
    Phases at{};
    at[Main] = Clock::now();
    brantock::setLogObserverForTesting([&at](const std::string& line) {
        if (line.find("Downloading ") != std::string::npos)
            at[Request] = Clock::now();
        else if (line.find("Installed ") != std::string::npos)
            at[Installed] = Clock::now();
    });
    auto pr = std::make_unique<brantock::PatchRegisterClient>(brantock::GameFolder(appDir));
    auto parsed = brantock::parseRegister(
        brantock::strf(R"({"patches": {"%s": {"version": 1, "sha256": "%s"}}})", fileName, sha256.c_str()));
    if (!parsed)
        die("the bench's register cannot be read: " + parsed.error());
    pr->install(std::move(parsed->document));
    brantock::ProgressQueue progress(64);
    brantock::ResultQueue results(4);
    int64_t newest = 0;
    // Consumes progress as the window's listener does: woken by a message, it naps a
    // millisecond and then takes everything that has arrived.
    std::thread reader([&] {
        auto take = [&](const brantock::DownloadProgress& p) {
            at[LastByte] = Clock::now();
            if (newest == 0)
                at[FirstByte] = at[LastByte];
            newest = p.downloaded;
        };
        while (auto p = progress.receive()) {
            take(*p);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            while (auto more = progress.tryReceive())
                take(*more);
        }
    });
    brantock::DownloadContext context;
    brantock::CancelSignal cancel;
    std::thread task([&] { results.send(brantock::performDownload(fileName, *pr, context, progress, cancel)); });
    auto result = results.receive();
    at[Result] = Clock::now();
    task.join();
    progress.close();
    reader.join();
    if (!result || !result->success) {
        std::fprintf(stderr, "download failed: %s\n", result ? result->message.c_str() : "no result");
        return 1;
    }
    std::ofstream out(phaseFile);
    for (auto t : at)
        out << t.time_since_epoch().count() << '\n';
    return newest > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--download")
        return downloadChild(argv[2], argv[3], argv[4]);
    long mib = argc > 1 ? std::atol(argv[1]) : 2048;
    fs::path folder = argc > 2 ? fs::path(argv[2]) : defaultFolder();
    int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    if (mib <= 0 || rounds <= 0)
        die("usage: download_bench [size-in-MiB] [folder] [rounds]");

    fs::path work = makeWorkDir(folder, "brantock-download-bench");
    fs::create_directories(work / "www" / "MPQ");
    fs::create_directories(work / "app");
    fs::create_directories(work / "curl");
    fs::path served = work / "www" / "MPQ" / fileName;
    writeRandomFile(served, mib);
    const auto digests = brantock::fileDigests(served.string(), true);
    if (!digests)
        die("cannot hash the served file");

    Phases phases{};
    Clock::time_point spawned, ended;
    Run best[2];
    {
        Nginx nginx(work / "www", work);
        std::string self = selfPath();
        fs::path ours = work / "app" / "Data" / fileName;
        fs::path theirs = work / "curl" / fileName;
        fs::path phaseFile = work / "phases";
        for (int i = 0; i < rounds; ++i) {
            auto start = Clock::now();
            Run a =
                runChild(isolated({self, "--download", (work / "app").string(), phaseFile.string(), digests->sha256}),
                         {"BRANTOCK_BASE_URL=" + nginx.baseURL()});
            if (i == 0 && !sameContent(served, ours))
                die("the downloaded file differs from the served one");
            fs::remove(ours);
            Run b = runChild(
                isolated({"curl", "-s", "-S", "-f", "-o", theirs.string(), nginx.baseURL() + "MPQ/" + fileName}));
            if (i == 0 && fs::file_size(theirs) != fs::file_size(served))
                die("curl's copy has the wrong size");
            fs::remove(theirs);
            if (i == 0 || a.seconds < best[0].seconds) {
                std::ifstream in(phaseFile);
                for (auto& t : phases) {
                    Clock::rep ticks = 0;
                    in >> ticks;
                    t = Clock::time_point(Clock::duration(ticks));
                }
                spawned = start;
                ended = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.seconds));
            }
            for (int k = 0; k < 2; ++k) {
                const Run& r = k == 0 ? a : b;
                if (i == 0 || r.seconds < best[k].seconds) {
                    best[k].seconds = r.seconds;
                    best[k].cpuSeconds = r.cpuSeconds;
                    best[k].switches = r.switches;
                }
                best[k].maxRssKiB = std::max(best[k].maxRssKiB, r.maxRssKiB);
            }
        }
    }
    removeWorkDir(work);

    auto ms = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
    };
    double size = double(mib);
    double ratio = best[1].seconds / best[0].seconds;
    std::printf("file: %ld MiB served by nginx from %s, best of %d\n", mib, folder.c_str(), rounds);
    const char* names[2] = {"StartDownload:", "curl -o:      "};
    for (int k = 0; k < 2; ++k)
        std::printf("%s %.3f s, %.0f MiB/s, CPU %.3f s, %ld context switches, peak memory %.1f MiB\n", names[k],
                    best[k].seconds, size / best[k].seconds, best[k].cpuSeconds, best[k].switches,
                    best[k].maxRssKiB / 1024.0);
    std::printf("phases of ours (ms): start %.1f, set-up %.1f, request to first byte %.1f, transfer %.1f, "
                "last byte to installed %.1f, result and exit %.1f\n",
                ms(spawned, phases[Main]), ms(phases[Main], phases[Request]), ms(phases[Request], phases[FirstByte]),
                ms(phases[FirstByte], phases[LastByte]), ms(phases[LastByte], phases[Installed]),
                ms(phases[Installed], ended));
    tableRow(brantock::strf("download %ld MiB with SHA-256 (StartDownload)", mib),
             brantock::strf("%.0f MiB/s", size / best[0].seconds),
             brantock::strf("curl -o %.0f MiB/s", size / best[1].seconds), brantock::strf("%.2f (>= 0.90)", ratio),
             verdict(ratio >= 0.90));
    tableRow("download peak memory (StartDownload)", brantock::strf("%.1f MiB", best[0].maxRssKiB / 1024.0),
             brantock::strf("curl -o %.1f MiB", best[1].maxRssKiB / 1024.0), "< 32 MiB",
             verdict(best[0].maxRssKiB < 32 * 1024));
    std::printf("StartDownload/curl throughput ratio: %.2f\n", ratio);
    return 0;
}
