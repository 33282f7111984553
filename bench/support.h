#pragma once

// What the benchmarks share: child processes with their time and memory, a work
// folder, large files of random bytes, nginx on 127.0.0.1, and the row each
// benchmark adds to the summary table of bench/run.

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Prints why, stops the servers and removes the work folders still in use, and exits.
[[noreturn]] void die(const std::string& why);

// /dev/shm where it exists (the disk stays out of the figures), else the temp folder.
fs::path defaultFolder();
// A fresh folder in `parent` that nginx's workers may read; removed by removeWorkDir or die.
fs::path makeWorkDir(const fs::path& parent, const std::string& prefix);
void removeWorkDir(const fs::path& work);

// `args` run in a PID namespace of their own, as root, so that a game started by anybody
// else on the machine is not seen (a running game makes the launcher stage a download
// instead of installing it). Unchanged for other users.
std::vector<std::string> isolated(std::vector<std::string> args);
// Whether isolated() adds a namespace; the program then runs as the child of `unshare`.
bool isolating();
// The program that `started` runs: itself, or its child when isolated.
pid_t isolatedPid(pid_t started);

// Starts `args` (searched in PATH) with `env` added; its standard output goes to
// /dev/null when `quiet`.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env = {}, bool quiet = true);

// Puts a copy of the launcher executable `exe` in `game` and starts it there, offscreen,
// against `baseURL`, with a runtime folder of its own; `startedAt`, when given, is taken
// just before it starts. Returns the process to wait for; `launcher` is the launcher's own
// (inside the namespace, if any).
pid_t startLauncher(const std::string& exe, const fs::path& game, const std::string& baseURL, pid_t& launcher,
                    Clock::time_point* startedAt = nullptr);

struct Run {
    double seconds = 0;    // wall time from start to exit
    double cpuSeconds = 0; // user + system time of the child
    long maxRssKiB = 0;
    long switches = 0; // context switches, voluntary and forced
};
// Runs a child to its end; dies when it fails.
Run runChild(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// `mib` MiB of seeded random bytes, which no file system compresses.
void writeRandomFile(const fs::path& path, long mib);
bool sameContent(const fs::path& a, const fs::path& b);

// The path of the running program.
std::string selfPath();

double median(std::vector<double> values);

// nginx serving the folder `www` on a free port of 127.0.0.1; stopped on destruction.
// Connections are kept open for as many requests as a client sends.
class Nginx {
public:
    // With `logConnections`, every request is logged with the number of its connection.
    // With `tls`, https with HTTP/2 and a certificate of its own (certificate()).
    Nginx(const fs::path& www, const fs::path& scratch, bool logConnections = false, bool tls = false);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // "http://127.0.0.1:<port>/", or https
    const std::string& baseURL() const { return base; }
    // The PEM file a client trusts to reach the https server.
    const fs::path& certificateFile() const { return certificate; }
    // Connections that served requests since the last call (needs logConnections).
    int connectionsSinceLastCall();
    // Requests answered since the last call (needs logConnections), with the bytes
    // each took on the wire: the request as received and the answer with its headers.
    struct Served {
        int status = 0;
        long long requestBytes = 0, sentBytes = 0;
        std::string path;
    };
    std::vector<Served> servedSinceLastCall();

private:
    pid_t pid = -1;
    std::string base;
    fs::path accessLog;
    fs::path certificate;
    size_t logOffset = 0;
};

// Adds one row (benchmark, our figure, reference, ratio or target, verdict) to the
// table that bench/run prints at the end, when it asked for one through the
// environment variable BRANTOCK_BENCH_TABLE; otherwise does nothing.
void tableRow(const std::string& benchmark, const std::string& ours, const std::string& reference,
              const std::string& ratio, const std::string& verdict);
inline std::string verdict(bool pass) {
    return pass ? "pass" : "miss";
}

} // namespace bench
