// Serves one large file with nginx on 127.0.0.1 and downloads it with StartDownload
// (progress read on another thread, as the window does) and with `curl -o` in the
// same run; prints the throughput ratio (ours / curl) as the last line. Each download
// runs in a child process, so the peak memory reported is the download's own.
// usage: download_bench [size-in-MiB] [folder]

#include "channel.h"
#include "downloader.h"
#include "patch_register.h"
#include "paths.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* fileName = "bench.mpq";

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "download_bench: %s\n", why.c_str());
    std::exit(1);
}

// The child: one download into the game folder `appDir`, as the window starts it.
int downloadChild(const std::string& appDir) {
    brantock::setAppDirectoryForTesting(appDir);
    auto pr = brantock::NewPatchRegisterClient();
    brantock::ProgressQueue progress(64);
    brantock::ResultQueue results(4);
    int64_t newest = 0;
    std::thread reader([&] {
        while (auto p = progress.receive())
            newest = p->Downloaded;
    });
    std::thread task =
        brantock::StartDownload(fileName, *pr, progress, results, std::make_shared<brantock::CancelSignal>());
    auto result = results.receive();
    task.join();
    progress.close();
    reader.join();
    if (!result || !result->Success) {
        std::fprintf(stderr, "download failed: %s\n", result ? result->Message.c_str() : "no result");
        return 1;
    }
    return newest > 0 ? 0 : 1;
}

struct Run {
    double seconds = 0;
    long maxRssKiB = 0;
};

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env = {}, bool quiet = true) {
    pid_t pid = ::fork();
    if (pid < 0)
        die("fork failed");
    if (pid == 0) {
        if (quiet) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
        }
        for (const auto& e : env)
            ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

Run runChild(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    auto start = Clock::now();
    pid_t pid = spawn(args, env);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Run r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.maxRssKiB = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(args[0] + " failed");
    return r;
}

uint16_t freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        die("no free port");
    ::close(s);
    return ntohs(addr.sin_port);
}

bool accepting(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
}

void writeFile(const fs::path& path, long mib) {
    std::ofstream f(path, std::ios::binary);
    std::mt19937_64 gen(42);
    std::vector<uint64_t> block(1 << 17); // 1 MiB
    for (long i = 0; i < mib; ++i) {
        for (auto& w : block)
            w = gen();
        f.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * sizeof(uint64_t)));
    }
    if (!f)
        die("cannot write " + path.string());
}

bool sameContent(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), std::streamsize(ba.size()));
        fb.read(bb.data(), std::streamsize(bb.size()));
        if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), size_t(fa.gcount())) != 0)
            return false;
    }
    return fa.eof() && fb.eof();
}

std::string nginxConfig(const fs::path& work, uint16_t port) {
    fs::path n = work / "nginx";
    std::string c;
    // A master started by root would hand the workers to "nobody", who cannot read the folder.
    if (::geteuid() == 0)
        c += "user root;\n";
    c += "worker_processes 1;\ndaemon off;\n";
    c += "pid " + (n / "nginx.pid").string() + ";\n";
    c += "error_log " + (n / "error.log").string() + " warn;\n";
    c += "events { worker_connections 64; }\n";
    c += "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  default_type application/octet-stream;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        c += std::string("  ") + t + "_temp_path " + (n / (std::string(t) + "_temp")).string() + ";\n";
    c += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n";
    c += "    root " + (work / "www").string() + ";\n  }\n}\n";
    return c;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--download")
        return downloadChild(argv[2]);
    long mib = argc > 1 ? std::atol(argv[1]) : 2048;
    fs::path folder =
        argc > 2 ? fs::path(argv[2]) : (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
    if (mib <= 0)
        die("usage: download_bench [size-in-MiB] [folder]");

    std::string tmpl = (folder / "brantock-download-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        die("cannot create a folder in " + folder.string());
    fs::path work = tmpl;
    fs::create_directories(work / "www" / "MPQ");
    fs::create_directories(work / "nginx");
    fs::create_directories(work / "app");
    fs::create_directories(work / "curl");
    fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::path served = work / "www" / "MPQ" / fileName;
    writeFile(served, mib);

    uint16_t port = freePort();
    std::ofstream(work / "nginx" / "nginx.conf") << nginxConfig(work, port);
    pid_t nginx = spawn({"nginx", "-e", (work / "nginx" / "error.log").string(), "-p", (work / "nginx").string(), "-c",
                         (work / "nginx" / "nginx.conf").string()});
    auto until = Clock::now() + std::chrono::seconds(10);
    while (!accepting(port)) {
        if (Clock::now() > until || ::waitpid(nginx, nullptr, WNOHANG) == nginx)
            die("nginx did not start; see " + (work / "nginx" / "error.log").string());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::string self = fs::canonical("/proc/self/exe").string();
    fs::path ours = work / "app" / "Data" / fileName;
    fs::path theirs = work / "curl" / fileName;
    const int rounds = 3;
    Run best[2];
    for (int i = 0; i < rounds; ++i) {
        Run a = runChild({self, "--download", (work / "app").string()}, {"BRANTOCK_BASE_URL=" + base});
        if (i == 0 && !sameContent(served, ours))
            die("the downloaded file differs from the served one");
        fs::remove(ours);
        Run b = runChild({"curl", "-s", "-S", "-f", "-o", theirs.string(), base + "MPQ/" + fileName});
        if (i == 0 && fs::file_size(theirs) != fs::file_size(served))
            die("curl's copy has the wrong size");
        fs::remove(theirs);
        for (int k = 0; k < 2; ++k) {
            const Run& r = k == 0 ? a : b;
            if (i == 0 || r.seconds < best[k].seconds)
                best[k].seconds = r.seconds;
            best[k].maxRssKiB = std::max(best[k].maxRssKiB, r.maxRssKiB);
        }
    }

    ::kill(nginx, SIGQUIT);
    ::waitpid(nginx, nullptr, 0);
    std::error_code ec;
    fs::remove_all(work, ec);

    double size = double(mib);
    std::printf("file: %ld MiB served by nginx from %s, best of %d\n", mib, folder.c_str(), rounds);
    std::printf("StartDownload: %.3f s, %.0f MiB/s, peak memory %.1f MiB\n", best[0].seconds, size / best[0].seconds,
                best[0].maxRssKiB / 1024.0);
    std::printf("curl -o:       %.3f s, %.0f MiB/s, peak memory %.1f MiB\n", best[1].seconds, size / best[1].seconds,
                best[1].maxRssKiB / 1024.0);
    std::printf("StartDownload/curl throughput ratio: %.2f\n", best[1].seconds / best[0].seconds);
    return 0;
}
