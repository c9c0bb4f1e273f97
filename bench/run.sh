#!/usr/bin/env bash
# Benchmarks of the upload path; not part of the test suite. Builds the "bench" preset, then:
#
#   1. throughput: lumivista-bench-upload and curl each send the same 256 MiB file of random
#      bytes to lumivista-upload-sink (chunked coding, 127.0.0.1), RUNS times each, taking
#      turns, after one untimed warm-up of each. Each side's figure is the median of its runs.
#      With two CPUs or more, the sink is pinned to the last and the clients to the first.
#      The target compares like with like: the uploader's own clock (Start to the answer)
#      against curl's own (%{time_total}); both exclude process start-up. For reference the
#      same ratio is printed on wall-clock and on CPU (user + system) seconds of each whole
#      process, taken with bash's time, and on each side's best run. Target: uploader / curl
#      >= 0.9.
#   2. memory: the uploader's peak RSS (getrusage ru_maxrss) for a 1 MiB file against the
#      256 MiB file, conservatively the largest 256 MiB peak minus the smallest 1 MiB peak.
#      Target: difference <= 8 MiB.
#   3. cancel latency: lumivista-bench-cancel with its defaults. Target: maximum <= 100 ms.
#
# Missed targets are reported, not turned into a failure, and so is a Cancel that hangs (the
# cancel benchmark gives up on it after 10 s): the exit status is non-zero only when something
# could not be built or run, an upload failed, or the sink did not receive what curl sent.
#
#   RUNS=5 bash bench/run.sh       # more runs per side (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

runs=${RUNS:-3}
if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
    echo "bench: RUNS must be a positive whole number, not '$runs'" >&2
    exit 2
fi

# Compilers, CMake, Boost and curl; the benchmarks need nothing else.
bash scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench --parallel "$(nproc)"

