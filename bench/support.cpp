/*
 * Starts programs as child processes and measures them, serves a folder through a private nginx,
 * and makes the scratch folders and files that go with it. Children start in spawn, which returns
 * at once: runChild waits for the end and reads the usage, while startLauncher and Nginx leave
 * theirs running. Two lists at file level hold the servers and work folders still in use.
 * makeWorkDir and the Nginx constructor add to them, removeWorkDir and the destructor take away,
 * and die cleans up what is left. nginx keeps its files in the scratch folder, so destroy the
 * Nginx object before removing that folder.
 */
#include "support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bench {

namespace {

// What die() has to clean up.
std::vector<pid_t> servers;
// die() ends in std::exit, which runs no destructors of local objects, so folders and servers have
// to be reachable from here.
std::vector<fs::path> workDirs;

// Binds to port 0, which the zeroed address already holds, so that the kernel picks a free port;
// getsockname then reads back which one.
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

// Only a TCP connect is tried, so this turns true once nginx listens, for https as for http.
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

// An empty `accessLog` turns logging off and an empty `certificate` selects plain http. `n` is
// nginx's own folder, where the pid file, error log, temp folders and key go.
std::string nginxConfig(const fs::path& www, const fs::path& n, uint16_t port, const fs::path& accessLog,
                        const fs::path& certificate) {
    std::string c;
    // A master started by root would hand the workers to "nobody", who cannot read the folder.
    if (::geteuid() == 0)
        c += "user root;\n";
    // With the daemon off, nginx stays the very process that spawn started, so its pid can be
    // signalled and waited for.
    c += "worker_processes 1;\ndaemon off;\n";
    c += "pid " + (n / "nginx.pid").string() + ";\n";
    c += "error_log " + (n / "error.log").string() + " warn;\n";
    c += "events { worker_connections 64; }\n";
    c += "http {\n  sendfile on;\n  tcp_nopush on;\n  default_type application/octet-stream;\n";
    // One connection may carry every request of a benchmark, for curl as for the launcher.
    c += "  keepalive_requests 10000000;\n  keepalive_timeout 300s;\n";
    // The connection number comes first because connectionsSinceLastCall cuts each line at its
    // first space; servedSinceLastCall reads all five fields in this order. Change the format and
    // both readers together.
    if (accessLog.empty())
        c += "  access_log off;\n";
    else
        c += "  log_format conn '$connection $status $request_length $bytes_sent $request_uri';\n  access_log " +
             accessLog.string() + " conn;\n";
    // The register as operators are told to serve it: validators (nginx's default) and gzip.
    c += "  types { application/json json; }\n  gzip on;\n  gzip_types application/json;\n";
    // nginx's built-in temp folders may not be writable for an ordinary user, so each is moved
    // into `n`.
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        c += std::string("  ") + t + "_temp_path " + (n / (std::string(t) + "_temp")).string() + ";\n";
    if (certificate.empty()) {
        c += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n";
    } else {
        // HTTP/2 beside HTTP/1.1, as an operator's server over https offers it.
        c += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n";
        c += "    ssl_certificate " + certificate.string() + ";\n";
        // The name must match the -keyout file that the Nginx constructor has openssl write.
        c += "    ssl_certificate_key " + (n / "key.pem").string() + ";\n";
    }
    c += "    root " + www.string() + ";\n  }\n}\n";
    return c;
}

} // namespace

