/*
 * Gives tests a disposable game folder, a record of the launcher's log lines and a few helpers for
 * waiting, networking and data. TempAppDir resolves relative paths against its folder, which its
 * destructor deletes. LogCapture registers itself as the log observer, collects lines under a
 * mutex and unregisters when destroyed. Its queries work on a copy from lines(), so the lock is
 * not held while they search.
 */
#include "test_env.h"

#include "core/support/logger.h"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace testsupport {

TempAppDir::TempAppDir() {
    std::string tmpl = (fs::temp_directory_path() / "brantock-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `tmpl` holds the real path afterwards.
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("cannot create a temporary folder");
    dir = tmpl;
}

TempAppDir::~TempAppDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    // The iterator yields only what lies below `dir`, so the folder itself needs its own call. The
    // error_code overloads keep the destructor from throwing.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
}

std::string TempAppDir::join(std::string_view relative) const {
    return (fs::path(dir) / relative).string();
}

void TempAppDir::write(std::string_view relative, std::string_view content, unsigned mode) const {
    fs::path p = fs::path(dir) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(content.data(), std::streamsize(content.size()));
    ::chmod(p.c_str(), mode);
}

std::string TempAppDir::read(std::string_view relative) const {
    // A file that cannot be opened reads as an empty string, not as an error; use exists() to tell
    // the two apart.
    std::ifstream in(fs::path(dir) / relative, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool TempAppDir::exists(std::string_view relative) const {
    return fs::exists(fs::path(dir) / relative);
}

LogCapture::LogCapture() {
    // The callback holds `this`, so the object must stay where it is until the destructor clears
    // the observer. There is one observer, so two captures cannot be used at once.
    brantock::setLogObserverForTesting([this](const std::string& line) {
        std::lock_guard lock(mu);
        captured.push_back(line);
    });
}

LogCapture::~LogCapture() {
    brantock::setLogObserverForTesting(nullptr);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mu);
    return captured;
}

int LogCapture::count(std::string_view text) const {
    // Must not hold `mu` here: lines() locks it, and std::mutex is not recursive.
    int n = 0;
    for (const auto& l : lines())
        if (l.size() > 11 && l.find(text, 11) != std::string::npos)
            ++n;
    return n;
}

bool LogCapture::hasLine(std::string_view level, std::string_view message) const {
    // The time takes the first 8 characters and is not compared. For level "INFO" and message
    // "ready" the tail is " - INFO - ready", 15 characters, so only a line of 23 can match.
    std::string tail = " - " + std::string(level) + " - " + std::string(message);
    for (const auto& l : lines())
        if (l.size() == 8 + tail.size() && l.compare(8, std::string::npos, tail) == 0)
            return true;
    return false;
}

bool waitFor(const std::function<bool()>& condition, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tested before the clock, so it runs at least once even when `seconds` is 0.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string unreachableURL() {
    // Port 0 in the zeroed address lets the system choose a free port, and getsockname reads back
    // which one.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no free port on 127.0.0.1");
    ::close(s); // nothing listens there now
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
}

std::string randomBytes(size_t size, unsigned seed) {
    // The standard fixes this generator's output, so the same size and seed give the same bytes on
    // every run.
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out)
        c = static_cast<char>(gen() & 0xff);
    return out;
}

std::string md5Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // Two digits per byte, high half first: 0xa5 becomes "a5". The 16 bytes of an MD5 give 32
    // characters.
    for (unsigned i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

} // namespace testsupport
