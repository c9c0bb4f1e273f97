#!/usr/bin/env bash
# Benchmark of the interface thread during a large catch-up; not part of the test suite. Builds
# the "bench" preset with the Qt part (in build/bench-catch-up-stall), then RUNS times (default
# 3), each turn in a fresh temporary home: keeps a watch point, makes COUNT new pictures
# (default 20000) in folders of 100, and starts the real program offscreen in the automatic
# mode, whose catch-up finds them all, lets them settle and queues them. Prints each turn's
# figures and their medians beside the goal:
#
#   until queued        from the window's creation to every picture in the status list
#   longest stall       the largest lateness of a 1 ms timer on the interface thread meanwhile
#                       (goal <= 50 ms)
#   stalls over 50 ms   how many times it was later than that
#
# A missed goal is reported, not turned into a failure.
#
#   COUNT=20000 RUNS=3 bash bench/catch-up-stall.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

count=${COUNT:-20000}
runs=${RUNS:-3}
for value in "$count" "$runs"; do
    if ! [[ $value =~ ^[1-9][0-9]*$ ]]; then
        echo "catch-up stall bench: COUNT and RUNS must be positive whole numbers" >&2
        exit 2
    fi
done

bash scripts/setup.sh
build=build/bench-catch-up-stall
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake --preset bench -B "$build" -DLUMIVISTA_CORE_ONLY=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target lumivista-bench-catch-up-stall >/dev/null
program=$build/bench/lumivista-bench-catch-up-stall

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export QT_QPA_PLATFORM=offscreen LUMIVISTA_SERVICE=127.0.0.1:9
unset DISPLAY WAYLAND_DISPLAY

quiet() {
    grep -v -e 'does not support propagateSizeHints' -e 'does not support raise' \
        -e 'no network information backend' >&2 || true
}

results=$scratch/results
: >"$results"
printf '%-5s %12s %12s %12s\n' turn queued-ms stall-ms over-50ms
for ((turn = 1; turn <= runs; turn++)); do
    home=$scratch/home-$turn
    mkdir -p "$home"
    mkdir -m 0700 "$home/.runtime"
    export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_STATE_HOME=$home/.local/state
    export XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache
    export XDG_RUNTIME_DIR=$home/.runtime
    "$program" prepare "$count" 2> >(quiet)
    line=$("$program" run "$count" 2> >(quiet))
    echo "$line" >>"$results"
    read -r queued stall over <<<"$line"
    printf '%-5s %12s %12s %12s\n' "$turn" "$queued" "$stall" "$over"
    rm -rf "$home"
done

median() {
    sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
column() { awk -v c="$1" '{ print $c }' "$results" | median; }
echo
echo "catch-up of $count new pictures at the start, medians of $runs turns:"
printf '  until all queued       %10.1f ms\n' "$(column 1)"
printf '  longest stall          %10.1f ms   (goal <= 50 ms)\n' "$(column 2)"
printf '  stalls over 50 ms      %10s\n' "$(column 3)"
