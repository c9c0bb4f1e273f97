#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset, clang) and runs each for a bounded time,
# keeping a corpus per target under build/fuzz/corpus. FUZZ_SECONDS is the time for all
# targets together (default 60); any crash, leak or broken invariant fails the script and
# leaves the input that caused it in build/fuzz/crashes.
set -euo pipefail
cd "$(dirname "$0")/.."

total=${FUZZ_SECONDS:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

mapfile -t targets < <(find build/fuzz/tests/fuzz -maxdepth 1 -type f -name 'fuzz_*' -executable | sort)
if ((${#targets[@]} == 0)); then
    echo "fuzz: no targets were built" >&2
    exit 1
fi
each=$((total / ${#targets[@]}))
((each > 0)) || each=1

mkdir -p build/fuzz/crashes
for target in "${targets[@]}"; do
    name=$(basename "$target")
    corpus=build/fuzz/corpus/$name
    mkdir -p "$corpus"
    echo "fuzz: $name for ${each} s"
    log=build/fuzz/$name.log
    status=0
    "$target" "$corpus" -max_total_time="$each" -max_len=4096 -print_final_stats=1 \
        -artifact_prefix="build/fuzz/crashes/$name-" >"$log" 2>&1 || status=$?
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==|SUMMARY)|invariant broken' "$log" || true
    if ((status != 0)); then
        echo "fuzz: $name failed (exit $status); its output is in $log, the input in build/fuzz/crashes" >&2
        exit 1
    fi
done
echo "fuzz: ${#targets[@]} targets ran without a crash, a leak or a broken invariant"
