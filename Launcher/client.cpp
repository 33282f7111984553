/*
 * Sorts a file name into its subfolder and download address, and holds the process-wide switch
 * that picks the game executable. The first match wins, so client binaries never reach the ".exe"
 * test.
 */
#include "client.h"

#include "config.h"
#include "downloader.h"
#include "paths.h"
#include "text.h"

#include <atomic>

namespace brantock {

namespace {
std::atomic<bool> sourceClientMode{false};
} // namespace

const std::vector<std::string>& kzrLeftovers() {
    static const std::vector<std::string> list = {"Kazrune.dll", joinPath("Utils", "KazruneHost.exe"), "kzr-assets"};
    return list;
}

bool isClientBinary(std::string_view filename) {
    for (auto name : clientBinaries)
        if (name == filename)
            return true;
    return false;
}

// The flag tells a match, not the folder: a client binary gives an empty folder with true.
std::pair<std::string, bool> appBinarySubdir(std::string_view filename) {
    if (isClientBinary(filename))
        return {"", true};
    return kzrSubdir(filename);
}

std::string downloadBaseURL(std::string_view filename) {
    if (isClientBinary(filename))
        return EXE64DownloadURL();
    if (kzrSubdir(filename).second)
        return KZRDownloadURL();
    if (endsWithNoCase(filename, ".exe"))
        return EXEDownloadURL();
    return MPQDownloadURL();
}

bool isSourceClientMode() { return sourceClientMode.load(); }
// Returns the mode from before, swapped in one step: of two callers turning it on, only one can
// see false.
bool exchangeSourceClientMode(bool on) { return sourceClientMode.exchange(on); }

std::string gameExecutable() { return isSourceClientMode() ? "WowClient64.exe" : "Wow.exe"; }

bool legacyEntry(std::string_view filename) { return filename == "Wow.exe" || filename == "Kazrune"; }

} // namespace brantock
