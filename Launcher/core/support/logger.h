#pragma once

// The log: "debug.log" in the game folder and standard output.

#include <functional>
#include <string>
#include <string_view>

namespace brantock {

// Opens "debug.log" in the game folder `app` for appending. Without it the log goes to
// standard output only.
void initLogger(const std::string& app);

// One line "hh:mm:ss - LEVEL - message" to standard output and to "debug.log",
// each handed to the system in one write. Callable from any thread. Control
// characters in the message are escaped ("\n", "\x1B"), so a name or a server's text
// can never start a line of its own.
void logMessage(std::string_view level, std::string_view message);
// The same without escaping, for a report of several lines the launcher made itself
// (the crash report with its stack).
void logReport(std::string_view level, std::string_view text);
// "\n", "\r", "\t" and "\xHH" for the control characters of `text`.
std::string escapeControls(std::string_view text);
void logInfo(std::string_view message);
void logWarning(std::string_view message);
void logError(std::string_view message);

// Tests only: every line (without its newline) also goes to `observer`; an empty
// function removes it. Called under the log's lock, so it must not log.
void setLogObserverForTesting(std::function<void(const std::string&)> observer);

} // namespace brantock
