#pragma once

// Replacing and restarting the launcher's own executable when the register
// announces a newer release.

#include "core/register/patch_register.h"
#include "core/support/translator.h"
#include "core/support/result.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brantock {

struct DownloadContext;

// Whether dotted version `a` is newer than `b`; missing and non-numeric parts count as 0.
bool versionNewer(std::string_view a, std::string_view b);

// The running executable's path with links resolved (unresolved when that fails).
Result<std::string> selfPath();

// "logs/launcher_update_attempt" in the game folder.
std::string updateAttemptFile(const GameFolder& folder);

// Deletes the ".old" and ".new" leftovers of an earlier update (with the side file of
// kept bytes); errors are ignored.
void cleanupSelfUpdate();

// Replaces and restarts the launcher when `document` announces a newer build. `status`
// shows a text on the status line and may be called from this (background) thread.
// `context.beforeRestart` runs just before the new build starts; on a successful
// restart the process ends here. With `requireSha256` (the register was signed) a
// build without a "sha256" is refused, and a new build is never started unless both
// its MD5 and its SHA-256, taken as it streams in, match the register. The build is
// fetched as a patch file is: the base URL, then the document's mirrors, each retried
// with back-off, resumed where a server allows it, under `context`. The status texts
// are in `language`.
void selfUpdate(const GameFolder& folder, const PatchRegister& document, DownloadContext& context,
                const std::function<void(const std::string&)>& status, bool requireSha256 = false,
                const Translator& language = {});

// The same for a release alone: without the register's mirrors, only the base URL is tried.
void selfUpdate(const GameFolder& folder, const std::optional<LauncherRelease>& rel,
                const std::function<void(const std::string&)>& status, bool requireSha256 = false);

} // namespace brantock
