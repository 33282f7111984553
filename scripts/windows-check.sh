#!/usr/bin/env bash
# Builds the Windows executables (scripts/windows-build.sh) and runs their tests under
# Wine: the Linux build's test programs, configured to drive the .exe files, labelled
# "wine". Fails when the build or a test fails. --no-window: brantock-register.exe alone.
# usage: scripts/windows-check.sh [--no-window] [linux-build-folder] [windows-build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."

options=()
if [ "${1:-}" = --no-window ]; then
    options=(--no-window)
    shift
fi
linux=$(realpath -m "${1:-build}")
windows=$(realpath -m "${2:-build-windows}")
start=${EPOCHREALTIME/./}
elapsed() {
    local us=$((${EPOCHREALTIME/./} - start))
    printf '%d.%d s' $((us / 1000000)) $((us / 100000 % 10))
}

scripts/windows-build.sh "${options[@]}" "$windows"
eval "$(scripts/wine-prefix.sh "$windows/wineprefix")"
echo "== Windows build and Wine prefix ready after $(elapsed)"

# Only this prefix's server and programs are ended, and only when something went wrong.
trap 'rc=$?; [ $rc -eq 0 ] || wineserver -k 2>/dev/null || true; exit $rc' EXIT

cmake -S . -B "$linux" -G Ninja -DBRANTOCK_WINDOWS_BUILD="$windows" -DBRANTOCK_WINEPREFIX="$WINEPREFIX" >/dev/null
cmake --build "$linux" -j "$(nproc)"
ctest --test-dir "$linux" -L wine -j "$(nproc)" --output-on-failure --timeout 600
echo "== Windows executables under Wine passed in $(elapsed)"
