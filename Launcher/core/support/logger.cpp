/*
 * Builds one timestamped line per message and writes it, under one lock, to standard output, to
 * the log file if one was opened and to the observer if one is set. The level helpers go through
 * logMessage, which escapes the text, and on to logReport, which does the writing. Until
 * initLogger has opened the file, lines skip it.
 */
#include "core/support/logger.h"

#include "core/support/paths.h"
#include "platform/platform.h"

#include <ctime>
#include <mutex>
#include <optional>

namespace brantock {

namespace {

std::mutex logMu;
std::optional<platform::File> logFile;
std::function<void(const std::string&)> observer;

std::string timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local = platform::localTime(now);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

} // namespace

void initLogger(const std::string& app) {
    // A link in the log's place is replaced by a plain file; anything else that is no
    // file leaves the log on standard output alone.
    auto f = openOwnFile(joinPath(app, "debug.log"), platform::File::Mode::Append, 0644, app);
    // Taken only once the open is over, so other threads can go on logging meanwhile. A failed
    // open leaves logFile as it was.
    std::lock_guard lock(logMu);
    if (f)
        logFile = std::move(f).value();
}

std::string escapeControls(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, because a plain char may be negative for bytes from 0x80 up; those would fail the
    // test below, and UTF-8 text would be escaped instead of passing unchanged.
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\x";
            // High half first: 0x7F gives hex[7] and hex[15], "7F".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void logMessage(std::string_view level, std::string_view message) {
    logReport(level, escapeControls(message));
}

void logReport(std::string_view level, std::string_view text) {
    std::string line = timestamp();
    line.append(" - ").append(level).append(" - ").append(text).append("\n");
    // One lock over all the outputs keeps their lines in the same order.
    std::lock_guard lock(logMu);
    platform::writeStandardOutput(line);
    if (logFile)
        logFile->writeAll(line.data(), line.size());
    if (observer)
        observer(line.substr(0, line.size() - 1));
}

void logInfo(std::string_view message) {
    logMessage("INFO", message);
}
void logWarning(std::string_view message) {
    logMessage("WARNING", message);
}
void logError(std::string_view message) {
    logMessage("ERROR", message);
}

void setLogObserverForTesting(std::function<void(const std::string&)> fn) {
    std::lock_guard lock(logMu);
    observer = std::move(fn);
}

} // namespace brantock
