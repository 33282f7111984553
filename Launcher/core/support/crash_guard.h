#pragma once

// The entry point's crash guard.

#include <functional>
#include <string>

namespace brantock {

// Runs `body` on the calling (main) thread and reports what ends the process meanwhile
// to "crash.log" in the application directory (replaced, never written through a link):
// - a C++ exception that escapes `body`: "FATAL PANIC: <its message>" and the stack
//   where it was raised, also in the log; the process ends with status 0.
// - a fatal signal on any thread (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT):
//   "FATAL PANIC: signal SIGSEGV" and the stack; the process then dies of that signal,
//   so whoever waits for it, and a core dump, see the real cause. A stack overflow of
//   the calling thread is reported too.
// - on Windows, an exception nobody handles: "FATAL PANIC: exception 0xC0000005" and the
//   stack; the process ends with that code as its status. SIGABRT (abort()) is reported
//   as above and ends it with status 3, as the C runtime's abort does.
// The reports go to "crash.log" in the game folder `app`. Returns 0 when `body`
// returns; the earlier handlers are back in place then.
int runWithCrashGuard(const std::string& app, const std::function<void()>& body);

} // namespace brantock
