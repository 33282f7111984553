/*
 * Lays out a folder for a web server with a register and its archives, then times two clients on
 * it. The launcher is watched from outside: one loop polls its memory in /proc, its log and its
 * record file until enough entries stand there, then ends it with SIGTERM. The curl run takes its
 * file list from the same folder, so the folder has to be filled and served before either client
 * starts.
 */
#include "many_files.h"

#include "core/support/text.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bench {

using brantock::strf;

namespace {

std::string smallName(int i) {
    return strf("f%05d.mpq", i);
}

// Gives 0 once the process is gone or has no such line, which is why callers keep the maximum of
// all readings.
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
    // With exceptions off, a record caught half written parses to a discarded value, which is no
    // object and counts as 0 until the next poll.
    auto doc = nlohmann::json::parse(in, nullptr, false);
    return doc.is_object() && doc.contains("files") ? doc["files"].size() : 0;
}

} // namespace

void makeManyFilesServer(const fs::path& www, int count, long bigMiB) {
    fs::remove_all(www);
    fs::create_directories(www / "MPQ");
    // The fixed seed gives the same bytes on every run.
    std::mt19937_64 gen(7);
    std::string body(smallFileSize, '\0');
    nlohmann::json patches = nlohmann::json::object();
    for (int i = 0; i < count; ++i) {
        for (auto& c : body)
            c = char(gen());
        std::ofstream(www / "MPQ" / smallName(i), std::ios::binary).write(body.data(), std::streamsize(body.size()));
        patches[smallName(i)] = {{"version", 1}, {"size_mb", double(smallFileSize) / 1048576}};
    }
    if (bigMiB > 0) {
        writeRandomFile(www / "MPQ" / "big.mpq", bigMiB);
        patches["big.mpq"] = {{"version", 1}, {"size_mb", double(bigMiB)}};
    }
    nlohmann::json reg = {{"format_version", "2.0"}, {"server_metadata", {{"build_number", 1}}}, {"patches", patches}};
    std::ofstream(www / "patch_register.json") << reg.dump();
}

// `launcher` is the process measured and signalled, `started` the child to wait for; the two can
// differ when the launcher has a PID namespace of its own.
LauncherRun runLauncherUntilRecorded(const std::string& exe, const fs::path& game, const std::string& baseURL,
                                     size_t entries, std::chrono::seconds extra) {
    Clock::time_point start;
    pid_t launcher = 0;
    pid_t started = startLauncher(exe, game, baseURL, launcher, &start);
    fs::path record = game / "Data" / "client_versions.json";
    fs::path log = game / "debug.log";
    Clock::time_point firstRequest{};
    auto until = start + std::chrono::seconds(60 + long(entries) / 20) + extra;
    long peak = 0;
    for (;;) {
        peak = std::max(peak, peakKiB(launcher));
        if (firstRequest == Clock::time_point{}) {
            std::ifstream in(log);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.find(" - INFO - Downloading ") != std::string::npos)
                firstRequest = Clock::now();
        }
        // Checked before the deadline and the exit, so a launcher that has recorded everything is
        // not failed for being late.
        if (recordedEntries(record) >= entries)
            break;
        if (Clock::now() > until || ::waitpid(started, nullptr, WNOHANG) == started) {
            ::kill(launcher, SIGKILL);
            die(strf("the launcher did not record %zu entries in time (%zu recorded)", entries,
                     recordedEntries(record)));
        }
        // Each poll parses the whole record, so large registers are polled less often; the
        // interval also bounds how late an event is noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(entries > 2000 ? 20 : 5));
    }
    auto done = Clock::now();
    // Read before SIGTERM, as the figure disappears with the process.
    peak = std::max(peak, peakKiB(launcher));
    ::kill(launcher, SIGTERM);
    int status = 0;
    ::waitpid(started, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("the launcher did not quit cleanly on SIGTERM");
    LauncherRun r;
    r.total = std::chrono::duration<double>(done - start).count();
    r.perFile = std::chrono::duration<double>(done - firstRequest).count() / double(entries);
    // Rounds down: 81919 KiB gives 79.
    r.peakMiB = peak / 1024;
    return r;
}

double runCurlOnAll(const fs::path& www, const fs::path& out, const std::string& baseURL, int parallel) {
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
    std::vector<std::string> args{"curl", "-s", "-S", "-f", "-K", list.string()};
    if (parallel > 1)
        args.insert(args.end(), {"--parallel", "--parallel-max", std::to_string(parallel), "--no-progress-meter"});
    Run r = runChild(args);
    return r.seconds;
}

} // namespace bench
