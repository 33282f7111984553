#pragma once

// The download engine: one task per patch or bundle that transfers, verifies and
// places each file, with progress and one result sent to the controller.

#include "core/download/download_types.h"
#include "core/download/listed_file.h"
#include "core/download/place_file.h"

#include <string>

namespace brantock {

class PatchRegisterClient;
struct DownloadContext;

// The body of the download task: a single file, or every member of a bundle.
DownloadResult performDownload(const std::string& filename, const PatchRegisterClient& pr, DownloadContext& context,
                               ProgressQueue& progress, const CancelSignal& cancel);

// Transfers, verifies and places one file; progress is labelled `displayName`. When the
// register offers a delta from the installed version of the file, only the delta is
// fetched and applied; any failure of that falls back to the whole file.
DownloadResult downloadOne(const std::string& filename, const std::string& displayName, const PatchRegisterClient& pr,
                           DownloadContext& context, ProgressQueue& progress, const CancelSignal& cancel);

// Deletes the kept bytes of transfers whose register entry changed or vanished, that
// are older than seven days or that cannot be resumed. Called at start, once the
// register is known; transfers running now are left alone.
void discardStalePartials(const PatchRegisterClient& pr, DownloadContext& context);

} // namespace brantock
