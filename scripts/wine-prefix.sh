#!/usr/bin/env bash
# Makes a Wine prefix of the launcher's own at the given folder on the first run and
# keeps it for later runs (delete it to start afresh). Prints the environment to use it:
#   eval "$(scripts/wine-prefix.sh build-wine/wineprefix)"
# usage: scripts/wine-prefix.sh folder
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 folder" >&2; exit 2; }
prefix=$(realpath -m "$1")
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installer: nothing here needs .NET or a browser.
export WINEDLLOVERRIDES="mscoree,mshtml="

if [ ! -f "$WINEPREFIX/.brantock-ready" ]; then
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    if ! (unset DISPLAY WAYLAND_DISPLAY && timeout 300 wineboot -i) >"$WINEPREFIX.wineboot.log" 2>&1; then
        cat "$WINEPREFIX.wineboot.log" >&2
        echo "== wineboot failed or timed out" >&2
        exit 1
    fi
    # The registry is written when the server ends; wait for it once.
    timeout 60 wineserver -w
    touch "$WINEPREFIX/.brantock-ready"
    echo "== Wine prefix made in $WINEPREFIX" >&2
fi
printf 'export WINEPREFIX=%q WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES=%q\n' "$WINEPREFIX" "$WINEDLLOVERRIDES"
