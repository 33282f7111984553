#!/usr/bin/env bash
# Installs, with apt-get, every Debian 12 package that building, testing,
# benchmarking and the demo need. Does nothing when they are all present.
# usage: scripts/install-deps.sh
set -euo pipefail

packages=(
    # build
    g++ cmake ninja-build pkg-config git ccache
    # dpkg-source, which unpacks the source packages scripts/windows-deps.sh builds
    dpkg-dev
    # libraries
    qt6-base-dev qt6-qpa-plugins qt6-l10n-tools libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
    zlib1g-dev libzstd-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    # tests, benchmarks and the demo
    fonts-dejavu-core curl nginx openssl xvfb minisign zstd
    # the demo's window on a Wayland desktop without X
    qt6-wayland
    # the Windows side, cross-compiled and run under Wine
    g++-mingw-w64-x86-64-posix wine wine64
    # the Windows window photographed and pressed under Wine on Xvfb
    x11-apps netpbm xdotool
    # the fuzz targets: clang++ and its libFuzzer and sanitizer runtimes
    clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
