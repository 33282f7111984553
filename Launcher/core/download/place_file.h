#pragma once

// Where a download goes, and putting a verified file there: its final place, or the
// staging folder until the game has closed.

#include "core/download/download_types.h"
#include "core/game/game_layout.h"
#include "core/register/patch_state.h"

#include <string>

namespace brantock {

class PartialFile;

// Where a download of `filename` goes, asked of the game layout once; says in the log
// when the running game sends it to the staging folder.
FilePlacement placeDownload(const GameFolder& folder, const std::string& filename, const FileClass& file);

// Moves the verified bytes of `part` to `placement.path`, installs or stages them and
// remembers their SHA-256; `doneText` is the result's text on success.
DownloadResult placeVerified(const GameFolder& folder, const std::string& filename, PartialFile& part,
                             const FileClass& file, const FilePlacement& placement, const std::string& sha256,
                             const std::string& doneText);

// Where a verified download of `filename` is put before placement: the staging
// folder or its final place. Empty text for a name that could leave the game folder.
std::string resolveDownloadPath(const GameFolder& folder, const std::string& filename);

// Places a verified file written at `localPath`; Updated or Pending.
PatchState installOrStage(const GameFolder& folder, const std::string& filename, const std::string& localPath);
PatchState installOrStage(const GameFolder& folder, const std::string& filename, const FileClass& file,
                          const std::string& localPath);

// Whether `localPath` lies strictly inside the staging folder.
bool isStagedPath(const GameFolder& folder, const std::string& localPath);

} // namespace brantock
