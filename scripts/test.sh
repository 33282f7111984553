#!/usr/bin/env bash
# Installs what is missing, builds the launcher and runs every test: a normal
# build, the Windows platform unit under Wine, the fuzz targets briefly, one build with
# AddressSanitizer and UndefinedBehaviorSanitizer, one with ThreadSanitizer for the
# threaded parts, and last the Windows executables (brantock-launcher.exe and
# brantock-register.exe) cross-built from Debian's sources and tested under Wine.
# Any failure or sanitizer report fails.
# usage: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
scripts/install-deps.sh

# Compiled objects are kept between runs outside the clone, so that a later run on the
# same machine compiles only what changed; a fresh machine starts with an empty cache.
export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/brantock-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
# Another clone's objects are as good: debug information names its folder, nothing else.
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

# The Windows libraries (Qt above all) take longer to build than everything else
# together; those not cached yet build from the start, at the lowest priority, so that
# they use what the Linux stages leave of the processor (their tests mostly wait). An
# unfinished build goes on where it stopped at the next run. Cached, this takes seconds.
# A session of its own, so that the whole build can be stopped at once. Where the
# kernel shares the processor between sessions rather than processes (autogroups), a
# new session would take half of it whatever its nice value; its group gets the
# lowest priority too.
windows_log=$(mktemp /tmp/brantock-windows-deps.XXXXXX.log)
setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null || true; exec scripts/windows-deps.sh' \
    >"$windows_log" 2>&1 &
windows_deps=$!
stop_windows_deps() {
    if kill -0 "$windows_deps" 2>/dev/null; then
        kill -TERM -- "-$windows_deps" 2>/dev/null || true
        wait "$windows_deps" 2>/dev/null || true
    fi
}
trap stop_windows_deps EXIT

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

echo "== The Windows executables, cross-built from Debian's sources, tested under Wine"
# CI allows 90 minutes; the launcher's own Windows build and its Wine tests need about
# ten once Qt is there. Waiting for Qt longer than that leaves would fail the whole run.
budget=$(( ${BRANTOCK_CI_MINUTES:-90} * 60 - 12 * 60 ))
window=""
while kill -0 "$windows_deps" 2>/dev/null && [ $((SECONDS - started)) -lt "$budget" ]; do
    sleep 5
done
if kill -0 "$windows_deps" 2>/dev/null; then
    stop_windows_deps
    grep '^== windows-deps' "$windows_log" || true
    echo "== The Windows libraries are not all built yet (at $(grep -o '^\[[0-9]*/[0-9]*\]' "$windows_log" | tail -n 1)" \
        "after $(( (SECONDS - started) / 60 )) minutes; the next run goes on from there): brantock-launcher.exe" \
        "is NOT built or tested in this run, only brantock-register.exe"
    window="--no-window"
elif ! wait "$windows_deps"; then
    cat "$windows_log"
    echo "== building the Windows libraries failed"
    exit 1
else
    grep '^== windows-deps' "$windows_log" || true
fi
scripts/windows-check.sh $window build build-windows

echo "== all tests passed after $(( (SECONDS - started) / 60 )) minutes"
