#pragma once

// The retry-and-mirror policy of one file: the base URL first, each source retried
// after 1, 2 and 4 seconds where that may help, then the register's mirrors.

#include "core/download/transfer.h"

#include <string>

namespace brantock {

class PatchRegisterClient;

// Where `url` (on the base URL) lies on each mirror, the base URL first.
std::vector<std::string> sourcesOf(const std::string& url, const PatchRegisterClient& pr);

// Complete: the bytes are all in `part` and verified. Otherwise how the last source
// ended; its logLine is not yet logged unless badBytes.
TransferOutcome fetchFromSources(const std::string& url, const Expectation& want, PartialFile& part,
                                 const PatchRegisterClient& pr, const DownloadContext& context,
                                 ProgressQueue& progress, const CancelSignal& cancel);

} // namespace brantock
