#!/usr/bin/env bash
# Benchmarks of the upload path; not part of the test suite. Builds the "bench" preset, then:
#
#   1. throughput: three clients send the same file of SIZE_MIB MiB of random bytes (default
#      1024) to lumivista-upload-sink (chunked coding, 127.0.0.1), RUNS times each, taking
#      turns, after one untimed warm-up of each:
#        - lumivista-bench-upload, the uploader;
#        - curl -T with chunked coding (and no Expect, like the uploader);
#        - the limit: the uploader's own request, recorded byte for byte beforehand (head,
#          4,096-byte chunks with their framing, last chunk) and handed to the kernel whole
#          with sendfile(2) by lumivista-bench-sendfile, so that no byte passes through a
#          process.
#      Each side's figure is the median of its runs, on its own clock: the uploader from Start
#      to the answer, curl's %{time_total}, the limit from connect to the answer; none counts
#      process start-up. It is done twice: pinned (with two CPUs or more, the sink on the last
#      and the clients on the first, as if the service were on another machine) and unpinned
#      (both free to share the CPUs, as on a user's machine). For reference the ratio to curl is
#      also printed on wall-clock and CPU (user + system) seconds of each whole process, taken
#      with bash's time, and on each side's best run.
#      Goals: uploader / curl >= 1.0, pinned and unpinned; uploader / limit >= 0.8.
#   2. memory: the uploader's peak RSS (getrusage ru_maxrss) for a 1 MiB file against the
#      large file, conservatively the largest large-file peak of either throughput pass minus
#      the smallest 1 MiB peak. Goal: difference <= 8 MiB.
#   3. cancel latency: lumivista-bench-cancel with its defaults. Goal: maximum <= 100 ms.
#
# Missed goals are reported, not turned into a failure, and so is a Cancel that hangs (the
# cancel benchmark gives up on it after 10 s): the exit status is non-zero only when something
# could not be built or run, an upload failed, or the sink did not receive what curl or the
# limit sent. The figures are only as quiet as the machine: other work on it shows in them.
#
#   RUNS=9 SIZE_MIB=2048 bash bench/run.sh    # more runs per side (default 5), a larger file
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

runs=${RUNS:-5}
if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
    echo "bench: RUNS must be a positive whole number, not '$runs'" >&2
    exit 2
fi
size_mib=${SIZE_MIB:-1024}
if ! [[ $size_mib =~ ^[1-9][0-9]*$ ]]; then
    echo "bench: SIZE_MIB must be a positive whole number, not '$size_mib'" >&2
    exit 2
fi

# Compilers, CMake, Boost and curl; the benchmarks need nothing else.
bash scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench --parallel "$(nproc)"

