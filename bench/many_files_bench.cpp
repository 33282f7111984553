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

#include "core/support/text.h"
#include "many_files.h"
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
        makeManyFilesServer(www, n, 0);
        Nginx nginx(www, work / strf("nginx-%d", n), true);
        LauncherRun ours = runLauncherUntilRecorded(LAUNCHER_EXE, work / "game", nginx.baseURL(), size_t(n));
        int connections = nginx.connectionsSinceLastCall();
        removeWorkDir(work / "game");
        double curl = runCurlOnAll(www, work / "curl", nginx.baseURL());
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
        makeManyFilesServer(www, 1000, bigMiB);
        Nginx nginx(www, work / "nginx-mixed", true);
        LauncherRun ours = runLauncherUntilRecorded(LAUNCHER_EXE, work / "game", nginx.baseURL(), 1001);
        removeWorkDir(work / "game");
        double curl = runCurlOnAll(www, work / "curl", nginx.baseURL());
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
