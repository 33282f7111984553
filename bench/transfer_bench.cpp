// What an interruption and a register watch cost on the wire, measured in nginx's
// access log (bytes of each request as received and of each answer with its headers).
//
// Resume: the real brantock-launcher, offscreen, downloads one large archive from nginx
// and is killed (SIGKILL) once half of it is on disk; the next start downloads the
// rest. The figure is the share of the file fetched by the second start; without the
// kept bytes it would be the whole file (the reference).
//
// Register watch: PatchRegisterClient polls an unchanged register of 5 MB served with
// nginx's ETag and gzip, as operators are told to serve it. The figure is the bytes per
// poll after the first fetch; the reference is the first fetch.
// usage: transfer_bench [size-in-MiB] [folder] [polls]

#include "core/support/digest.h"
#include "core/register/patch_register.h"
#include "core/support/text.h"
#include "support.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace bench;
using brantock::strf;

namespace {

const char* fileName = "bench.mpq";

std::string sha256OfFile(const fs::path& path) {
    brantock::Digest d(brantock::Digest::Kind::Sha256);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0)
        d.update(buffer.data(), size_t(in.gcount()));
    return d.hex();
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

long long keptBytes(const fs::path& game) {
    std::error_code ec;
    for (fs::directory_iterator it(game / "temp_patches" / ".partial", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".part")
            return (long long)fs::file_size(it->path(), ec);
    return 0;
}

// Polls `done` every 2 ms; dies with the launcher's log when the time is up.
void waitUntil(const std::function<bool()>& done, double seconds, const fs::path& game, const char* what) {
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > until) {
            std::string log = readText(game / "debug.log");
            die(std::string(what) + "; the launcher's log:\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void resumeRow(const fs::path& work, long mib) {
    fs::create_directories(work / "www" / "MPQ");
    fs::path served = work / "www" / "MPQ" / fileName;
    writeRandomFile(served, mib);
    const long long size = (long long)fs::file_size(served);
    nlohmann::json reg = {
        {"patches", {{fileName, {{"version", 1}, {"size_mb", double(mib)}, {"sha256", sha256OfFile(served)}}}}}};
    std::ofstream(work / "www" / "patch_register.json") << reg.dump();
    fs::path game = work / "game";
    fs::create_directories(game);

    Nginx nginx(work / "www", work, true);
    pid_t launcher = 0;
    pid_t started = startLauncher(LAUNCHER_EXE, game, nginx.baseURL(), launcher);
    waitUntil([&] { return keptBytes(game) >= size / 2; }, 60 + mib / 10, game, "half of the file never arrived");
    ::kill(launcher, SIGKILL);
    ::waitpid(started, nullptr, 0);
    const long long atKill = keptBytes(game);
    nginx.servedSinceLastCall();

    started = startLauncher(LAUNCHER_EXE, game, nginx.baseURL(), launcher);
    std::string installed = strf("Installed %s to Data/", fileName);
    waitUntil([&] { return readText(game / "debug.log").find(installed) != std::string::npos; }, 60 + mib / 10, game,
              "the second start did not install the file");
    ::kill(launcher, SIGTERM);
    ::waitpid(started, nullptr, 0);
    if (!sameContent(served, game / "Data" / fileName))
        die("the installed file differs from the served one");
    long long again = 0;
    for (const auto& s : nginx.servedSinceLastCall())
        if (s.path.find(fileName) != std::string::npos)
            again += s.sentBytes;
    removeWorkDir(game);

    double share = double(again) / double(size);
    double total = double(atKill + again) / double(size);
    std::printf("resume: killed with %.1f%% of %ld MiB kept; the next start fetched %.1f%% (%lld bytes)\n",
                100.0 * double(atKill) / double(size), mib, 100.0 * share, again);
    tableRow(strf("bytes fetched again after a kill at 50%% of %ld MiB", mib), strf("%.1f%% of the file", 100 * share),
             "without resume 100%", strf("%.2f of the file (<= 0.51)", share), verdict(share <= 0.51));
    std::printf("fetched by the second start / file: %.3f (both starts together %.3f)\n", share, total);
}

void registerRow(const fs::path& work, int polls) {
    fs::create_directories(work / "www");
    // About 5 MB of register: many extension files with descriptions.
    nlohmann::json patches = nlohmann::json::object();
    for (int i = 0; patches.dump().size() < 5'000'000;)
        for (int j = 0; j < 1000; ++j, ++i)
            patches[strf("Extensions/kzr-data/file%06d.lua", i)] = {
                {"version", i % 7},
                {"size_mb", 0.01},
                {"sha256", brantock::sha256Hex(std::to_string(i))},
                {"description", "generated for the register watch benchmark"}};
    std::string text = nlohmann::json{{"patches", patches}}.dump();
    std::ofstream(work / "www" / "patch_register.json") << text;

    Nginx nginx(work / "www", work, true);
    ::setenv("BRANTOCK_BASE_URL", nginx.baseURL().c_str(), 1);
    brantock::PatchRegisterClient pr{brantock::GameFolder(work.string())};
    if (!pr.fetch())
        die("the register could not be fetched");
    long long first = 0;
    for (const auto& s : nginx.servedSinceLastCall())
        first += s.requestBytes + s.sentBytes;
    for (int i = 0; i < polls; ++i)
        if (!pr.fetch())
            die("a poll failed");
    long long polled = 0;
    int answers304 = 0;
    for (const auto& s : nginx.servedSinceLastCall()) {
        polled += s.requestBytes + s.sentBytes;
        answers304 += s.status == 304;
    }
    double perPoll = double(polled) / polls;
    std::printf("register watch: %.1f MB register, first fetch %lld bytes on the wire (gzip), then %.0f bytes per "
                "poll (%d of %d polls answered 304)\n",
                double(text.size()) / 1e6, first, perPoll, answers304, polls);
    tableRow(strf("register poll, unchanged %.0f MB register", double(text.size()) / 1e6),
             strf("%.0f bytes per poll", perPoll), strf("first fetch %lld bytes", first),
             strf("%.0f B (< 1024)", perPoll), verdict(perPoll < 1024));
}

} // namespace

int main(int argc, char** argv) {
    long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    fs::path folder = argc > 2 ? fs::path(argv[2]) : defaultFolder();
    int polls = argc > 3 ? std::atoi(argv[3]) : 20;
    if (mib <= 0 || polls <= 0)
        die("usage: transfer_bench [size-in-MiB] [folder] [polls]");
    fs::path work = makeWorkDir(folder, "brantock-transfer-bench");
    resumeRow(work / "resume", mib);
    registerRow(work / "watch", polls);
    removeWorkDir(work);
    return 0;
}
