#pragma once

// What the launcher remembers of the large files it installed: the SHA-256 of each, with
// the size and modification time the file had then, so that choosing a delta does not
// read a 2 GB archive again. Kept in "Data/installed_sha256.json"; safe from any thread.

#include "core/support/game_folder.h"

#include <cstdint>
#include <optional>
#include <string>

namespace brantock {

// Files smaller than this are hashed when asked about, which costs less than keeping them.
constexpr uint64_t rememberedFromBytes = 4ull << 20;

// The SHA-256 of the file at `path`, installed for the register name `name`: the
// remembered one while the file's size and time are those remembered, else the file is
// hashed once (and remembered). nullopt when the file is no regular file or cannot be read.
std::optional<std::string> installedSha256(const GameFolder& folder, const std::string& name, const std::string& path);

// Remembers that the file now at `path` (its final place, or a staged copy that keeps its
// time when it moves there) has the SHA-256 `sha256` and is installed for `name`.
void rememberInstalledSha256(const GameFolder& folder, const std::string& name, const std::string& path,
                             const std::string& sha256);

} // namespace brantock