bin=build/bench/bench
work=$(mktemp -d "${TMPDIR:-/tmp}/lumivista-bench.XXXXXX")
sink_pid=""
cleanup() {
    if [[ -n $sink_pid ]]; then
        kill -TERM "$sink_pid" 2>/dev/null || true
        wait "$sink_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# The benchmarks keep their own scratch files here too, so nothing outlives the script.
export TMPDIR=$work

fail() {
    echo "bench: $*" >&2
    if [[ -s $work/sink.log ]]; then
        echo "bench: the sink's last words:" >&2
        tail -n 5 "$work/sink.log" >&2
    fi
    exit 1
}

# The median of the numbers on standard input (the lower middle one for an even count).
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
minimum() { sort -g | head -n 1; }
maximum() { sort -g | tail -n 1; }
# The value of key in a "RESULT key=value ..." line on standard input.
result_value() { grep '^RESULT ' | tr ' ' '\n' | sed -n "s/^$1=//p"; }
mib_per_s() {
    awk -v bytes="$1" -v seconds="$2" 'BEGIN { printf "%.1f", bytes / 1048576 / seconds }'
}

large=$work/large.mp4
small=$work/small.mp4
large_bytes=$((256 * 1024 * 1024))
small_bytes=$((1024 * 1024))
echo "bench: writing a 256 MiB and a 1 MiB file of random bytes to $work"
head -c "$large_bytes" /dev/urandom >"$large"
head -c "$small_bytes" /dev/urandom >"$small"

# The sink on one CPU and the clients on another, as if the service were on another machine.
# Left to the scheduler, the two sometimes share a CPU and sometimes not, and the throughput
# figures jump between runs by a third.
sink_pin=()
client_pin=()
cpus=$(nproc)
if ((cpus >= 2)) && command -v taskset >/dev/null; then
    sink_pin=(taskset -c "$((cpus - 1))")
    client_pin=(taskset -c 0)
    echo "bench: the sink runs on CPU $((cpus - 1)), the uploader and curl on CPU 0"
fi

"${sink_pin[@]}" "$bin/lumivista-upload-sink" >"$work/sink.port" 2>"$work/sink.log" &
sink_pid=$!
port=""
for _ in $(seq 100); do
    if [[ $(wc -l <"$work/sink.port") -ge 1 ]]; then
        port=$(head -n 1 "$work/sink.port")
        break
    fi
    kill -0 "$sink_pid" 2>/dev/null || fail "the sink ended before it printed its port"
    sleep 0.1
done
[[ $port =~ ^[0-9]+$ ]] || fail "the sink printed no port within 10 s"
echo "bench: sink on 127.0.0.1:$port (pid $sink_pid)"

url=http://127.0.0.1:$port/upload
# Both sides are run under bash's time: wall-clock, user and system seconds of the whole
# process, start-up included. CPU time is less disturbed than wall-clock time by whatever else
# the machine is doing, so it is shown alongside.
TIMEFORMAT='%R %U %S'
# Uploads $2 with curl; writes curl's own seconds to $1.out and "wall user system" to $1.time.
timed_curl() {
    { time "${client_pin[@]}" curl -sS --fail -o /dev/null -w '%{time_total}\n' -T "$2" -X POST \
        -H 'Transfer-Encoding: chunked' "$url" >"$1.out" 2>"$1.err"; } 2>"$1.time" || {
        cat "$1.err" >&2
        fail "curl could not upload $2 to the sink"
    }
}
# The same for the uploader; $1.out receives its report.
timed_upload() {
    { time "${client_pin[@]}" "$bin/lumivista-bench-upload" --timeout 60 "$2" "$port" \
        >"$1.out" 2>"$1.err"; } 2>"$1.time" || {
        cat "$1.out" "$1.err" >&2
        fail "lumivista-bench-upload failed on $2"
    }
}
wall_of() { awk '{ print $1 }' "$1.time"; }
cpu_of() { awk '{ printf "%.3f\n", $2 + $3 }' "$1.time"; }

# --- 1. Throughput --------------------------------------------------------------------------
echo
echo "== Throughput: 256 MiB, $runs runs each (after one warm-up each) =="
timed_upload "$work/warm" "$large"
timed_curl "$work/warm" "$large"
printf '%-4s %-9s %12s %10s %9s %11s %13s\n' run side "own clock s" "MiB/s" "wall s" "CPU s" \
    "peak RSS KiB"
for name in upload.seconds upload.wall upload.cpu upload.rss curl.seconds curl.wall curl.cpu; do
    : >"$work/$name"
done
for run in $(seq "$runs"); do
    timed_upload "$work/run" "$large"
    seconds=$(result_value seconds <"$work/run.out")
    rss=$(result_value peak_rss_kib <"$work/run.out")
    echo "$seconds" >>"$work/upload.seconds"
    wall_of "$work/run" >>"$work/upload.wall"
    cpu_of "$work/run" >>"$work/upload.cpu"
    echo "$rss" >>"$work/upload.rss"
    printf '%-4s %-9s %12s %10s %9s %11s %13s\n' "$run" uploader "$seconds" \
        "$(mib_per_s "$large_bytes" "$seconds")" "$(wall_of "$work/run")" \
        "$(cpu_of "$work/run")" "$rss"

    timed_curl "$work/run" "$large"
    seconds=$(head -n 1 "$work/run.out")
    echo "$seconds" >>"$work/curl.seconds"
    wall_of "$work/run" >>"$work/curl.wall"
    cpu_of "$work/run" >>"$work/curl.cpu"
    printf '%-4s %-9s %12s %10s %9s %11s %13s\n' "$run" curl "$seconds" \
        "$(mib_per_s "$large_bytes" "$seconds")" "$(wall_of "$work/run")" \
        "$(cpu_of "$work/run")" -
done

# Every curl body must have reached the sink whole: this checks the sink as much as curl.
curl_bodies=$(grep -c ": $large_bytes body bytes" "$work/sink.log" || true)
((curl_bodies == runs + 1)) ||
    fail "the sink logged $curl_bodies bodies of $large_bytes bytes," \
        "expected $((runs + 1)) from curl"

upload_seconds=$(median <"$work/upload.seconds")
curl_seconds=$(median <"$work/curl.seconds")
upload_wall=$(median <"$work/upload.wall")
curl_wall=$(median <"$work/curl.wall")
upload_cpu=$(median <"$work/upload.cpu")
curl_cpu=$(median <"$work/curl.cpu")
upload_rate=$(mib_per_s "$large_bytes" "$upload_seconds")
curl_rate=$(mib_per_s "$large_bytes" "$curl_seconds")
ratio=$(awk -v u="$upload_seconds" -v c="$curl_seconds" 'BEGIN { printf "%.3f", c / u }')
wall_ratio=$(awk -v u="$upload_wall" -v c="$curl_wall" 'BEGIN { printf "%.3f", c / u }')
cpu_ratio=$(awk -v u="$upload_cpu" -v c="$curl_cpu" 'BEGIN { printf "%.3f", c / u }')
upload_best=$(minimum <"$work/upload.seconds")
curl_best=$(minimum <"$work/curl.seconds")
best_ratio=$(awk -v u="$upload_best" -v c="$curl_best" 'BEGIN { printf "%.3f", c / u }')
throughput_met=$(awk -v r="$ratio" 'BEGIN { print (r >= 0.9) ? "met" : "NOT met" }')
echo "median, own clocks: uploader $upload_rate MiB/s, curl $curl_rate MiB/s," \
    "ratio $ratio (target >= 0.9: $throughput_met)"
echo "median, wall-clock: uploader $(mib_per_s "$large_bytes" "$upload_wall") MiB/s," \
    "curl $(mib_per_s "$large_bytes" "$curl_wall") MiB/s, ratio $wall_ratio (reference)"
echo "median CPU seconds: uploader $upload_cpu, curl $curl_cpu," \
    "curl/uploader $cpu_ratio (reference)"
echo "best, own clocks: uploader $(mib_per_s "$large_bytes" "$upload_best") MiB/s," \
    "curl $(mib_per_s "$large_bytes" "$curl_best") MiB/s, ratio $best_ratio (reference)"

# --- 2. Memory ------------------------------------------------------------------------------
echo
echo "== Peak RSS: 1 MiB against 256 MiB, $runs runs =="
: >"$work/small.rss"
for run in $(seq "$runs"); do
    timed_upload "$work/run" "$small"
    rss=$(result_value peak_rss_kib <"$work/run.out")
    echo "$rss" >>"$work/small.rss"
    echo "run $run: 1 MiB file, peak RSS $rss KiB"
done
small_rss=$(minimum <"$work/small.rss")
large_rss=$(maximum <"$work/upload.rss")
rss_difference=$((large_rss - small_rss))
memory_met=$( ((rss_difference <= 8192)) && echo met || echo "NOT met")
echo "largest 256 MiB peak $large_rss KiB - smallest 1 MiB peak $small_rss KiB" \
    "= $rss_difference KiB" \
    "(target <= 8192 KiB: $memory_met)"

# --- 3. Cancel latency ----------------------------------------------------------------------
echo
echo "== Cancel latency =="
# Status 3: a Cancel did not return within 10 s. That is a measurement (the target missed by
# far), not a failure to run, so it goes into the summary like any other result.
cancel_status=0
"$bin/lumivista-bench-cancel" >"$work/cancel.out" 2>"$work/cancel.err" || cancel_status=$?
grep -v '^RESULT ' "$work/cancel.out" || true
cat "$work/cancel.err" >&2
if ((cancel_status == 3)); then
    cancel_median=-
    cancel_p95=-
    cancel_max="> 10000 ms (hung)"
    cancel_runs="stopped early"
    cancel_met="NOT met"
elif ((cancel_status != 0)); then
    fail "lumivista-bench-cancel failed (status $cancel_status)"
else
    cancel_median=$(result_value median_ms <"$work/cancel.out")
    cancel_p95=$(result_value p95_ms <"$work/cancel.out")
    cancel_max="$(result_value max_ms <"$work/cancel.out") ms"
    cancel_runs="$(result_value iterations <"$work/cancel.out") runs"
    cancel_met=$(result_value target_met <"$work/cancel.out")
    [[ $cancel_max != " ms" ]] || fail "lumivista-bench-cancel printed no result"
    [[ $cancel_met == yes ]] && cancel_met=met || cancel_met="NOT met"
fi

# --- Summary --------------------------------------------------------------------------------
echo
echo "== Summary =="
row() { printf '%-38s %-24s %-14s %s\n' "$@"; }
row measure value target result
row "uploader, 256 MiB (median of $runs)" "$upload_rate MiB/s" "" ""
row "curl, 256 MiB (median of $runs)" "$curl_rate MiB/s" "" ""
row "uploader / curl" "$ratio" ">= 0.9" "$throughput_met"
row "  same on wall / CPU / best (reference)" "$wall_ratio / $cpu_ratio / $best_ratio" "" ""
row "peak RSS, 1 MiB / 256 MiB" "$small_rss / $large_rss KiB" "" ""
row "peak RSS difference" "$rss_difference KiB" "<= 8192 KiB" "$memory_met"
row "cancel, median / p95 ($cancel_runs)" "$cancel_median / $cancel_p95 ms" "" ""
row "cancel, maximum" "$cancel_max" "<= 100 ms" "$cancel_met"
