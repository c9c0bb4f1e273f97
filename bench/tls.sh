#!/usr/bin/env bash
# Upload over TLS: the program's transport against curl, to the same TLS sink, in one run.
#
#   bash bench/tls.sh                        # RUNS=5 turns per side, SIZE_MIB=1024
#
# Builds the "bench" preset, starts lumivista-tls-upload-sink (OpenSSL through Asio, with an
# authority and a certificate it makes for 127.0.0.1), then alternates, RUNS times:
#   - lumivista-bench-upload --tls: CUploadRequest exactly as the program sends a file (4,096-byte
#     pieces, a chunk each), timed from Start to the answer;
#   - curl -T with chunked coding and no Expect, trusting the same authority, %{time_total}.
# Each side's figure is the median of its runs; the CPU seconds (user + system, under bash's
# time) are shown too, as they are less disturbed by the rest of the machine. Goal: uploader /
# curl >= 1.0 in throughput. Exits 1 when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

runs=${RUNS:-5}
size_mib=${SIZE_MIB:-1024}
[[ $runs =~ ^[1-9][0-9]*$ && $size_mib =~ ^[1-9][0-9]*$ ]] || {
    echo "bench: RUNS and SIZE_MIB must be positive whole numbers" >&2
    exit 2
}

bash scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench --target lumivista-tls-upload-sink lumivista-bench-upload

bin=build/bench/bench
work=$(mktemp -d "${TMPDIR:-/tmp}/lumivista-tls-bench.XXXXXX")
sink_pid=""
cleanup() {
    if [[ -n $sink_pid ]]; then
        kill -TERM "$sink_pid" 2>/dev/null || true
        wait "$sink_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/file"
"$bin/lumivista-tls-upload-sink" "$work/authority.pem" >"$work/sink.out" 2>"$work/sink.err" &
sink_pid=$!
port=""
for _ in $(seq 100); do
    port=$(sed -n 's/^PORT //p' "$work/sink.out")
    [[ -n $port ]] && break
    sleep 0.1
done
[[ -n $port ]] || { echo "bench: the TLS sink did not start" >&2; cat "$work/sink.err" >&2; exit 1; }

TIMEFORMAT='%U %S'
: >"$work/upload"
: >"$work/curl"
for turn in $(seq "$runs"); do
    { time "$bin/lumivista-bench-upload" --timeout 120 --tls "$work/authority.pem" "$work/file" \
        "$port" >"$work/upload.out"; } 2>"$work/upload.cpu" || {
        cat "$work/upload.out" >&2
        exit 1
    }
    seconds=$(sed -n 's/^RESULT .*seconds=\([0-9.]*\).*/\1/p' "$work/upload.out")
    echo "$seconds $(awk '{print $1 + $2}' "$work/upload.cpu")" >>"$work/upload"
    { time curl -sS --fail --cacert "$work/authority.pem" -o /dev/null -w '%{time_total}\n' \
        -T "$work/file" -X POST -H 'Transfer-Encoding: chunked' -H 'Expect:' \
        "https://127.0.0.1:$port/upload" >"$work/curl.out"; } 2>"$work/curl.cpu" || exit 1
    echo "$(cat "$work/curl.out") $(awk '{print $1 + $2}' "$work/curl.cpu")" >>"$work/curl"
    echo "turn $turn: uploader $(tail -1 "$work/upload") / curl $(tail -1 "$work/curl") (s, cpu s)"
done

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
upload_s=$(cut -d' ' -f1 "$work/upload" | median)
curl_s=$(cut -d' ' -f1 "$work/curl" | median)
upload_cpu=$(cut -d' ' -f2 "$work/upload" | median)
curl_cpu=$(cut -d' ' -f2 "$work/curl" | median)
awk -v size="$size_mib" -v u="$upload_s" -v c="$curl_s" -v uc="$upload_cpu" -v cc="$curl_cpu" \
    'BEGIN {
        printf "uploader over TLS: %.3f s (%.0f MiB/s), %.2f CPU s\n", u, size / u, uc
        printf "curl over TLS:     %.3f s (%.0f MiB/s), %.2f CPU s\n", c, size / c, cc
        printf "uploader / curl: %.2f (goal >= 1.0)\n", c / u
    }'
