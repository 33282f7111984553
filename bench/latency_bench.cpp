// Many small files over a line with a round trip: nginx on 127.0.0.1 behind a proxy
// that delays every byte (latency_proxy.h), the real launcher in an empty game folder
// from its start until every entry is recorded, against curl through the same proxy in
// the same run: one request after another over one connection (`curl -K`), and 16
// transfers at once (`curl --parallel --parallel-max 16`). Over plain http the launcher
// runs twice: with its default of 8 downloads at once (against curl with 8 as well as
// 16), and with the player's setting at 16, curl's count. Then one large file at the
// first round trip, against curl, and the large file with the small ones. Each again
// from an https server with HTTP/2, against curl through the same proxy. Prints the
// launcher's peak memory too.
//
// usage: latency_bench [folder] [--files N] [--big MiB] [rtt-ms...]   (default 1000 files, 1024 MiB, 20 100)

#include "core/support/settings.h"
#include "core/support/text.h"
#include "latency_proxy.h"
#include "many_files.h"
#include "support.h"

#include <cstdio>
#include <cstdlib>

using namespace bench;
using brantock::strf;

namespace {

// While it lives, the launcher and curl trust the certificate of `server` when it
// speaks https, through the environment they inherit.
class Trusting {
public:
    explicit Trusting(const Nginx& server) : on(!server.certificateFile().empty()) {
        if (!on)
            return;
        ::setenv("SSL_CERT_FILE", server.certificateFile().c_str(), 1);
        ::setenv("CURL_CA_BUNDLE", server.certificateFile().c_str(), 1);
    }
    ~Trusting() {
        if (!on)
            return;
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("CURL_CA_BUNDLE");
    }
    Trusting(const Trusting&) = delete;
    Trusting& operator=(const Trusting&) = delete;

private:
    bool on;
};

// While it lives, launchers started by the benchmark get `"parallel_downloads": count`;
// 0 leaves them their default.
class AtOnce {
public:
    explicit AtOnce(int count) {
        if (count > 0)
            ::setenv("BRANTOCK_BENCH_PARALLEL", std::to_string(count).c_str(), 1);
        else
            ::unsetenv("BRANTOCK_BENCH_PARALLEL");
    }
    ~AtOnce() { ::unsetenv("BRANTOCK_BENCH_PARALLEL"); }
    AtOnce(const AtOnce&) = delete;
    AtOnce& operator=(const AtOnce&) = delete;
};

// How a row names the downloads at once of a plain http run.
std::string atOnceLabel(int count) {
    return count > 0 ? strf(", http, %d at once (as curl)", count)
                     : strf(", http, %d at once (default)", brantock::LauncherSettings{}.parallelDownloads);
}

// The proxy's address, with the scheme of the server behind it.
std::string through(const LatencyProxy& proxy, bool tls) {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(portOf(proxy.baseURL())) + "/";
}

} // namespace

