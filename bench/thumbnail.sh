#!/usr/bin/env bash
# Benchmarks of the status list's thumbnails; not part of the test suite. Builds the "bench"
# preset with the Qt part (in build/bench-thumbnail, so that bench/run.sh's core-only build is
# left alone), then prints each figure beside its reference:
#
#   1. speed: the thumbnail of a 12-megapixel JPEG against `djpeg -scale 1/8` of the same file
#      (its process start-up taken off). Goal: at most 1.1 x djpeg's time.
#   2. memory: the status list holding COUNT (default 500) entries of 12-megapixel JPEGs,
#      thumbnails kept and pictures not, against the thumbnails' own pixels.
#
# A missed goal is reported, not turned into a failure. The figures are only as quiet as the
# machine: other work on it shows in them.
#
#   RUNS=41 COUNT=500 bash bench/thumbnail.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

runs=${RUNS:-21}
count=${COUNT:-500}
for value in "$runs" "$count"; do
    if ! [[ $value =~ ^[1-9][0-9]*$ ]]; then
        echo "bench: RUNS and COUNT must be positive whole numbers, not '$value'" >&2
        exit 2
    fi
done

bash scripts/setup.sh
if ! command -v djpeg >/dev/null; then
    if ((EUID == 0)); then as_root=(); else as_root=(sudo); fi
    echo "bench: installing libjpeg-turbo-progs for djpeg"
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends \
        libjpeg-turbo-progs
fi

build=build/bench-thumbnail
cmake --preset bench -B "$build" -DLUMIVISTA_CORE_ONLY=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" \
    --target lumivista-bench-thumbnail lumivista-bench-status-memory

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 0700 "$scratch/runtime"
export HOME=$scratch XDG_CONFIG_HOME=$scratch/config XDG_RUNTIME_DIR=$scratch/runtime
export QT_QPA_PLATFORM=offscreen LUMIVISTA_SERVICE=127.0.0.1:9
unset DISPLAY WAYLAND_DISPLAY

echo "== 1. thumbnail speed"
"$build/bench/lumivista-bench-thumbnail" "$scratch" "$runs"
echo
echo "== 2. status list memory"
"$build/bench/lumivista-bench-status-memory" "$scratch" "$count" \
    2> >(grep -v 'does not support propagateSizeHints' >&2)