bin=build/bench/bench
work=$(mktemp -d "${TMPDIR:-/tmp}/lumivista-bench.XXXXXX")
sink_pid=""
sink_log=""
recorder_pid=""
stop_sink() {
    if [[ -n $sink_pid ]]; then
        kill -TERM "$sink_pid" 2>/dev/null || true
        wait "$sink_pid" 2>/dev/null || true
        sink_pid=""
    fi
}
cleanup() {
    stop_sink
    if [[ -n $recorder_pid ]]; then
        kill -TERM "$recorder_pid" 2>/dev/null || true
        wait "$recorder_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# The benchmarks keep their own scratch files here too, so nothing outlives the script.
export TMPDIR=$work

fail() {
    echo "bench: $*" >&2
    if [[ -n $sink_log && -s $sink_log ]]; then
        echo "bench: the sink's last words:" >&2
        tail -n 5 "$sink_log" >&2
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
# How many times faster the first is than the second: seconds of the second over the first.
speed_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b / a }'; }
at_least() { awk -v r="$1" -v goal="$2" 'BEGIN { print (r >= goal) ? "met" : "NOT met" }'; }
# Prints the port a program wrote as the first line of $1, once it is there; $2 is its pid.
await_port() {
    local port=""
    for _ in $(seq 100); do
        if [[ $(wc -l <"$1") -ge 1 ]]; then
            port=$(head -n 1 "$1")
            break
        fi
        kill -0 "$2" 2>/dev/null || return 1
        sleep 0.1
    done
    [[ $port =~ ^[0-9]+$ ]] || return 1
    echo "$port"
}

large=$work/large.mp4
small=$work/small.mp4
request=$work/request.http
large_bytes=$((size_mib * 1024 * 1024))
small_bytes=$((1024 * 1024))
echo "bench: writing a $size_mib MiB and a 1 MiB file of random bytes to $work"
head -c "$large_bytes" /dev/urandom >"$large"
head -c "$small_bytes" /dev/urandom >"$small"

# The limit's request: what the uploader sends for the large file, recorded as it arrives.
"$bin/lumivista-bench-sendfile" record "$request" >"$work/record.out" 2>"$work/record.err" &
recorder_pid=$!
record_port=$(await_port "$work/record.out" "$recorder_pid") ||
    fail "the recorder printed no port within 10 s: $(cat "$work/record.err")"
"$bin/lumivista-bench-upload" --timeout 300 "$large" "$record_port" >"$work/record.upload" \
    2>&1 || fail "lumivista-bench-upload could not send to the recorder: $(cat "$work/record.upload")"
wait "$recorder_pid" || fail "the recorder failed: $(cat "$work/record.err")"
recorder_pid=""
request_body_bytes=$(result_value body_bytes <"$work/record.out")
echo "bench: recorded the uploader's request, $(result_value request_bytes <"$work/record.out")" \
    "bytes in $(result_value chunks <"$work/record.out") data chunks, to $request"

sink_pin=()
client_pin=()
cpus=$(nproc)
can_pin=no
if ((cpus >= 2)) && command -v taskset >/dev/null; then
    can_pin=yes
fi

# Starts the sink, under the command prefix in the arguments (taskset, or nothing).
start_sink() {
    sink_log=$work/sink.$mode.log
    # A port file of its own: the background child may not yet have emptied a reused one.
    "$@" "$bin/lumivista-upload-sink" >"$work/sink.$mode.port" 2>"$sink_log" &
    sink_pid=$!
    port=$(await_port "$work/sink.$mode.port" "$sink_pid") ||
        fail "the sink printed no port within 10 s"
    url=http://127.0.0.1:$port/upload
    echo "bench: sink on 127.0.0.1:$port (pid $sink_pid)"
}

# Each side is run under bash's time: wall-clock, user and system seconds of the whole process,
# start-up included. CPU time is less disturbed than wall-clock time by whatever else the
# machine is doing, so it is shown alongside.
TIMEFORMAT='%R %U %S'
# Uploads $2 with curl; writes curl's own seconds to $1.out and "wall user system" to $1.time.
timed_curl() {
    { time "${client_pin[@]}" curl -sS --fail -o /dev/null -w '%{time_total}\n' -T "$2" -X POST \
        -H 'Transfer-Encoding: chunked' -H 'Expect:' "$url" >"$1.out" 2>"$1.err"; } \
        2>"$1.time" || {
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
# The same for the limit, which sends the recorded request.
timed_sendfile() {
    { time "${client_pin[@]}" "$bin/lumivista-bench-sendfile" send "$request" "$port" \
        >"$1.out" 2>"$1.err"; } 2>"$1.time" || {
        cat "$1.out" "$1.err" >&2
        fail "lumivista-bench-sendfile could not send the recorded request"
    }
}
wall_of() { awk '{ print $1 }' "$1.time"; }
cpu_of() { awk '{ printf "%.3f\n", $2 + $3 }' "$1.time"; }

# --- 1. Throughput --------------------------------------------------------------------------
# One pass of the three contenders; $mode names it (pinned or unpinned) and the files it keeps.
throughput_pass() {
    echo
    echo "== Throughput, $mode: $size_mib MiB, $runs runs each (after one warm-up each) =="
    if [[ $mode == pinned ]]; then
        sink_pin=(taskset -c "$((cpus - 1))")
        client_pin=(taskset -c 0)
        echo "bench: the sink runs on CPU $((cpus - 1)), the clients on CPU 0"
    else
        sink_pin=()
        client_pin=()
        echo "bench: the sink and the clients share the $cpus CPUs as the scheduler likes"
    fi
    start_sink "${sink_pin[@]}"
    timed_upload "$work/warm" "$large"
    timed_curl "$work/warm" "$large"
    timed_sendfile "$work/warm"
    printf '%-4s %-9s %12s %10s %9s %9s %13s\n' run side "own clock s" "MiB/s" "wall s" "CPU s" \
        "peak RSS KiB"
    local side name seconds rss
    for side in upload curl sendfile; do
        for name in seconds wall cpu; do
            : >"$work/$mode.$side.$name"
        done
    done
    : >"$work/$mode.upload.rss"
    for run in $(seq "$runs"); do
        for side in upload curl sendfile; do
            rss=-
            case $side in
            upload)
                timed_upload "$work/run" "$large"
                seconds=$(result_value seconds <"$work/run.out")
                rss=$(result_value peak_rss_kib <"$work/run.out")
                echo "$rss" >>"$work/$mode.upload.rss"
                ;;
            curl)
                timed_curl "$work/run" "$large"
                seconds=$(head -n 1 "$work/run.out")
                ;;
            sendfile)
                timed_sendfile "$work/run"
                seconds=$(result_value seconds <"$work/run.out")
                ;;
            esac
            echo "$seconds" >>"$work/$mode.$side.seconds"
            wall_of "$work/run" >>"$work/$mode.$side.wall"
            cpu_of "$work/run" >>"$work/$mode.$side.cpu"
            printf '%-4s %-9s %12s %10s %9s %9s %13s\n' "$run" "$side" "$seconds" \
                "$(mib_per_s "$large_bytes" "$seconds")" "$(wall_of "$work/run")" \
                "$(cpu_of "$work/run")" "$rss"
        done
    done
    stop_sink

    # Every body curl and the limit sent must have reached the sink whole: this checks the sink
    # as much as them. The uploader checks its own answer.
    local curl_bodies limit_bodies
    curl_bodies=$(grep -c ": $large_bytes body bytes" "$sink_log" || true)
    ((curl_bodies == runs + 1)) ||
        fail "the sink logged $curl_bodies bodies of $large_bytes bytes," \
            "expected $((runs + 1)) from curl"
    limit_bodies=$(grep -c ": $request_body_bytes body bytes" "$sink_log" || true)
    # The uploader's bodies have the same size as the recorded one.
    ((limit_bodies == 2 * (runs + 1))) ||
        fail "the sink logged $limit_bodies bodies of $request_body_bytes bytes," \
            "expected $((2 * (runs + 1))) from the uploader and the limit"

    local upload curl limit
    upload=$(median <"$work/$mode.upload.seconds")
    curl=$(median <"$work/$mode.curl.seconds")
    limit=$(median <"$work/$mode.sendfile.seconds")
    rate[$mode.upload]=$(mib_per_s "$large_bytes" "$upload")
    rate[$mode.curl]=$(mib_per_s "$large_bytes" "$curl")
    rate[$mode.limit]=$(mib_per_s "$large_bytes" "$limit")
    ratio[$mode.curl]=$(speed_ratio "$upload" "$curl")
    ratio[$mode.limit]=$(speed_ratio "$upload" "$limit")
    ratio[$mode.wall]=$(speed_ratio "$(median <"$work/$mode.upload.wall")" \
        "$(median <"$work/$mode.curl.wall")")
    ratio[$mode.cpu]=$(speed_ratio "$(median <"$work/$mode.upload.cpu")" \
        "$(median <"$work/$mode.curl.cpu")")
    ratio[$mode.best]=$(speed_ratio "$(minimum <"$work/$mode.upload.seconds")" \
        "$(minimum <"$work/$mode.curl.seconds")")
    cpu[$mode]="$(median <"$work/$mode.upload.cpu") / $(median <"$work/$mode.curl.cpu") /"
    cpu[$mode]+=" $(median <"$work/$mode.sendfile.cpu")"
    met[$mode.curl]=$(at_least "${ratio[$mode.curl]}" 1.0)
    met[$mode.limit]=$(at_least "${ratio[$mode.limit]}" 0.8)
    echo "median, own clocks: uploader ${rate[$mode.upload]} MiB/s, curl ${rate[$mode.curl]}" \
        "MiB/s, limit ${rate[$mode.limit]} MiB/s"
    echo "uploader / curl ${ratio[$mode.curl]} (goal >= 1.0: ${met[$mode.curl]})," \
        "uploader / limit ${ratio[$mode.limit]} (goal >= 0.8: ${met[$mode.limit]})"
    echo "uploader / curl on wall-clock ${ratio[$mode.wall]}, on CPU seconds" \
        "${ratio[$mode.cpu]}, on the best runs ${ratio[$mode.best]} (reference)"
}

