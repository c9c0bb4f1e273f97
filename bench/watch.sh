#!/usr/bin/env bash
# Benchmarks of the new-picture watcher; not part of the test suite. Builds the "bench" preset
# (with Qt switched on in a build folder of its own, since the watcher's report path needs it),
# installs inotify-tools for the reference when it is missing, then prints:
#
#   1. watch setup: the tree watcher against inotifywait -r on the same tree of FOLDERS
#      folders (default 10000), median of RUNS turns each (default 5). Goal: ratio <= 1.0.
#   2. report latency: PICTURES pictures (default 100) written and closed one every 37 ms while
#      a real CPictureWatcher watches; the time from each close to its report, median and
#      worst. Goal: both between 1,000 and 1,100 ms (the settle second is the floor).
#
# Missed goals are reported, not turned into a failure. The figures are only as quiet as the
# machine: other work on it shows in them.
#
#   FOLDERS=20000 RUNS=9 PICTURES=200 bash bench/watch.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

folders=${FOLDERS:-10000}
runs=${RUNS:-5}
pictures=${PICTURES:-100}
for value in "$folders" "$runs" "$pictures"; do
    if ! [[ $value =~ ^[1-9][0-9]*$ ]]; then
        echo "watch bench: FOLDERS, RUNS and PICTURES must be positive whole numbers" >&2
        exit 2
    fi
done

bash scripts/setup.sh
if ! command -v inotifywait >/dev/null; then
    if ((EUID == 0)); then
        apt-get install -y inotify-tools >/dev/null
    else
        sudo apt-get install -y inotify-tools >/dev/null
    fi
fi

build=build/bench-watch
cmake --preset bench -B "$build" -DLUMIVISTA_CORE_ONLY=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" \
    --target lumivista-bench-watch-setup lumivista-bench-watch-latency

"$build/bench/lumivista-bench-watch-setup" "$folders" "$runs"
echo
"$build/bench/lumivista-bench-watch-latency" "$pictures" 37
