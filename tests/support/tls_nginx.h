#pragma once

// nginx on 127.0.0.1 speaking TLS with certificates of a CA the test makes itself with
// the openssl program, and a socket that accepts connections but never answers.

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// A socket listening on 127.0.0.1 that never accepts: a client's connection is made by
// the system, and then nothing answers it.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    uint16_t port() const { return boundPort; }
    // Whether a client connected meanwhile.
    bool connected() const;

private:
    int fd;
    uint16_t boundPort = 0;
};

uint16_t freePort();

// A CA of the test's own and server certificates signed by it, in `dir`: ca.pem, and
// <name>.pem with <name>.key for each server ("good" for 127.0.0.1, "otherhost" for
// another name, "expired"). Empty on success, else what failed.
std::string makeCertificates(const std::string& dir);

// nginx on 127.0.0.1: one plain server and one TLS server per certificate, each on a
// free port, all serving the folder `www` (with gzip where the client accepts it; every
// file is text/plain to them). The TLS servers speak HTTP/2 and HTTP/1.1 and
// log each request in `dir`/<name>.log as "<connection number> <protocol> <path>".
class TlsNginx {
public:
    enum Server { Plain, Good, OtherHost, Expired, ServerCount };

    TlsNginx(const std::string& www, const std::string& pki, const std::string& dir);
    ~TlsNginx();
    TlsNginx(const TlsNginx&) = delete;
    TlsNginx& operator=(const TlsNginx&) = delete;

    bool running() const { return pid > 0; }
    // The requests a TLS server has logged so far, each with its connection's number and
    // its protocol ("HTTP/2.0", "HTTP/1.1").
    struct Logged {
        std::string connection, protocol, path;
    };
    std::vector<Logged> logged(Server s) const;
    uint16_t port(Server s) const { return ports[s]; }
    std::string url(Server s, const std::string& path) const;

private:
    std::string config(const std::string& www, const std::string& pki, const std::string& dir) const;
    bool allAccepting() const;
    void stop();

    pid_t pid = -1;
    uint16_t ports[ServerCount] = {};
    std::string logDir;
};

} // namespace testsupport