void die(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
    // Servers go first and are waited for, since their logs and temp files lie in the folders
    // removed next. SIGQUIT is nginx's graceful stop.
    for (pid_t pid : servers) {
        ::kill(pid, SIGQUIT);
        ::waitpid(pid, nullptr, 0);
    }
    for (const auto& dir : workDirs) {
        // The error code keeps remove_all from throwing, so one stubborn folder does not stop the
        // rest of the clean-up.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::exit(1);
}

fs::path defaultFolder() {
    return fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
}

fs::path makeWorkDir(const fs::path& parent, const std::string& prefix) {
    // mkdtemp replaces the six X's in place, so the string then holds the real name.
    std::string tmpl = (parent / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        die("cannot create a folder in " + parent.string());
    fs::path work = tmpl;
    // mkdtemp creates the folder with mode 0700; nginx's workers may run as another user and need
    // read and search rights, hence 0755.
    fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    workDirs.push_back(work);
    return work;
}

void removeWorkDir(const fs::path& work) {
    std::error_code ec;
    fs::remove_all(work, ec);
    // Taken off the list so that a later die() does not try it again; `work` must be the path
    // makeWorkDir returned.
    workDirs.erase(std::remove(workDirs.begin(), workDirs.end(), work), workDirs.end());
}

bool isolating() {
    return ::geteuid() == 0 && ::access("/usr/bin/unshare", X_OK) == 0;
}

std::vector<std::string> isolated(std::vector<std::string> args) {
    // --fork makes the program the first process of the new namespace, and --mount-proc gives it a
    // /proc that shows only that namespace.
    if (isolating())
        args.insert(args.begin(), {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"});
    return args;
}

pid_t isolatedPid(pid_t started) {
    if (!isolating())
        return started;
    // unshare needs a moment to fork, so its list of children is polled every 2 ms, 2500 times,
    // which is at least 5 seconds before giving up.
    for (int i = 0; i < 2500; ++i) {
        std::ifstream children("/proc/" + std::to_string(started) + "/task/" + std::to_string(started) + "/children");
        pid_t child = 0;
        if (children >> child && child > 0)
            return child;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    die("the isolated program did not start");
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, bool quiet) {
    pid_t pid = ::fork();
    if (pid < 0)
        die("fork failed");
    if (pid == 0) {
        if (quiet) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
        }
        // putenv keeps the pointer instead of copying; the strings in `env` live on in the child
        // until exec replaces it.
        for (const auto& e : env)
            ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        // execvp needs a null pointer at the end. If it returns, the program could not be started,
        // and _exit(127) leaves without flushing the parent's copied stdio buffers; the waiter
        // sees a failed exit.
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

pid_t startLauncher(const std::string& exe, const fs::path& game, const std::string& baseURL, pid_t& launcher,
                    Clock::time_point* startedAt) {
    fs::create_directories(game);
    // A count of downloads at once other than the launcher's own default, to compare.
    if (const char* parallel = std::getenv("BRANTOCK_BENCH_PARALLEL"))
        std::ofstream(game / "launcher_settings.json") << "{\"parallel_downloads\": " << std::atoi(parallel) << "}\n";
    fs::path copy = game / "brantock-launcher";
    fs::copy_file(exe, copy, fs::copy_options::overwrite_existing);
    fs::path runtime = game / "runtime";
    fs::create_directories(runtime);
    // XDG_RUNTIME_DIR is meant to be accessible to its owner alone, and Qt checks its permissions.
    fs::permissions(runtime, fs::perms::owner_all);
    // Taken after the copying and folder set-up, so their cost stays out of the measured time.
    if (startedAt)
        *startedAt = Clock::now();
    pid_t started = spawn(isolated({copy.string()}), {"QT_QPA_PLATFORM=offscreen", "BRANTOCK_BASE_URL=" + baseURL,
                                                      "XDG_RUNTIME_DIR=" + runtime.string()});
    launcher = isolatedPid(started);
    return started;
}

// wait4 reports the usage of this one child, where getrusage would add up all children waited for
// so far. Death by a signal counts as failure, like a non-zero exit code.
Run runChild(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    auto start = Clock::now();
    pid_t pid = spawn(args, env);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Run r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // For example, 1 s and 500000 µs give 1.5.
    auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    r.cpuSeconds = secs(usage.ru_utime) + secs(usage.ru_stime);
    r.maxRssKiB = usage.ru_maxrss;
    r.switches = usage.ru_nvcsw + usage.ru_nivcsw;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(args[0] + " failed");
    return r;
}

void writeRandomFile(const fs::path& path, long mib) {
    std::ofstream f(path, std::ios::binary);
    // The fixed seed gives the same bytes on every run, and a shorter file equals the start of a
    // longer one.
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

// Compares 1 MiB at a time. A difference in length shows as unequal counts, or as 0 against more
// when one file ends on a block boundary. A file that cannot be opened never reaches end of file,
// so the result is false; two empty files are equal.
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

// Resolves the kernel's link to the executable, so neither argv[0] nor the current folder matters.
std::string selfPath() {
    return fs::canonical("/proc/self/exe").string();
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    // Sorted 1, 2, 3, 4 has mid 2 and gives (2 + 3) / 2 = 2.5; sorted 1, 2, 3 has mid 1 and gives
    // 2.
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The paths are settled before the configuration is written, because whether `accessLog` and
// `certificate` are empty decides its contents. Returns only once the port accepts connections.
Nginx::Nginx(const fs::path& www, const fs::path& scratch, bool logConnections, bool tls) {
    fs::path n = scratch / "nginx";
    fs::create_directories(n);
    uint16_t port = freePort();
    if (logConnections)
        accessLog = n / "access.log";
    if (tls) {
        // A certificate for 127.0.0.1 that is its own CA: the clients trust this file.
        certificate = n / "certificate.pem";
        runChild({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days",
                  "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                  (n / "key.pem").string(), "-out", certificate.string()});
    }
    // The temporary stream closes at the end of this statement, so the file is complete before
    // nginx reads it.
    std::ofstream(n / "nginx.conf") << nginxConfig(www, n, port, accessLog, certificate);
    pid = spawn({"nginx", "-e", (n / "error.log").string(), "-p", n.string(), "-c", (n / "nginx.conf").string()});
    auto until = Clock::now() + std::chrono::seconds(10);
    // waitpid with WNOHANG returns the pid only if nginx has already exited, which ends the wait
    // early instead of after 10 seconds.
    while (!accepting(port)) {
        if (Clock::now() > until || ::waitpid(pid, nullptr, WNOHANG) == pid)
            die("nginx did not start; see " + (n / "error.log").string());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/";
    servers.push_back(pid);
}

Nginx::~Nginx() {
    ::kill(pid, SIGQUIT);
    ::waitpid(pid, nullptr, 0);
    // Once reaped, the pid may be given to another process, so die() must no longer signal it.
    servers.erase(std::remove(servers.begin(), servers.end(), pid), servers.end());
}

// Counts distinct connection numbers: lines starting 7, 7 and 8 give 2. A connection kept open
// across two calls counts in both if it served requests in each.
int Nginx::connectionsSinceLastCall() {
    if (accessLog.empty())
        return 0;
    // nginx writes a request's line when it has answered it; give the last one a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(accessLog);
    in.seekg(std::streamoff(logOffset));
    std::set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
        // The extra 1 is the newline that getline drops; a line of 40 characters moves the offset
        // by 41.
        logOffset += line.size() + 1;
        seen.insert(line.substr(0, line.find(' ')));
    }
    return int(seen.size());
}

// Shares `logOffset` with connectionsSinceLastCall, so lines read by one are gone for the other;
// call just one of them per measured stretch.
std::vector<Nginx::Served> Nginx::servedSinceLastCall() {
    std::vector<Served> out;
    if (accessLog.empty())
        return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(accessLog);
    in.seekg(std::streamoff(logOffset));
    std::string line;
    while (std::getline(in, line)) {
        logOffset += line.size() + 1;
        std::istringstream fields(line);
        Served s;
        std::string connection;
        // The connection number is read only to step past it. A line that does not parse is left
        // out, yet the offset has already moved beyond it.
        if (fields >> connection >> s.status >> s.requestBytes >> s.sentBytes >> s.path)
            out.push_back(s);
    }
    return out;
}

void tableRow(const std::string& benchmark, const std::string& ours, const std::string& reference,
              const std::string& ratio, const std::string& verdict) {
    const char* file = std::getenv("BRANTOCK_BENCH_TABLE");
    if (!file || !*file)
        return;
    // Append mode lets benchmarks run one after another add to the same table, one tab-separated
    // line each.
    std::ofstream(file, std::ios::app) << benchmark << '\t' << ours << '\t' << reference << '\t' << ratio << '\t'
                                       << verdict << '\n';
}

} // namespace bench
