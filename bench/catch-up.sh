#!/usr/bin/env bash
# Benchmark of the catch-up scan after downtime; not part of the test suite. Builds the "bench"
# preset and times the scan against find(1) on a home of FOLDERS folders (default 10000) and
# FILES files (default 100000) with NEW photos made after the stamp (default 100), RUNS turns
# each (default 5), warm cache. Goal: the scan at most 1.2 times find's median, and all the new
# photos found. A missed time goal is reported, not turned into a failure; photos not found are.
#
#   FOLDERS=20000 FILES=200000 RUNS=9 bash bench/catch-up.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

folders=${FOLDERS:-10000}
files=${FILES:-100000}
fresh=${NEW:-100}
runs=${RUNS:-5}
for value in "$folders" "$files" "$fresh" "$runs"; do
    if ! [[ $value =~ ^[0-9]+$ ]]; then
        echo "catch-up bench: FOLDERS, FILES, NEW and RUNS must be whole numbers" >&2
        exit 2
    fi
done

bash scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench --target lumivista-bench-catch-up
build/bench/bench/lumivista-bench-catch-up "$folders" "$files" "$fresh" "$runs"
