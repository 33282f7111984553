#pragma once

// The rows of the patch list from a register snapshot and what the folder and the
// queue say: one row, with its state, per register file, and the files to fetch.
// Pure: reads no disk and takes no lock.

#include "controller/row_store.h"
#include "core/register/patch_register.h"
#include "core/register/patch_state.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace brantock {

// What the folder and the version record say of one register file.
struct FileFacts {
    std::string recordedVersion; // empty: none recorded
    bool exists = false;
};

// What the download queue says.
struct QueueView {
    std::set<std::string> running; // the downloads that run now
    std::vector<std::string> waiting;
    std::map<std::string, int64_t, std::less<>> failures;
    std::set<std::string> neverFetch; // files not to be fetched automatically in this run
    // Files whose last download failed, with why; they stay failed until one succeeds.
    std::map<std::string, std::string, std::less<>> failed;
};

// The description of a file the register does not describe, in English.
inline constexpr std::string_view noDescriptionText = "No description available.";

struct RowInput {
    const PatchRegister& document;
    const std::map<std::string, std::string>& allFiles; // register key to decimal version
    const std::map<std::string, FileFacts>& facts;
    const std::vector<std::string>& staged; // names in the staging folder, the one in transfer left out
    const QueueView& queue;
    // The description of a file the register describes not, in the player's language.
    std::string_view noDescription = noDescriptionText;
};

struct BuiltRows {
    RowTable rows;                    // in ascending byte order of the names, each with its state
    std::vector<std::string> toFetch; // missing or failed, not queued, fewer than three failures in a row
};

BuiltRows buildRows(const RowInput& input);

// The state of one file: the running download, then a queued one ("missing"), then a
// staged copy of it or of a bundle member, then whether it needs an update ("failed"
// when its last download failed).
PatchState decideState(const std::string& filename, bool needsUpdate, const std::vector<std::string>& staged,
                       const PatchRegister& document, const QueueView& queue);

// The rows of the recorded versions while no register has been fetched: what the
// launcher installed earlier, each in the state Unknown, since nothing says whether it
// is current.
RowTable recordedRows(const std::map<std::string, std::string>& recorded,
                      std::string_view noDescription = noDescriptionText);

// "vOLD -> vNEW" when another version is recorded, else "vNEW"; versions in hexadecimal.
std::string versionText(const std::string& recorded, const std::string& server);
// "1.5 MB" or, from 1000 MB, "1.0 GB"; empty without a positive size.
std::string sizeText(const PatchEntry* entry);

// Whether the launch button may be enabled: every known state is Updated.
bool allUpdated(const std::map<std::string, PatchState>& states);

// Automatic queuing stops after this many failed attempts in a row.
inline constexpr int64_t maxAutomaticAttempts = 3;
// Automatic queuing fills the queue up to this many names at a time.
inline constexpr size_t maxAutoQueued = 256;

} // namespace brantock
