#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each on a fresh copy of its
# seed corpus for the given time. Fails when any target crashes, breaks one of its
# properties, leaks or draws a sanitizer report; the input that did it is kept in
# <build-folder>/run/<target>/artifacts/.
# usage: scripts/fuzz.sh [seconds-per-target] [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    echo "usage: scripts/fuzz.sh [seconds-per-target] [build-folder]" >&2
    exit 2
}
[ $# -le 2 ] || usage
seconds=${1:-60}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || usage
dir=$(realpath -m "${2:-build-fuzz}")

scripts/install-deps.sh
cmake -S fuzz -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j 2

# Leaks count as findings; a sanitizer report ends the run (the targets are also
# built without recovery).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for source in fuzz/*_fuzz.cpp; do
    target=$(basename "$source" .cpp)
    work=$dir/run/$target
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/artifacts"
    cp fuzz/corpus/"$target"/* "$work/corpus/"
    options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$work/artifacts/")
    [ -f "fuzz/$target.dict" ] && options+=(-dict="$PWD/fuzz/$target.dict")

    # libFuzzer stops itself after the time given; the timeout only ends a hung run.
    status=0
    (cd "$work" && timeout -k 10 $((seconds + 120)) "$dir/$target" "${options[@]}" corpus) >"$work/log" 2>&1 ||
        status=$?
    if [ $status -eq 0 ] && grep -qE 'ERROR: [A-Za-z]+Sanitizer|runtime error:' "$work/log"; then
        status=1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
    if [ $status -ne 0 ]; then
        tail -n 40 "$work/log"
        echo "== $target FAILED (status $status); log and input in $work"
        failed+=("$target")
        continue
    fi
    echo "== $target: ${runs:-0} runs in $seconds s, $(find "$work/corpus" -type f | wc -l) inputs in its corpus"
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "== fuzzing FAILED: ${failed[*]}"
    exit 1
fi
