#pragma once

// One request of a transfer: checks the server's answer against the register and the
// kept bytes, writes and hashes what arrives, and says how it ended.

#include "core/download/download_types.h"
#include "core/download/listed_file.h"
#include "core/support/digest.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brantock {

struct DownloadContext;
class PartialFile;

// What one file's bytes must be.
struct Expectation {
    std::string name, displayName, localPath;
    std::string md5, sha256;
    std::vector<std::string> spacePlaces;
    bool delta = false;             // the bytes are a delta, not the file
    std::optional<ByteRange> bound; // the lengths the register allows; none when it gives no size
    bool md5Always = false;         // the MD5 is taken even where none is expected, for a log line
};

// How a request, or all the requests for one file, ended.
struct TransferOutcome {
    enum class End { Complete, Cancelled, Retry, Fatal } end = End::Fatal;
    bool nextSource = false; // a mirror may have what this source failed to give
    bool startOver = false;  // the server refused the range: ask again for all of it at once
    bool badBytes = false;   // the source sent what the register does not allow; logged at once
    bool resumed = false;    // the bytes build on kept ones
    std::string reason;      // why, for the retry's log line
    std::string logLine;     // logged (as an error) when no retry or mirror follows, unless badBytes
    std::string message;     // the result's text then
    // What failed and how, without the file's name, for a caller that words its own line.
    enum class Fault { None, Source, Size, Space, Create, Write, Content } fault = Fault::None;
    std::string detail;
    int64_t total = -1;
    std::unique_ptr<StreamHasher> hasher; // of a complete transfer
};

// Fetches `url` into `part` once: resumed from the kept bytes where the server allows.
TransferOutcome transferOnce(const std::string& url, const Expectation& want, PartialFile& part,
                             const DownloadContext& context, ProgressQueue& progress, const CancelSignal& cancel);

// The fetched bytes against the size their server announced, the sizes the register
// allows and every digest it gives. On a failure the bytes are deleted, the failure
// logged and `outcome` turned into it; false then.
bool verifyFetched(const Expectation& want, PartialFile& part, TransferOutcome& outcome,
                   const DownloadContext& context);

} // namespace brantock
