#pragma once

// Files of a stand-in game folder: PE images built byte by byte, and files that
// cannot be deleted.

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace testsupport {

inline constexpr uint16_t machineI386 = 0x014C;
inline constexpr uint16_t machineAMD64 = 0x8664;

inline void putLittle(std::string& bytes, size_t offset, uint32_t value, int size) {
    for (int i = 0; i < size; ++i)
        bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// The smallest PE image the loader would start to read: an MS-DOS header naming
// `lfanew` (at least 0x40, past the MS-DOS header), the "PE\0\0" signature there
// and a COFF file header for `machine`.
inline std::string peImage(uint16_t machine, uint32_t lfanew = 0x80) {
    std::string bytes(size_t(lfanew) + 4 + 20, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    putLittle(bytes, 0x3C, lfanew, 4);
    bytes.replace(lfanew, 4, std::string("PE\0\0", 4));
    putLittle(bytes, lfanew + 4, machine, 2); // Machine
    putLittle(bytes, lfanew + 6, 1, 2);       // NumberOfSections
    putLittle(bytes, lfanew + 20, 0xE0, 2);   // SizeOfOptionalHeader
    putLittle(bytes, lfanew + 22, 0x0102, 2); // Characteristics: executable, 32-bit
    return bytes;
}

// A file that cannot be deleted while the guard lives. An ordinary user cannot
// delete it from a read-only folder; root ignores folder permissions, so for root
// the file gets the immutable attribute instead.
class LockedFile {
public:
    explicit LockedFile(std::string path) : file(std::move(path)) {
        if (::geteuid() != 0) {
            folder = file.substr(0, file.find_last_of('/'));
            isLocked = ::chmod(folder.c_str(), 0555) == 0;
            error = std::generic_category().message(EACCES);
        } else {
            isLocked = setImmutable(true);
            error = std::generic_category().message(EPERM);
        }
    }
    ~LockedFile() { unlock(); }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    bool locked() const { return isLocked; }
    // The error text a deletion attempt reports while locked.
    const std::string& deletionError() const { return error; }

    void unlock() {
        if (!isLocked)
            return;
        isLocked = false;
        if (!folder.empty())
            ::chmod(folder.c_str(), 0755);
        else
            setImmutable(false);
    }

private:
    bool setImmutable(bool on) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }

    std::string file;
    std::string folder;
    std::string error;
    bool isLocked = false;
};

} // namespace testsupport
