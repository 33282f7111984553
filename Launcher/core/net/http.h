#pragma once

// The one place that talks to libcurl. Requests are plain GET or HEAD with the
// client's default headers; redirects are followed, except from https to http.
// The https requests of the process run on one connection pool driven by one thread:
// requests to a server that speaks HTTP/2 share one connection as streams. A plain
// http request runs on its caller's thread; those share their idle connections.
// https checks the server's certificate and host name against the system's store.

#include "core/net/http_types.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brantock::http {

// Sends the request and streams the body. `onResponse` sees the final response
// before any of its body; `onData` receives the body in chunks of at most
// bufferSize bytes. Either may return false to stop the transfer.
Result request(const std::string& url, const Options& options, const std::function<bool(const Response&)>& onResponse,
               const std::function<bool(const char*, size_t)>& onData);

// The whole body, refused beyond `maxBytes`.
struct Body {
    Result result;
    std::string body;
    bool tooLarge = false;
};
Body getAll(const std::string& url, long timeoutSeconds, size_t maxBytes);
// The same with the caller's options (conditional fields, compression); the cap
// applies to the decoded body.
Body getAll(const std::string& url, const Options& options, size_t maxBytes);

// At most `count` connections to one server carry the https requests at once; requests
// beyond wait for a free one. It follows the downloads a player allows, with room for
// the register's requests beside them.
void setConnectionsPerServer(long count);

// "BrantockLauncher/<version> (<Windows|Linux>; x64)", sent with every request.
std::string userAgent();

// The parts of "Content-Range: bytes first-last/complete"; nullopt when it is not of
// that form or does not add up (complete may be -1 for "*").
struct ContentRange {
    int64_t first = 0, last = 0, complete = -1;
};
std::optional<ContentRange> parseContentRange(std::string_view text);

// The host of a URL as libcurl reads it; empty when it cannot be read.
std::string hostOf(const std::string& url);

// The standard reason phrase of a status code ("Not Found" for 404), empty when unknown.
std::string reasonPhrase(long status);

// A URL path segment list with the bytes that cannot stand in a URL as they are
// percent-encoded; "/" is kept as the separator.
std::string escapePath(const std::string& path);

} // namespace brantock::http
