#pragma once

// The retry-and-mirror policy of one file: the base URL first, each source retried
// after 1, 2 and 4 seconds where that may help, then the register's mirrors.

#include "core/download/transfer.h"

#include <functional>
#include <string>
#include <vector>

namespace brantock {

class PatchRegisterClient;

// Where `url` (on the base URL) lies on each mirror, the base URL first.
std::vector<std::string> sourcesOf(const std::string& url, const PatchRegisterClient& pr);
std::vector<std::string> sourcesOf(const std::string& url, const std::vector<std::string>& mirrors);

// Proves the bytes of a complete transfer, as verifyFetched does for a patch file: on a
// failure the bytes are deleted and the outcome turned into a Fatal one with badBytes.
using FetchedCheck = std::function<bool(const Expectation&, PartialFile&, TransferOutcome&, const DownloadContext&)>;

// The same policy over `sources`, in order, for a file that is no register name: its
// bytes proved by `check`, and its caller words and logs the end. What one source did
// wrong is logged as a warning.
TransferOutcome fetchFromList(const std::vector<std::string>& sources, const Expectation& want, PartialFile& part,
                              const DownloadContext& context, ProgressQueue& progress, const CancelSignal& cancel,
                              const FetchedCheck& check);

// Complete: the bytes are all in `part` and verified. Otherwise how the last source
// ended; its logLine is not yet logged unless badBytes.
TransferOutcome fetchFromSources(const std::string& url, const Expectation& want, PartialFile& part,
                                 const PatchRegisterClient& pr, const DownloadContext& context, ProgressQueue& progress,
                                 const CancelSignal& cancel);

} // namespace brantock
