#pragma once

// What the two ways of running a request share: the request's state, the reading of
// its headers, and the hand-over of its response. Not for use outside the http unit.

#include "core/net/http_types.h"

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace brantock::http::detail {

// One request, from the caller's call until libcurl has let go of it.
struct Transfer {
    const Options* options = nullptr;
    const std::function<bool(const Response&)>* onResponse = nullptr;
    const std::function<bool(const char*, size_t)>* onData = nullptr;
    CURL* easy = nullptr;
    Result result; // the requesting thread's
    bool stoppedByCancel = false;
    bool idle = false;    // nothing arrived for the idle limit
    bool overCap = false; // the body went past maxBody

    // The headers of the response being read; a redirect or an interim answer starts
    // over. Read by the thread that runs libcurl's callbacks.
    Response current;
    bool sawLocation = false;
    uint64_t received = 0; // of the body

    // Run alone: the body is gathered here so that the consumer sees chunks of up to
    // bufferSize bytes.
    std::unique_ptr<char[]> buffer;
    size_t held = 0;

    // Run by the driver; guarded by its lock.
    bool touched = false;  // bytes arrived in this pass of the driver (its thread only)
    bool dropping = false; // being taken off: what libcurl still holds is thrown away (ditto)
    size_t inboxCap = 0;
    std::condition_variable changed;
    std::vector<char> inbox;       // body bytes the requesting thread has not taken yet
    bool flushable = false;        // a whole chunk waits, or the connection ran dry
    bool heldBack = false;         // paused because the inbox is full
    std::optional<Response> final; // the response, once its headers are complete
    bool finished = false;         // libcurl has let go of the handle
    CURLcode code = CURLE_OK;

    // When a byte last arrived (or the consumer last finished): the idle limit counts from here.
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
};

bool isCancelled(const Transfer& t);

// Reads one header line into `t.current`. True when it ended the header block of the
// final response (not of an interim answer or a redirect that is followed).
bool readHeaderLine(Transfer& t, std::string_view line);

// Hands the final response to the consumer; false when it asked to stop.
bool deliverResponse(Transfer& t, const Response& response);

// Whether the body went past maxBody with `n` more bytes; counts them.
bool pastCap(Transfer& t, size_t n);

// Runs the transfer on this thread with a multi handle of its own: for plain http,
// where no connection can carry two requests at once. libcurl's result.
CURLcode runAlone(Transfer& t);

// Runs the transfer on the process's one driver thread, beside every other such
// request: requests to a server that speaks HTTP/2 share its connection. Sets the
// callbacks it needs on the handle. libcurl's result.
CURLcode runDriven(Transfer& t);
// The driver's limit of connections to one server.
void setDriverHostLimit(long count);

} // namespace brantock::http::detail
