#!/usr/bin/env bash
# Benchmark of the queue's durable writes; not part of the test suite. Builds the "bench" preset
# and posts COUNT pictures (default 1000) one by one to the queue's writer thread, each timed
# from its post to the end of its commit. Goal: worst under 20 ms. The queue file is made under
# TMPDIR (default /tmp): point it at the disk the state folder is on to measure that disk.
#
#   COUNT=5000 TMPDIR=$HOME/.local/state bash bench/queue.sh
set -euo pipefail
cd "$(dirname "$0")/.."

count=${COUNT:-1000}
if ! [[ $count =~ ^[1-9][0-9]*$ ]]; then
    echo "queue bench: COUNT must be a positive whole number" >&2
    exit 2
fi

bash scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench --target lumivista-bench-queue-writes
build/bench/bench/lumivista-bench-queue-writes "$count"
