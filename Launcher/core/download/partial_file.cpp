/*
 * Keeps the bytes of an unfinished transfer on disk with a side file that says what they belong
 * to. A PartialFile is first acquired, which registers its path in the shared inUse set and adopts
 * or deletes what an earlier run left. Then begin() or append() opens the data, writes follow, and
 * finish() syncs and closes it. It ends with committed(), keep() or discard(), each of which gives
 * the path up. discardStale() sweeps the folder under the same mutex and passes over the paths in
 * use.
 */
#include "core/download/partial_file.h"

#include "core/download/listed_file.h"
#include "core/register/patch_register.h"
#include "core/support/digest.h"
#include "core/support/paths.h"

#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace brantock {

namespace {

// A transfer not resumed within this time is not worth keeping.
constexpr auto partialMaxAge = std::chrono::hours(24 * 7);

// Errors are dropped on purpose: a file that is already gone is the normal case.
void removeFile(const std::string& path) {
    std::error_code ec;
    fs::remove(platform::toPath(path), ec);
}

bool isHexText(std::string_view s, size_t n) {
    if (s.size() != n)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// The form of the names earlier launchers gave their transfers (never resumed): such
// files are leftovers and are deleted wherever they are found.
bool isOldPartialName(std::string_view name) {
    // The shortest match has 23 characters: 16 hex digits, the dash, one decimal digit and
    // ".part". Before the dash lower-case hex is allowed, after it only decimal digits.
    size_t dash = name.find('-');
    if (dash != 16 || name.size() < 23 || name.substr(name.size() - 5) != ".part")
        return false;
    for (size_t i = 0; i < name.size() - 5; ++i)
        if (i != dash && !((name[i] >= '0' && name[i] <= '9') || (i < dash && name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return true;
}

// "<32 hex>.part", its side file "<32 hex>.part.meta" and the side file's temporary name.
enum class PartialKind { None, Data, Meta, MetaTemp };
PartialKind partialKind(std::string_view name) {
    // 37 is 32 hex digits plus ".part", the shortest of the three forms.
    if (name.size() < 37 || !isHexText(name.substr(0, 32), 32))
        return PartialKind::None;
    std::string_view rest = name.substr(32);
    if (rest == ".part")
        return PartialKind::Data;
    if (rest == ".part.meta")
        return PartialKind::Meta;
    if (rest == ".part.meta.tmp")
        return PartialKind::MetaTemp;
    return PartialKind::None;
}

// Asks about the entry itself without following links, so a link to a regular file does not count
// as one.
bool isRegularFile(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// A time that cannot be read counts as not old, so an error here alone does not delete the bytes.
bool olderThanMaxAge(const fs::path& p) {
    std::error_code ec;
    auto modified = fs::last_write_time(p, ec);
    return !ec && fs::file_time_type::clock::now() - modified > partialMaxAge;
}

// Strict on purpose: each line must end in a line break and there must be exactly four, so a side
// file cut short is rejected and its bytes are not resumed.
std::optional<PartialMeta> readMeta(const std::string& path) {
    if (!isRegularFile(platform::toPath(path)))
        return std::nullopt;
    auto text = platform::readWholeFile(path, 64 << 10);
    if (!text)
        return std::nullopt;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text->size()) {
        size_t nl = text->find('\n', at);
        if (nl == std::string::npos)
            return std::nullopt;
        lines.push_back(text->substr(at, nl - at));
        at = nl + 1;
    }
    if (lines.size() != 4 || lines[0] != "brantock-partial 1")
        return std::nullopt;
    return PartialMeta{lines[1], lines[2], lines[3]};
}

} // namespace

std::string partialFolder(const GameFolder& folder) {
    return joinPath(folder.temp(), ".partial");
}

// The lock is held from the sweep of old names to the end of adoptKept(), so discardStale() cannot
// judge or delete these files while they are being taken over.
Status PartialFile::acquire(const GameFolder& folder, const std::string& name, const std::string& identity) {
    std::string dir = partialFolder(folder);
    if (!makeOwnFolder(folder.path(), dir))
        return Error{"the folder temp_patches/.partial cannot be made inside the game folder"};
    // The file name hashes name and identity together. A changed register entry therefore leads to
    // a different file, and the bytes for the old content are not touched by the new transfer.
    std::string base = sha256Hex(name + '\n' + identity).substr(0, 32) + ".part";
    dataPath = joinPath(dir, base);
    metaPath = dataPath + ".meta";
    meta = PartialMeta{name, identity, ""};
    std::lock_guard lock(owner.mu);
    std::error_code ec;
    for (fs::directory_iterator it(platform::toPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
        std::string found = platform::fromPath(it->path());
        if (!owner.inUse.count(found) && isOldPartialName(platform::fromPath(it->path().filename())) &&
            isRegularFile(it->path()))
            removeFile(found);
    }
    owner.inUse.insert(dataPath);
    held = true;
    // Something other than a file where the partial folder expects one (a folder, a
    // link, a FIFO) would fail every attempt: it goes, a link without its target.
    for (const std::string& own : {dataPath, metaPath, metaPath + ".tmp"})
        (void)clearOwnFilePlace(own); // a failure shows when the file is opened
    adoptKept();
    return {};
}

void PartialFile::acquireAt(const std::string& path, const std::string& name, const std::string& identity,
                            unsigned mode) {
    dataPath = path;
    metaPath = dataPath + ".meta";
    meta = PartialMeta{name, identity, ""};
    permissions = mode;
    {
        std::lock_guard lock(owner.mu);
        owner.inUse.insert(dataPath);
        held = true;
    }
    adoptKept();
}

// A non-empty meta.validator is the sign that the bytes on disk may be resumed. It is taken over
// only when every condition holds; otherwise both files go and the transfer starts from zero.
void PartialFile::adoptKept() {
    auto saved = readMeta(metaPath);
    if (saved && saved->name == meta.name && saved->identity == meta.identity && !saved->validator.empty() &&
        isRegularFile(platform::toPath(dataPath)) && !olderThanMaxAge(platform::toPath(dataPath)))
        meta.validator = saved->validator;
    else
        removeBoth();
}

int64_t PartialFile::kept() const {
    // Without a validator nothing can be resumed, so the answer is 0 even if a data file exists. A
    // size that cannot be read also counts as 0.
    if (meta.validator.empty())
        return 0;
    std::error_code ec;
    auto size = fs::file_size(platform::toPath(dataPath), ec);
    return ec ? 0 : static_cast<int64_t>(size);
}

Status PartialFile::begin(const std::string& validator) {
    file.reset();
    // The old side file goes before the data is truncated. Otherwise a stop in between could leave
    // new bytes described by the old validator.
    removeFile(metaPath);
    meta.validator = validator;
    std::string error;
    file = platform::File::open(dataPath, platform::File::Mode::Truncate, permissions, &error);
    if (!file)
        return Error{error};
    // Without a validator no side file is written, and keep() will later delete the bytes.
    if (validator.empty())
        return {};
    // Written before the first byte arrives, so an interruption during the transfer already finds
    // a side file to resume by. The layout must match what readMeta() expects.
    std::string text = "brantock-partial 1\n" + meta.name + "\n" + meta.identity + "\n" + validator + "\n";
    if (!platform::writeFileAtomically(metaPath, text, 0666, &error))
        return Error{error};
    return {};
}

// Leaves the side file as it is: its validator still describes the bytes being continued.
Status PartialFile::append() {
    std::string error;
    file = platform::File::open(dataPath, platform::File::Mode::Append, permissions, &error);
    if (!file)
        return Error{error};
    return {};
}

Status PartialFile::finish() {
    std::string error;
    // Needs an open file. When the sync fails the close is skipped and the sync's error is
    // reported; the reset lets go of the file either way.
    bool ok = file->sync(&error) && file->close(&error);
    file.reset();
    if (!ok)
        return Error{error};
    return {};
}

void PartialFile::removeBoth() {
    file.reset();
    removeFile(dataPath);
    removeFile(metaPath);
    // With the validator cleared, kept() answers 0 and the next attempt cannot ask to resume
    // deleted bytes.
    meta.validator.clear();
}

// Does nothing a second time, so the destructor's keep() is harmless after committed() or
// discard().
void PartialFile::release() {
    if (!held)
        return;
    std::lock_guard lock(owner.mu);
    owner.inUse.erase(dataPath);
    held = false;
}

void PartialFile::keep() {
    file.reset();
    // The check of held matters: after committed() or discard() the path may belong to another
    // transfer, whose files must not be deleted here.
    if (held && meta.validator.empty())
        removeBoth();
    release();
}

void PartialFile::discard() {
    if (held)
        removeBoth();
    release();
}

void PartialFile::committed() {
    file.reset();
    removeFile(metaPath);
    release();
}

void PartialFiles::discardStale(const PatchRegisterClient& pr) {
    std::string dir = partialFolder(pr.folder());
    fs::path folder = platform::toPath(dir);
    std::error_code ec;
    // A link in place of the folder is not followed, so nothing outside it is swept.
    if (fs::symlink_status(folder, ec).type() != fs::file_type::directory)
        return;
    std::lock_guard lock(mu);
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        fs::path p = it->path();
        std::string file = platform::fromPath(p.filename());
        std::string full = platform::fromPath(p);
        PartialKind kind = partialKind(file);
        bool ours = kind != PartialKind::None || isOldPartialName(file);
        // Finds the data file a side file belongs to, because inUse holds data paths only: ".meta"
        // is 5 characters, ".meta.tmp" is 9.
        std::string dataPath = kind == PartialKind::Data   ? full
                               : kind == PartialKind::Meta ? full.substr(0, full.size() - 5)
                                                           : full.substr(0, full.size() - 9);
        if (!ours || inUse.count(full) || inUse.count(dataPath))
            continue;
        // Anything but a file under a partial's name would fail every attempt at it.
        if (!isRegularFile(p))
            doomed.push_back(p);
        else if (isOldPartialName(file) || kind == PartialKind::MetaTemp) {
            doomed.push_back(p);
        } else if (kind == PartialKind::Data || kind == PartialKind::Meta) {
            // The bytes and their side file go together.
            auto meta = readMeta(dataPath + ".meta");
            fs::path data = platform::toPath(dataPath);
            // The empty identity needs its own test. A name the register does not know also yields
            // an empty string, which would otherwise match and keep the bytes. A side file whose
            // data is gone is dropped here too.
            if (!meta || !isRegularFile(data) || olderThanMaxAge(data) || meta->identity.empty() ||
                meta->identity != contentIdentity(pr, meta->name))
                doomed.push_back(p);
        }
    }
    // Deletion waits until the walk is over but still happens under the lock, so no transfer can
    // acquire one of these paths in between.
    for (const fs::path& p : doomed) {
        std::error_code rm;
        fs::remove_all(p, rm); // a link itself, never what it leads to
    }
}

} // namespace brantock