int main(int argc, char** argv) {
    fs::path folder = defaultFolder();
    int files = 1000;
    long bigMiB = 1024;
    std::vector<int> rtts;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--files" && i + 1 < argc)
            files = std::atoi(argv[++i]);
        else if (a == "--big" && i + 1 < argc)
            bigMiB = std::atol(argv[++i]);
        else if (!a.empty() && std::isdigit(static_cast<unsigned char>(a[0])))
            rtts.push_back(std::atoi(a.c_str()));
        else
            folder = a;
    }
    if (rtts.empty())
        rtts = {20, 100};

    fs::path work = makeWorkDir(folder, "brantock-latency-bench");
    fs::path www = work / "www";
    makeManyFilesServer(www, files, 0);
    Nginx nginx(www, work / "nginx-small");
    for (int rtt : rtts) {
        LatencyProxy proxy(portOf(nginx.baseURL()), std::chrono::milliseconds(rtt / 2));
        double oneByOne = runCurlOnAll(www, work / "curl", proxy.baseURL());
        double parallel = runCurlOnAll(www, work / "curl", proxy.baseURL(), 16);
        double parallel8 = runCurlOnAll(www, work / "curl", proxy.baseURL(), 8);
        for (int count : {0, 16}) {
            AtOnce setting(count);
            // One request after another costs a round trip each.
            LauncherRun ours = runLauncherUntilRecorded(LAUNCHER_EXE, work / "game", proxy.baseURL(), size_t(files),
                                                        std::chrono::seconds(files * rtt * 2 / 1000));
            removeWorkDir(work / "game");
            double ratio = ours.total / parallel;
            // The launcher's own start (the register, the folder, the list) is in its
            // total; the transfers alone run from its first request.
            double transfers = ours.perFile * files;
            std::string same =
                count > 0 ? std::string() : strf(", %.2fx curl --parallel-max 8", ours.total / parallel8);
            std::printf("%d files of 8 KiB at %d ms round trip%s: launcher %.2f s until recorded (%.2f s from the "
                        "first request, %.2fx curl --parallel; %.1f ms per file), peak %ld MiB; curl -K %.2f s; curl "
                        "--parallel-max 16 %.2f s, 8 %.2f s; launcher/parallel %.2f%s\n",
                        files, rtt, atOnceLabel(count).c_str(), ours.total, transfers, transfers / parallel,
                        ours.perFile * 1e3, ours.peakMiB, oneByOne, parallel, parallel8, ratio, same.c_str());
            tableRow(strf("%d x 8 KiB at %d ms round trip%s", files, rtt, atOnceLabel(count).c_str()),
                     strf("%.2f s", ours.total),
                     count > 0 ? strf("curl --parallel %.2f s (curl -K %.2f s)", parallel, oneByOne)
                               : strf("curl --parallel %.2f s (8 at once %.2f s)", parallel, parallel8),
                     strf("%.2fx curl --parallel time (<= 1.5)%s", ratio, same.c_str()), verdict(ratio <= 1.5));
        }
    }

    // The same files from an https server that speaks HTTP/2, as operators serve them:
    // the downloads run as streams of one connection, for curl as for the launcher.
    if (files > 0) {
        Nginx tls(www, work / "nginx-tls", false, true);
        Trusting trust(tls);
        for (int rtt : rtts) {
            LatencyProxy proxy(portOf(tls.baseURL()), std::chrono::milliseconds(rtt / 2));
            std::string base = through(proxy, true);
            LauncherRun ours = runLauncherUntilRecorded(LAUNCHER_EXE, work / "game", base, size_t(files),
                                                        std::chrono::seconds(files * rtt * 2 / 1000));
            removeWorkDir(work / "game");
            double parallel = runCurlOnAll(www, work / "curl", base, 16);
            double ratio = ours.total / parallel;
            double transfers = ours.perFile * files;
            std::printf("%d files of 8 KiB at %d ms round trip over https (HTTP/2): launcher %.2f s until recorded "
                        "(%.2f s from the first request, %.2fx), peak %ld MiB; curl --parallel-max 16 %.2f s; "
                        "launcher/parallel %.2f\n",
                        files, rtt, ours.total, transfers, transfers / parallel, ours.peakMiB, parallel, ratio);
            tableRow(strf("%d x 8 KiB at %d ms round trip, https (HTTP/2)", files, rtt), strf("%.2f s", ours.total),
                     strf("curl --parallel %.2f s", parallel), strf("%.2fx curl --parallel time (<= 1.5)", ratio),
                     verdict(ratio <= 1.5));
        }
    }

    // One large file at the first round trip, over http and then over https.
    if (bigMiB > 0) {
        int rtt = rtts.front();
        fs::path bigWww = work / "www-big";
        makeManyFilesServer(bigWww, 0, bigMiB);
        for (bool tls : {false, true}) {
            Nginx big(bigWww, work / (tls ? "nginx-big-tls" : "nginx-big"), false, tls);
            Trusting trust(big);
            LatencyProxy proxy(portOf(big.baseURL()), std::chrono::milliseconds(rtt / 2));
            std::string base = through(proxy, tls);
            LauncherRun ours = runLauncherUntilRecorded(LAUNCHER_EXE, work / "game", base, 1);
            removeWorkDir(work / "game");
            double curl = runCurlOnAll(bigWww, work / "curl", base);
            double downloading = ours.perFile;
            double ratio = downloading / curl;
            const char* over = tls ? " over https (HTTP/2)" : "";
            std::printf("%ld MiB at %d ms round trip%s: launcher %.2f s from first request to record (%.2f s from "
                        "start), peak %ld MiB; curl %.2f s; ratio %.2f\n",
                        bigMiB, rtt, over, downloading, ours.total, ours.peakMiB, curl, ratio);
            tableRow(strf("%ld MiB at %d ms round trip%s", bigMiB, rtt, tls ? ", https (HTTP/2)" : ""),
                     strf("%.2f s", downloading), strf("curl %.2f s", curl), strf("%.2fx curl time (<= 1.1)", ratio),
                     verdict(ratio <= 1.1));
        }
    }
    // The mixed set: the large file and the small ones together, as a fresh install of a
    // patch with an interface pack, against curl fetching all of them 16 at a time; over
    // http with the default and with 16 at once, then from the https server with HTTP/2.
    if (bigMiB > 0 && files > 0) {
        int rtt = rtts.front();
        fs::path mixedWww = work / "www-mixed";
        makeManyFilesServer(mixedWww, files, bigMiB);
        for (auto [tls, count] : {std::pair{false, 0}, std::pair{false, 16}, std::pair{true, 0}}) {
            Nginx mixed(mixedWww, work / (tls ? "nginx-mixed-tls" : "nginx-mixed"), false, tls);
            Trusting trust(mixed);
            AtOnce setting(count);
            LatencyProxy proxy(portOf(mixed.baseURL()), std::chrono::milliseconds(rtt / 2));
            std::string base = through(proxy, tls);
            LauncherRun ours = runLauncherUntilRecorded(LAUNCHER_EXE, work / "game", base, size_t(files) + 1);
            removeWorkDir(work / "game");
            double parallel = runCurlOnAll(mixedWww, work / "curl", base, 16);
            double ratio = ours.total / parallel;
            double transfers = ours.perFile * double(files + 1);
            std::string over = tls ? std::string(", https (HTTP/2)") : atOnceLabel(count);
            std::printf("%ld MiB and %d files of 8 KiB at %d ms round trip%s: launcher %.2f s until recorded (%.2f s "
                        "from the first request, %.2fx), peak %ld MiB; curl --parallel-max 16 %.2f s; ratio %.2f\n",
                        bigMiB, files, rtt, over.c_str(), ours.total, transfers, transfers / parallel, ours.peakMiB,
                        parallel, ratio);
            tableRow(strf("%ld MiB + %d x 8 KiB at %d ms round trip%s", bigMiB, files, rtt, over.c_str()),
                     strf("%.2f s", ours.total), strf("curl --parallel %.2f s", parallel),
                     strf("%.2fx curl --parallel time (<= 1.1)", ratio), verdict(ratio <= 1.1));
        }
    }
    removeWorkDir(work);
    return 0;
}
