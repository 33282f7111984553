#pragma once

// Whether the game runs.

namespace brantock {

// Whether a process named "Wow.exe" or "WowClient64.exe" (any letter case) runs.
bool isWowRunning();

} // namespace brantock
