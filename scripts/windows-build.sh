#!/usr/bin/env bash
# Cross-builds the Windows launcher (brantock-launcher.exe, brantock-register.exe) with
# MinGW-w64 against the libraries scripts/windows-deps.sh builds from Debian's sources.
# --no-window builds brantock-register.exe alone, without Qt.
# usage: scripts/windows-build.sh [--no-window] [build-folder]   (default build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."

window=ON
deps=()
if [ "${1:-}" = --no-window ]; then
    window=OFF
    deps=(--no-window)
    shift
fi
dir=$(realpath -m "${1:-build-windows}")
start=${EPOCHREALTIME/./}
elapsed() {
    local us=$((${EPOCHREALTIME/./} - start))
    printf '%d.%d s' $((us / 1000000)) $((us / 100000 % 10))
}

prefix=$(scripts/windows-deps.sh "${deps[@]}" | tail -n 1)
echo "== Windows libraries ready after $(elapsed): $prefix"

# The preset mingw-debian-x64 of CMakePresets.json, in the given folder. Libraries
# found earlier stay in CMake's cache; against another prefix they are looked up afresh.
fresh=()
if [ -f "$dir/CMakeCache.txt" ] && [ "$(cat "$dir/.windows-prefix" 2>/dev/null)" != "$prefix" ]; then
    fresh=(--fresh)
fi
BRANTOCK_WINDOWS_PREFIX=$prefix cmake --preset mingw-debian-x64 -B "$dir" "${fresh[@]}" -DBRANTOCK_BUILD_GUI=$window >/dev/null
echo "$prefix" >"$dir/.windows-prefix"
nice -n 19 cmake --build "$dir" -j "${BRANTOCK_WINDOWS_JOBS:-$(nproc)}"
for exe in "$dir/Launcher/app/brantock-launcher.exe" "$dir/tools/brantock-register.exe"; do
    [ -f "$exe" ] && echo "== $(basename "$exe"): $(stat -c %s "$exe") bytes"
done
echo "== Windows build done after $(elapsed)"
