// Platform services that are the same everywhere, built on the ones each system provides.

#include "platform/platform.h"

#include <system_error>

namespace brantock::platform {

File::File(File&& other) noexcept : fd(other.fd) {
    // -1 means no descriptor is held, so the source's destructor closes nothing and the descriptor
    // keeps a single owner.
    other.fd = -1;
}
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // The file held so far is closed first, or its descriptor would leak; an error from that
        // close is dropped here.
        close();
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}
File::~File() {
    close();
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : bytes(other.bytes), length(other.length), writable(other.writable), mapping(other.mapping) {
    // A null pointer tells the source's unmap() that there is nothing left to undo.
    other.bytes = nullptr;
    other.mapping = 0;
}
MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        unmap();
        bytes = other.bytes;
        length = other.length;
        writable = other.writable;
        mapping = other.mapping;
        other.bytes = nullptr;
        other.mapping = 0;
    }
    return *this;
}
MappedFile::~MappedFile() {
    unmap();
}

std::optional<std::string> readWholeFile(const std::string& path, size_t maxBytes, std::string* error) {
    auto f = File::open(path, File::Mode::Read, 0, error);
    if (!f)
        return std::nullopt;
    std::string out;
    char buf[8192];
    for (;;) {
        auto n = f->read(buf, sizeof buf, error);
        if (!n)
            return std::nullopt;
        if (*n == 0)
            break;
        // Checked before appending, so `out` never grows past the limit: with a limit of 4096, a
        // file of exactly 4096 bytes passes and one of 4097 fails.
        if (out.size() + *n > maxBytes) {
            if (error)
                *error = "file " + path + " is larger than expected";
            return std::nullopt;
        }
        out.append(buf, *n);
    }
    return out;
}

bool writeFileAtomically(const std::string& path, std::string_view data, unsigned permissions, std::string* error) {
    const std::string temp = path + ".tmp";
    auto f = File::open(temp, File::Mode::Truncate, permissions, error);
    if (!f)
        return false;
    // The order matters: the data is synced and the file closed before the rename makes it
    // visible, and the first failing step skips the rest.
    bool ok = f->writeAll(data.data(), data.size(), error) && f->sync(error) && f->close(error) &&
              replaceFile(temp, path, error);
    if (!ok) {
        // Closes the file if a failed step left it open. `ec` keeps the removal from throwing, and
        // `error` still tells of the first failure.
        f.reset();
        std::error_code ec;
        std::filesystem::remove(toPath(temp), ec);
    }
    return ok;
}

} // namespace brantock::platform
