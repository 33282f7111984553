#pragma once

// A file made from a delta against its installed version, when the register offers one.

#include "core/download/download_types.h"
#include "core/game/game_layout.h"

#include <optional>

namespace brantock {

class PatchRegisterClient;
struct DownloadContext;
struct Expectation;

// Fetches and applies a delta from the installed version of `full.name` when the
// register offers one. nullopt when the whole file is to be fetched instead: no delta
// applies (said in one log line when one was offered), or the delta failed on the way.
std::optional<DownloadResult> downloadDelta(const Expectation& full, const FileClass& file,
                                            const FilePlacement& placement, const PatchRegisterClient& pr,
                                            DownloadContext& context, ProgressQueue& progress,
                                            const CancelSignal& cancel);

} // namespace brantock
