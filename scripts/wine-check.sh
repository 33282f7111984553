#!/usr/bin/env bash
# Cross-compiles the Windows side of the core with MinGW-w64 and runs its check
# program under Wine, in a Wine prefix of its own that is made on the first run.
# Fails when a check fails; skips only when the cross-compiler is missing.
# usage: scripts/wine-check.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."

dir=$(realpath -m "${1:-build-wine}")
compiler=x86_64-w64-mingw32-g++-posix
if ! command -v "$compiler" >/dev/null 2>&1; then
    echo "== Wine check SKIPPED: $compiler is not installed (Debian package g++-mingw-w64-x86-64-posix)"
    exit 0
fi

start=${EPOCHREALTIME/./}
elapsed() { # seconds since the start, with tenths
    local us=$((${EPOCHREALTIME/./} - start))
    printf '%d.%d s' $((us / 1000000)) $((us / 100000 % 10))
}

cmake -S tests/windows -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-w64-x86_64.cmake" \
    >/dev/null
cmake --build "$dir" -j 2
echo "== cross-compiled after $(elapsed)"

eval "$(scripts/wine-prefix.sh "$dir/wineprefix")"
# No window: the checks are console programs.
unset DISPLAY WAYLAND_DISPLAY

# Only this prefix's server and programs are ended, and only when something went wrong.
trap 'rc=$?; [ $rc -eq 0 ] || wineserver -k 2>/dev/null || true; exit $rc' EXIT

run() { # program: runs it under Wine with a time limit; fails the script when it fails
    local rc=0
    timeout 300 wine "$dir/$1" || rc=$?
    if [ $rc -ne 0 ]; then
        [ $rc -eq 124 ] && echo "== $1 did not end within 300 s"
        echo "== Wine check FAILED: $1 ended with status $rc, after $(elapsed)"
        exit 1
    fi
}
rm -rf "$dir/work"
run platform_wine_test.exe
run resource_check.exe
echo "== Wine check passed in $(elapsed)"
