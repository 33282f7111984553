#pragma once

// The bytes of one register name in transfer, kept between attempts and runs so that
// the next attempt resumes them, and the set of those a running transfer holds.
//
// They live in a hidden folder of the staging folder: on the same file system as every
// final place, so the verified file moves in with one rename, and out of sight of the
// staging scan and of the presence checks until then. A transfer's bytes keep a name
// derived from what they are expected to become; a side file beside them holds the
// server's validator.

#include "core/support/game_folder.h"
#include "core/support/result.h"
#include "platform/platform.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace brantock {

class PatchRegisterClient;

// "temp_patches/.partial" in the game folder.
std::string partialFolder(const GameFolder& folder);

// The partial files that running transfers hold; one for the engine, shared by its transfers.
class PartialFiles {
public:
    // Deletes the kept bytes of transfers whose register entry changed or vanished, that
    // are older than seven days or that cannot be resumed. Transfers running now are left alone.
    void discardStale(const PatchRegisterClient& pr);

private:
    friend class PartialFile;
    std::mutex mu;
    std::set<std::string> inUse;
};

// The side file: a first line naming the format, then the register name, the content
// identity and the validator, one a line (names never hold a line break).
struct PartialMeta {
    std::string name, identity, validator;
};

class PartialFile {
public:
    explicit PartialFile(PartialFiles& owner) : owner(owner) {}
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile() { keep(); }

    // Takes the place of `name`'s transfer. Kept bytes stay only when they were
    // written for the same content, with a validator, and are not too old.
    Status acquire(const GameFolder& folder, const std::string& name, const std::string& identity);
    // The same for bytes kept at `dataPath` (the side file beside it) rather than in the
    // partial folder, created with `permissions`. Whatever stands at that place is left
    // alone: it is not the game folder's, and a failure shows when the file is opened.
    void acquireAt(const std::string& dataPath, const std::string& name, const std::string& identity,
                   unsigned permissions);
    // Bytes kept from an earlier attempt that a resume may build on.
    int64_t kept() const;
    // A fresh start for content identified by `validator`.
    Status begin(const std::string& validator);
    // Continues the kept bytes.
    Status append();
    // Hands the data to the disk before the rename, so that a crash right after it
    // never leaves an empty file where a good one was.
    Status finish();
    // Writes the next bytes; fails with the disk's reason when it refuses them.
    Status write(const char* data, size_t size) {
        std::string error;
        if (!file->writeAll(data, size, &error))
            return Error{std::move(error)};
        return {};
    }
    void close() { file.reset(); }

    void removeBoth();
    // The bytes stay for a later attempt; without a validator they could never be resumed.
    void keep();
    void discard();
    // The bytes were moved into place: only the side file is left to delete.
    void committed();

    const std::string& path() const { return dataPath; }
    const std::string& validator() const { return meta.validator; }

private:
    void adoptKept();
    void release();

    PartialFiles& owner;
    std::string dataPath, metaPath;
    PartialMeta meta;
    std::optional<platform::File> file;
    bool held = false;
    unsigned permissions = 0666;
};

} // namespace brantock
