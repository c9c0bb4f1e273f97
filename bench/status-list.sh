#!/usr/bin/env bash
# Benchmark of the main window opening with a queue of a whole library; not part of the test
# suite. Builds the "bench" preset with the Qt part (in build/bench-status-list), makes a queue
# file of COUNT pictures (default 100000: hard links to one small JPEG) in a temporary home, and
# starts the real main window on it RUNS times (default 5), offscreen, each turn a process of its
# own. Prints each turn's figures and their medians beside the goals:
#
#   start to list       from the start of the process to the list holding every entry (< 2 s)
#   start to thumbnails to every entry on screen showing its thumbnail
#   peak RSS            the process's most resident memory (< 80 MiB)
#   settled RSS         its resident memory at the end, the loading's buffers gone
#   stall while filling the largest lateness of a 1 ms timer on the interface thread while
#                       the queue is read back and listed (< 50 ms)
#   stall while scrolling  the same, scrolled from top to bottom in 200 painted steps
#   stall while publishing the same, while 500 pictures are marked published one by one
#
# A missed goal is reported, not turned into a failure.
#
#   COUNT=100000 RUNS=5 bash bench/status-list.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

count=${COUNT:-100000}
runs=${RUNS:-5}
for value in "$count" "$runs"; do
    if ! [[ $value =~ ^[1-9][0-9]*$ ]]; then
        echo "status list bench: COUNT and RUNS must be positive whole numbers" >&2
        exit 2
    fi
done

bash scripts/setup.sh
build=build/bench-status-list
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake --preset bench -B "$build" -DLUMIVISTA_CORE_ONLY=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target lumivista-bench-status-list >/dev/null
program=$build/bench/lumivista-bench-status-list

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 0700 "$scratch/runtime"
export HOME=$scratch XDG_CONFIG_HOME=$scratch/config XDG_STATE_HOME=$scratch/state
export XDG_DATA_HOME=$scratch/data XDG_CACHE_HOME=$scratch/cache XDG_RUNTIME_DIR=$scratch/runtime
export QT_QPA_PLATFORM=offscreen LUMIVISTA_SERVICE=127.0.0.1:9
unset DISPLAY WAYLAND_DISPLAY

quiet() {
    grep -v -e 'does not support propagateSizeHints' -e 'does not support raise' \
        -e 'no network information backend' >&2 || true
}

echo "making a queue of $count pictures in $scratch"
"$program" prepare "$count" 2> >(quiet)
# Each turn starts from the same queue: the failed attempts of the one before leave their marks.
cp -a "$XDG_STATE_HOME" "$scratch/state.kept"

results=$scratch/results
: >"$results"
printf '%-5s %10s %12s %10s %10s %10s %10s %10s\n' turn list-ms thumbs-ms rss-MiB fill-ms \
    scroll-ms publish-ms settled-MiB
for ((turn = 1; turn <= runs; turn++)); do
    rm -rf "$XDG_STATE_HOME"
    cp -a "$scratch/state.kept" "$XDG_STATE_HOME"
    line=$("$program" run "$count" 2> >(quiet))
    echo "$line" >>"$results"
    read -r listed shown rss fill scroll publish settled <<<"$line"
    printf '%-5s %10.1f %12.1f %10.1f %10.1f %10.1f %10.1f %10.1f\n' "$turn" "$listed" "$shown" \
        "$(awk -v kib="$rss" 'BEGIN { print kib / 1024 }')" "$fill" "$scroll" "$publish" \
        "$(awk -v kib="$settled" 'BEGIN { print kib / 1024 }')"
done

median() {
    sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
column() { awk -v c="$1" '{ print $c }' "$results" | median; }
echo
echo "status list with $count queued pictures, medians of $runs turns:"
printf '  start to list             %8.1f ms   (goal < 2000 ms)\n' "$(column 1)"
printf '  start to thumbnails       %8.1f ms\n' "$(column 2)"
printf '  peak RSS                  %8.1f MiB  (goal < 80 MiB)\n' \
    "$(awk -v kib="$(column 3)" 'BEGIN { print kib / 1024 }')"
printf '  settled RSS               %8.1f MiB  (after filling, scrolling and publishing)\n' \
    "$(awk -v kib="$(column 7)" 'BEGIN { print kib / 1024 }')"
printf '  longest stall, filling    %8.1f ms   (goal < 50 ms)\n' "$(column 4)"
printf '  longest stall, scrolling  %8.1f ms   (goal < 50 ms)\n' "$(column 5)"
printf '  longest stall, publishing %8.1f ms   (goal < 50 ms)\n' "$(column 6)"
