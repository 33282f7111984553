#pragma once

// Shared fixtures: a temporary game folder that the launcher takes for its own,
// the log lines a test produced, and the one test server of the test program.

#include "core/support/game_folder.h"
#include "http_server.h"

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The test program's server; its URL is the launcher's base URL for the whole run.
TestServer& server();

class TempAppDir {
public:
    // A new empty temporary folder, removed with everything in it at the end.
    TempAppDir();
    ~TempAppDir();
    TempAppDir(const TempAppDir&) = delete;
    TempAppDir& operator=(const TempAppDir&) = delete;

    const std::string& path() const { return dir; }
    // The folder as a game folder that the launcher's parts are handed.
    brantock::GameFolder folder() const { return brantock::GameFolder(dir); }
    std::string join(std::string_view relative) const;
    // Writes a file below the folder, creating its folders.
    void write(std::string_view relative, std::string_view content, unsigned mode = 0644) const;
    std::string read(std::string_view relative) const;
    bool exists(std::string_view relative) const;

private:
    std::string dir;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    // Lines whose message (after the time and level) contains `text`.
    int count(std::string_view text) const;
    bool has(std::string_view text) const { return count(text) > 0; }
    // Whether a line has exactly this level and message.
    bool hasLine(std::string_view level, std::string_view message) const;

private:
    mutable std::mutex mu;
    std::vector<std::string> captured;
};

std::string randomBytes(size_t size, unsigned seed = 1);

// "http://127.0.0.1:<port>/" for a port nothing listens on: a server that cannot be reached.
std::string unreachableURL();

// Polls `condition` for up to `seconds`; true as soon as it holds.
bool waitFor(const std::function<bool()>& condition, double seconds = 10);
std::string md5Hex(std::string_view data);

} // namespace testsupport
