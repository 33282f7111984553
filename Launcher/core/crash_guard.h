#pragma once

// The entry point's crash guard.

#include <functional>

namespace brantock {

// Runs `body` on the calling (main) thread. A failure that escapes it is written,
// with the stack where it was raised, to the log and to "crash.log" in the
// application directory, and the process ends with status 0. Returns 0 otherwise.
int runWithCrashGuard(const std::function<void()>& body);

} // namespace brantock
