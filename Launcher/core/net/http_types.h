#pragma once

// What a request is asked with and answers: the http unit's types, apart from its
// functions so that the unit's own parts can share them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace brantock::http {

// What every request of one launcher shares: the close that ends them all, and the
// certificate authorities they trust. The engine owns it; a request without one (a
// tool's, a test's) ends only by its own limits and cancel.
class Network {
public:
    // Ends every transfer that runs now or starts later, as a cancel would. Used when
    // the launcher closes, so that no background task waits on the network.
    void abortAll() { aborting = true; }
    bool aborted() const { return aborting.load(); }
    // Requests started later trust the CA certificates of this PEM file in place of the
    // system's; an empty path goes back to those. Verification stays on either way.
    void setCaBundle(std::string pemPath);
    std::string caBundle() const;

private:
    std::atomic<bool> aborting{false};
    mutable std::mutex mu;
    std::string ca;
};

struct Options {
    const Network* network = nullptr; // the launcher's: its close ends this request, its CAs are trusted
    long timeoutSeconds = 0;         // overall limit for the whole exchange; 0 means none
    long idleSeconds = 0;            // fail when nothing arrives for this long; 0 means never
    std::function<bool()> cancelled; // polled at least ten times a second and between chunks
    size_t bufferSize = 65536;       // one buffer; onData gets it when full or when the connection runs dry
    bool head = false;
    int64_t rangeFrom = -1;           // >= 0: asks for the bytes from this offset on ("Range: bytes=N-")
    std::vector<std::string> headers; // further request fields, "Name: value" (If-Range, If-None-Match, ...)
    bool acceptEncoding = false;      // lets the server compress the body; onData gets it decoded
    // > 0: the (decoded) body is refused beyond this many bytes, the transfer ends there.
    // A compressed body needs it: it is not paused while its consumer catches up.
    uint64_t maxBody = 0;
};

struct Response {
    long status = 0;
    std::string statusLine;     // code and reason phrase, for example "404 Not Found"
    int64_t contentLength = -1; // -1 when the response declares none
    std::string etag;           // as sent, quotes included; empty when none
    std::string lastModified;
    std::string contentRange;
    std::string contentEncoding;
    bool multiplexed = false; // came over HTTP/2 or later: more requests may share its connection
};

struct Result {
    bool responded = false; // the final response's headers arrived
    Response response;
    bool stopped = false;   // a callback asked to stop
    bool cancelled = false; // `cancelled` answered true
    bool tooLarge = false;  // the body went past maxBody
    // Empty on a clean end of body. A refused certificate, a failed TLS handshake or a
    // refused redirect from https to http has a text of its own that names the host.
    std::string error;
    // The URL or a redirect named a protocol other than http(s) (or https to http):
    // asking the same source again gets the same refusal.
    bool protocolRefused = false;
    bool ok() const { return responded && !stopped && !cancelled && error.empty(); }
};

} // namespace brantock::http
