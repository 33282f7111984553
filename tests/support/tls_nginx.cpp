/*
 * Provides local servers for connection tests: a listener that accepts connections but never
 * answers, and an nginx with one plain and several TLS servers on loopback ports.
 * makeCertificates() must run first, because the configuration names the key and certificate files
 * it leaves in its folder. The TlsNginx constructor picks the ports, writes the configuration from
 * them, starts nginx and waits until every port accepts. Tests then build addresses with url() and
 * read back with logged() which connection carried each request. `pid` is above zero only while
 * nginx is running or still to be reaped.
 */
#include "tls_nginx.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace testsupport {

namespace {

// A completed connect proves that something listens on the port; the connection is closed again
// without sending anything.
bool accepting(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Starts a program in `dir` with its output appended to `dir`/output.log; -1 when it cannot start.
pid_t spawnIn(const std::string& dir, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string log = dir + "/output.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order in the child. The log is opened after the change of folder, so
    // `dir` must be an absolute path. Standard error is then made a copy of standard output, so
    // both reach the same log.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs a command line of blank-separated words (no shell) in `dir`; true when it succeeded.
bool run(const std::string& dir, const std::string& commandLine) {
    // Words are split at blanks and quotes have no meaning, so no argument may contain a space.
    // The commands below therefore use file names relative to `dir`.
    std::vector<std::string> args;
    std::istringstream words(commandLine);
    for (std::string word; words >> word;)
        args.push_back(word);
    pid_t pid = spawnIn(dir, args);
    int status = 0;
    // The test for `pid` comes first: waitpid with -1 would wait for any child of the test
    // program.
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

// The system completes connections to a listening socket by itself, so a client gets connected and
// then waits for an answer that does not come. Port 0 in the zeroed address lets the system choose
// the port.
SilentListener::SilentListener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        boundPort = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
    if (fd >= 0)
        ::close(fd);
}

bool SilentListener::connected() const {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // Each call takes one waiting connection off the queue and closes it, so one client is
    // reported once. The socket is non-blocking by now, so accept returns at once when nobody has
    // connected.
    int client = ::accept(fd, nullptr, nullptr);
    if (client < 0)
        return false;
    ::close(client);
    return true;
}

uint16_t freePort() {
    // The temporary listener is destroyed when this statement ends, which frees the port again for
    // the caller to bind.
    return SilentListener().port();
}

// Returns an empty string on success, otherwise a message with the output of the openssl commands,
// for the test to print.
std::string makeCertificates(const std::string& dir) {
    std::ofstream(dir + "/ca.cnf") << "[req]\ndistinguished_name = dn\n[dn]\n"
                                      "[ca]\ndefault_ca = testca\n"
                                      "[testca]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
                                      "default_md = sha256\npolicy = anyName\nunique_subject = no\n"
                                      "[anyName]\ncommonName = supplied\n";
    // "openssl ca" keeps its records in files: the database must exist, even if empty, and the
    // serial file supplies the first number.
    std::ofstream(dir + "/index.txt");
    std::ofstream(dir + "/serial") << "01\n";
    const std::string newKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    if (!run(dir, "openssl req -config ca.cnf -x509 -days 30 -subj /CN=brantock-test-ca -keyout ca.key -out ca.pem"
                  " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" +
                      newKey))
        return "the test CA could not be made:\n" + readFile(dir + "/output.log");

    // Each bad certificate has one defect: "otherhost" is in date but names another host, while
    // "expired" names the right address but its period is over. A client that refuses one of them
    // thus shows which check it made.
    const struct {
        std::string name, altNames, validity;
    } leaves[] = {
        {"good", "IP:127.0.0.1", "-days 30"},
        {"otherhost", "DNS:other.invalid", "-days 30"},
        {"expired", "IP:127.0.0.1", "-startdate 20200101000000Z -enddate 20200201000000Z"},
    };
    for (const auto& leaf : leaves) {
        const std::string& n = leaf.name;
        std::ofstream(dir + "/" + n + ".ext") << "subjectAltName = " << leaf.altNames << "\n";
        // Two steps for each leaf: "req" makes the key and a signing request, then "ca" signs it,
        // adding the alternative name from the .ext file and setting the validity.
        if (!run(dir,
                 "openssl req -config ca.cnf -subj /CN=" + n + " -keyout " + n + ".key -out " + n + ".csr" + newKey) ||
            !run(dir, "openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in " + n + ".csr -out " +
                          n + ".pem -extfile " + n + ".ext " + leaf.validity))
            return "the certificate \"" + n + "\" could not be made:\n" + readFile(dir + "/output.log");
    }
    return "";
}

namespace {
// Each TLS server's certificate and log are named after it.
const char* const serverNames[] = {"", "good", "otherhost", "expired"};
} // namespace

TlsNginx::TlsNginx(const std::string& www, const std::string& pki, const std::string& dir) : logDir(dir) {
    // A port found free may be taken before nginx binds it; then try other ports.
    for (int attempt = 0; attempt < 3 && pid < 0; ++attempt) {
        // Every attempt takes new ports, and the configuration is written again because it
        // contains them.
        for (auto& p : ports)
            p = freePort();
        std::ofstream(dir + "/nginx.conf") << config(www, pki, dir);
        pid = spawnIn(dir, {"nginx", "-e", dir + "/error.log", "-p", dir, "-c", dir + "/nginx.conf"});
        // The wait ends when all ports accept, when nginx exits or after ten seconds. The last two
        // leave `pid` at -1, which starts the next attempt; after the third it stays -1.
        auto until = Clock::now() + 10s;
        while (pid > 0 && !allAccepting()) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid)
                pid = -1; // it ended: a port was taken meanwhile, or the configuration is wrong
            else if (Clock::now() > until)
                stop();
            else
                std::this_thread::sleep_for(20ms);
        }
    }
}

TlsNginx::~TlsNginx() {
    stop();
}

std::string TlsNginx::url(Server s, const std::string& path) const {
    // `s` is also the index into `ports`, so these must be filled before url() or config() is
    // called.
    return std::string(s == Plain ? "http" : "https") + "://127.0.0.1:" + std::to_string(ports[s]) + path;
}

std::string TlsNginx::config(const std::string& www, const std::string& pki, const std::string& dir) const {
    std::string c;
    // A master started by root would hand the workers to "nobody", who cannot read the folder.
    if (::geteuid() == 0)
        c += "user root;\n";
    // "daemon off" keeps the spawned process as the nginx master, so `pid` stays the process to
    // signal and reap.
    c += "worker_processes 1;\ndaemon off;\npid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log warn;\n";
    c += "events { worker_connections 64; }\nhttp {\n  access_log off;\n  root " + www + ";\n";
    c += "  log_format connections '$connection $server_protocol $request_uri';\n";
    // Text compressed for a client that accepts it, as a register is served.
    c += "  gzip on;\n  gzip_types text/plain;\n";
    // The temporary folders are placed below `dir` because nginx's built-in locations may not be
    // writable for the user running the tests.
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        c += std::string("  ") + t + "_temp_path " + dir + "/" + t + "_temp;\n";
    // Every server gets both redirects, so a test can go from TLS to plain HTTP, the other way
    // round, or stay on the same scheme.
    const std::string redirects = "    location = /to-http { return 302 " + url(Plain, "/hello.txt") + "; }\n" +
                                  "    location = /to-https { return 302 " + url(Good, "/hello.txt") + "; }\n";
    c += "  server {\n    listen 127.0.0.1:" + std::to_string(ports[Plain]) + ";\n" + redirects + "  }\n";
    for (int s = Good; s < ServerCount; ++s) {
        std::string name = serverNames[s];
        // HTTP/2 beside HTTP/1.1, as a real server offers it; each request's connection is
        // logged, so that a test sees which requests shared one.
        c += "  server {\n    listen 127.0.0.1:" + std::to_string(ports[s]) + " ssl http2;\n";
        c += "    access_log " + dir + "/" + name + ".log connections;\n";
        c += "    ssl_certificate " + pki + "/" + name + ".pem;\n";
        c += "    ssl_certificate_key " + pki + "/" + name + ".key;\n";
        c += redirects + "  }\n";
    }
    return c + "}\n";
}

std::vector<TlsNginx::Logged> TlsNginx::logged(Server s) const {
    std::vector<Logged> out;
    std::ifstream log(logDir + "/" + serverNames[s] + ".log");
    for (std::string line; std::getline(log, line);) {
        std::istringstream fields(line);
        Logged entry;
        // The fields follow the order of the "connections" format: "7 HTTP/2.0 /hello.txt" gives
        // connection 7, that protocol and that path. Equal connection values mean that requests
        // shared a connection.
        fields >> entry.connection >> entry.protocol >> entry.path;
        out.push_back(entry);
    }
    return out;
}

bool TlsNginx::allAccepting() const {
    for (auto p : ports)
        if (!accepting(p))
            return false;
    return true;
}

void TlsNginx::stop() {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // Makes a second call do nothing and tells the constructor's loop that this attempt has
    // failed.
    pid = -1;
}

} // namespace testsupport
