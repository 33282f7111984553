#!/usr/bin/env bash
# Installs what is missing, builds the launcher and runs every test: a normal
# build, the Windows platform unit and brantock-register.exe under Wine, the fuzz
# targets briefly, one build with AddressSanitizer and UndefinedBehaviorSanitizer, and
# one with ThreadSanitizer for the threaded parts.
# Any failure or sanitizer report fails.
# usage: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

build() { # dir, extra cmake arguments...
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

# Some tests start a stand-in game and others need none running. Where the system
# allows it, the tests get a process table of their own, so that nothing else on the
# machine (another checkout's tests, a real game) can be taken for theirs.
isolate=()
if unshare -pf --mount-proc true 2>/dev/null; then
    isolate=(unshare -pf --mount-proc)
fi

runtests() { # dir, extra ctest arguments...
    local dir=$1
    shift
    "${isolate[@]}" ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 "$@"
}

echo "== layer rules"
scripts/check-layers.sh

echo "== normal build"
build build
runtests build

echo "== Windows side of the core, cross-compiled and run under Wine"
scripts/wine-check.sh build-wine

echo "== brantock-register.exe, cross-built from Debian's sources, its tests under Wine"
scripts/windows-check.sh --no-window build build-windows

echo "== Fuzz targets, a few seconds each"
scripts/fuzz.sh 5 build-fuzz

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
build build-asan -DBRANTOCK_SANITIZE=address,undefined -DBRANTOCK_BUILD_BENCH=OFF
runtests build-asan

echo "== ThreadSanitizer (threaded parts)"
build build-tsan -DBRANTOCK_SANITIZE=thread -DBRANTOCK_BUILD_GUI=OFF -DBRANTOCK_BUILD_BENCH=OFF
# ThreadSanitizer of g++ 12 cannot map its shadow memory with the kernel's full
# address randomisation; run it without.
setarch "$(uname -m)" -R "${isolate[@]}" ctest --test-dir build-tsan -j "$jobs" --output-on-failure --timeout 600 -L threaded

echo "== all tests passed"