declare -A rate ratio met cpu
modes=()
if [[ $can_pin == yes ]]; then
    modes+=(pinned)
else
    echo "bench: fewer than two CPUs or no taskset: the pinned pass cannot run"
fi
modes+=(unpinned)
for mode in "${modes[@]}"; do
    throughput_pass
done

# --- 2. Memory ------------------------------------------------------------------------------
echo
echo "== Peak RSS: 1 MiB against $size_mib MiB, $runs runs =="
mode=memory
start_sink
: >"$work/small.rss"
for run in $(seq "$runs"); do
    timed_upload "$work/run" "$small"
    rss=$(result_value peak_rss_kib <"$work/run.out")
    echo "$rss" >>"$work/small.rss"
    echo "run $run: 1 MiB file, peak RSS $rss KiB"
done
stop_sink
small_rss=$(minimum <"$work/small.rss")
large_rss=$(cat "$work"/*.upload.rss | maximum)
rss_difference=$((large_rss - small_rss))
memory_met=$( ((rss_difference <= 8192)) && echo met || echo "NOT met")
echo "largest $size_mib MiB peak $large_rss KiB - smallest 1 MiB peak $small_rss KiB" \
    "= $rss_difference KiB (goal <= 8192 KiB: $memory_met)"

# --- 3. Cancel latency ----------------------------------------------------------------------
echo
echo "== Cancel latency =="
# Status 3: a Cancel did not return within 10 s. That is a measurement (the goal missed by far), not a failure to run, so it goes into the summary like any other result.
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
echo "== Summary: $size_mib MiB, medians of $runs runs ($(uptime | sed 's/.*load/load/')) =="
row() { printf '%-44s %-26s %-13s %s\n' "$@"; }
row measure value goal result
for mode in "${modes[@]}"; do
    row "uploader / curl / limit, $mode" \
        "${rate[$mode.upload]} / ${rate[$mode.curl]} / ${rate[$mode.limit]} MiB/s" "" ""
    row "  uploader / curl, $mode" "${ratio[$mode.curl]}" ">= 1.0" "${met[$mode.curl]}"
    row "  uploader / sendfile limit, $mode" "${ratio[$mode.limit]}" ">= 0.8" \
        "${met[$mode.limit]}"
    row "  / curl on wall / CPU / best (reference)" \
        "${ratio[$mode.wall]} / ${ratio[$mode.cpu]} / ${ratio[$mode.best]}" "" ""
    row "  CPU s, uploader / curl / limit" "${cpu[$mode]}" "" ""
done
row "peak RSS, 1 MiB / $size_mib MiB" "$small_rss / $large_rss KiB" "" ""
row "peak RSS difference" "$rss_difference KiB" "<= 8192 KiB" "$memory_met"
row "cancel, median / p95 ($cancel_runs)" "$cancel_median / $cancel_p95 ms" "" ""
row "cancel, maximum" "$cancel_max" "<= 100 ms" "$cancel_met"
