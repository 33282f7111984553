#pragma once

// What the fuzz targets share: a failed property that libFuzzer records as a crash,
// and a scratch folder made once per process, so that an input costs no mkdir.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace fuzzsupport {

// abort() rather than a silent return: libFuzzer keeps the input as crash-<sha1>.
inline void require(bool holds, const char* property) {
    if (holds)
        return;
    std::fprintf(stderr, "property failed: %s\n", property);
    std::abort();
}

// A folder of its own under /dev/shm when there is one (the version record is written
// with fsync, which costs nothing there), else under the system's temporary folder.
// Removed when the process exits normally; a crashed run leaves it for inspection.
inline const std::string& scratchFolder() {
    static const std::string folder = [] {
        std::error_code ec;
        std::filesystem::path root = "/dev/shm";
        if (!std::filesystem::is_directory(root, ec))
            root = std::filesystem::temp_directory_path();
        std::string pattern = (root / "brantock-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        return pattern;
    }();
    static const bool cleanup = [] {
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        });
        return true;
    }();
    (void)cleanup;
    return folder;
}

// Replaces the file's content with `data`.
inline void writeFile(const std::string& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    require(fd >= 0, "the scratch file can be written");
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        require(n > 0, "the scratch file can be written");
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

// The launcher's log also goes to standard output; a fuzzing run would print a line
// for every unreadable input. libFuzzer itself reports on standard error.
inline void silenceStandardOutput() {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 1);
        ::close(null);
    }
}

} // namespace fuzzsupport
