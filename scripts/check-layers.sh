#!/usr/bin/env bash
# Fails when an include reaches up a layer (platform < core < controller < ui < app) or,
# inside core/, up a room (support < net < game < register < files < download <
# launcher), when a file outside ui/ and app/ includes Qt, or when units of one layer
# include each other in a cycle.
# usage: scripts/check-layers.sh
set -euo pipefail
cd "$(dirname "$0")/../Launcher"

rank() {
    case $1 in
    platform) echo 0 ;; core) echo 1 ;; controller) echo 2 ;; ui) echo 3 ;; app) echo 4 ;; *) echo 9 ;;
    esac
}

room_rank() {
    case $1 in
    support) echo 0 ;; net) echo 1 ;; game) echo 2 ;; register) echo 3 ;; files) echo 4 ;;
    download) echo 5 ;; launcher) echo 6 ;; *) echo 9 ;;
    esac
}

bad=0
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
for file in */*.h */*.cpp core/*/*.h core/*/*.cpp; do
    [ -e "$file" ] || continue
    layer=${file%%/*}
    unit=${file%.*}
    room=
    if [ "$layer" = core ]; then
        room=${file#core/}
        if [ "$room" = "${room#*/}" ]; then
            echo "$file: a core unit lives in one of core's rooms"
            bad=1
            continue
        fi
        room=${room%%/*}
        if [ "$(room_rank "$room")" = 9 ]; then
            echo "$file: core/$room/ is not a known room"
            bad=1
        fi
    fi
    while IFS= read -r inc; do
        target=${inc%%/*}
        if [ "$target" = "$inc" ]; then
            echo "$file: #include \"$inc\" does not name its layer's folder"
            bad=1
        elif [ "$(rank "$target")" -gt "$(rank "$layer")" ]; then
            echo "$file: #include \"$inc\" reaches up from $layer/ to $target/"
            bad=1
        elif [ "$target" = "$layer" ] && [ "${inc%.*}" != "$unit" ]; then
            echo "$unit ${inc%.*}" >>"$edges"
        fi
        if [ -n "$room" ] && [ "$target" = core ]; then
            to=${inc#core/}
            to=${to%%/*}
            if [ "$(room_rank "$to")" -gt "$(room_rank "$room")" ]; then
                echo "$file: #include \"$inc\" reaches up from core/$room/ to core/$to/"
                bad=1
            fi
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
    if [ "$(rank "$layer")" -lt 3 ] && grep -qE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<Q' "$file"; then
        echo "$file: includes Qt below the window layer"
        bad=1
    fi
done
# tsort reports a loop among the units of a layer.
if ! sort -u "$edges" | tsort >/dev/null 2>"$edges.err"; then
    echo "include cycle between units:"
    cat "$edges.err"
    bad=1
fi
rm -f "$edges.err"
[ $bad -eq 0 ] && echo "== layers: every include points down, no cycles"
exit $bad
