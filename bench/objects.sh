#!/usr/bin/env bash
# Benchmark of the photos' store in S3 against the data folder and against the store itself;
# not part of the test suite. Builds lumivista-server and lumivista-publish in the "bench"
# preset, starts a throw-away RADOS Gateway on loopback (scripts/rgw.sh), writes COUNT (default
# 8) files of SIZE_MIB (default 64) MiB of random bytes, then, RUNS times (default 3), taking
# turns:
#
#   direct   COUNT curl PUTs at once straight into a bucket of the gateway (signed here with
#            openssl, the body unsigned as the service's own client sends it): what the store
#            itself takes.
#   s3       COUNT lumivista-publish at once, all of one account, into one lumivista-server with
#            --objects s3://BUCKET on the same gateway.
#   folder   the same into one lumivista-server that keeps the photos in its data folder.
#
# lumivista-publish sends each file with the multipart exchange (--no-resume), one request per
# file as the PUTs are. Each side's time runs from the moment its COUNT clients are started to
# the last answer, and its figure is the median of the runs; each run has fresh buckets, data
# folders and accounts, so that no upload is a duplicate of another.
#
# Goal: the s3 side at least 0.7 of the direct side's speed. A missed goal is reported, not a
# failure; the exit status is non-zero only when something could not be built or run, or an
# upload was not stored.
#
#   RUNS=5 COUNT=8 SIZE_MIB=64 bash bench/objects.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

runs=${RUNS:-3}
count=${COUNT:-8}
size_mib=${SIZE_MIB:-64}
for setting in "RUNS=$runs" "COUNT=$count" "SIZE_MIB=$size_mib"; do
    if ! [[ ${setting#*=} =~ ^[1-9][0-9]*$ ]]; then
        echo "bench: ${setting%%=*} must be a positive whole number, not '${setting#*=}'" >&2
        exit 2
    fi
done

bash scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench --parallel "$(nproc)" --target lumivista-server lumivista-publish

bin=$PWD/build/bench
server_bin=$bin/server/lumivista-server
publish_bin=$bin/publish/lumivista-publish
work=$(mktemp -d "${TMPDIR:-/tmp}/lumivista-objects-bench.XXXXXX")
server_pid=""
rgw_started=""
stop() {
    if [[ -n $1 ]]; then
        kill -TERM "$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
    fi
}
cleanup() {
    stop "$server_pid"
    [[ -z $rgw_started ]] || bash scripts/rgw.sh stop "$work/rgw" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
    echo "bench: $*" >&2
    if [[ -s $work/server.log ]]; then
        echo "bench: last lines of the server's log:" >&2
        tail -n 5 "$work/server.log" >&2
    fi
    exit 1
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
mib_per_s() {
    awk -v bytes="$1" -v seconds="$2" 'BEGIN { printf "%.1f", bytes / 1048576 / seconds }'
}
now_ns() { date +%s%N; }
seconds_since() { awk -v a="$1" -v b="$(now_ns)" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }

rgw_started=yes
bash scripts/rgw.sh start "$work/rgw" >"$work/rgw.out" 2>&1 ||
    { cat "$work/rgw.out" >&2; fail "the gateway did not start"; }
set -a
# shellcheck disable=SC1091
source "$work/rgw/rgw.env"
set +a
# A request to the gateway with curl, signed here (Signature Version 4 over openssl, the body
# unsigned): curl 7.88's own --aws-sigv4 signs large bodies wrongly.
#   s3_curl METHOD PATH QUERY [curl options...]
hmac_hex() { printf '%s' "$2" | openssl dgst -sha256 -mac HMAC -macopt "hexkey:$1" | sed 's/.*= //'; }
s3_curl() {
    local method=$1 path=$2 query=$3
    shift 3
    local host=${AWS_ENDPOINT_URL#http://} when day scope canonical to_sign key signature
    when=$(date -u +%Y%m%dT%H%M%SZ)
    day=${when%%T*}
    scope="$day/$AWS_REGION/s3/aws4_request"
    canonical=$(printf '%s\n%s\n%s\nhost:%s\nx-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:%s\n\n%s\nUNSIGNED-PAYLOAD' \
        "$method" "$path" "$query" "$host" "$when" "host;x-amz-content-sha256;x-amz-date")
    to_sign=$(printf 'AWS4-HMAC-SHA256\n%s\n%s\n%s' "$when" "$scope" \
        "$(printf '%s' "$canonical" | sha256sum | cut -d' ' -f1)")
    key=$(printf '%s' "$day" | openssl dgst -sha256 -mac HMAC \
        -macopt "key:AWS4$AWS_SECRET_ACCESS_KEY" | sed 's/.*= //')
    key=$(hmac_hex "$key" "$AWS_REGION")
    key=$(hmac_hex "$key" s3)
    key=$(hmac_hex "$key" aws4_request)
    signature=$(hmac_hex "$key" "$to_sign")
    curl -s -S --max-time 600 -X "$method" -H "x-amz-date: $when" \
        -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" -H "Authorization: AWS4-HMAC-SHA256 \
Credential=$AWS_ACCESS_KEY_ID/$scope, SignedHeaders=host;x-amz-content-sha256;x-amz-date, \
Signature=$signature" "$@" "$AWS_ENDPOINT_URL$path${query:+?$query}"
}

file_bytes=$((size_mib * 1024 * 1024))
total_bytes=$((file_bytes * count))
echo "bench: writing $count files of $size_mib MiB of random bytes"
for index in $(seq "$count"); do
    head -c "$file_bytes" /dev/urandom >"$work/clip$index.mp4"
done

make_bucket() {
    local status
    status=$(s3_curl PUT "/$1" "" -o /dev/null -w '%{http_code}') ||
        fail "curl could not make bucket $1"
    [[ $status == 200 ]] || fail "making bucket $1 was answered $status"
}

# Objects in bucket $1 of the files' size.
objects_of_size() {
    s3_curl GET "/$1" "list-type=2" | grep -o "<Size>$file_bytes</Size>" | wc -l
}

# Starts lumivista-server with the options given; sets server_pid and server_port.
start_server() {
    rm -rf "$work/server-data"
    : >"$work/server.log"
    "$server_bin" --listen 127.0.0.1:0 --data "$work/server-data" --hash-passes 1 \
        --hash-memory 1 "$@" 2>"$work/server.log" &
    server_pid=$!
    server_port=""
    for _ in $(seq 300); do
        server_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' "$work/server.log")
        [[ -z $server_port ]] || return 0
        kill -0 "$server_pid" 2>/dev/null || fail "lumivista-server ended before it listened"
        sleep 0.1
    done
    fail "lumivista-server did not listen within 30 s"
}

stop_server() {
    stop "$server_pid"
    server_pid=""
}

# The COUNT files at once with lumivista-publish, as one account "$1" (the service allows only
# a few new accounts per address), each process with a copy of its settings; sets elapsed.
publish_all() {
    local prefix=$1 index
    rm -rf "$work/config-$prefix"
    echo "bench-password-$prefix" | XDG_CONFIG_HOME=$work/config-$prefix \
        LUMIVISTA_SERVICE=127.0.0.1:$server_port timeout 60 "$publish_bin" register \
        "$prefix" "$prefix@example.com" >"$work/register.out" 2>&1 ||
        { cat "$work/register.out" >&2; fail "lumivista-publish could not register"; }
    for index in $(seq "$count"); do
        rm -rf "$work/config-$prefix-$index"
        cp -r "$work/config-$prefix" "$work/config-$prefix-$index"
    done
    sync
    local started pids=()
    started=$(now_ns)
    for index in $(seq "$count"); do
        XDG_CONFIG_HOME=$work/config-$prefix-$index LUMIVISTA_SERVICE=127.0.0.1:$server_port \
            timeout 600 "$publish_bin" --no-resume "$work/clip$index.mp4" \
            >"$work/publish$index.out" 2>&1 &
        pids+=($!)
    done
    for index in "${!pids[@]}"; do
        wait "${pids[$index]}" ||
            { cat "$work/publish$((index + 1)).out" >&2; fail "lumivista-publish failed"; }
    done
    elapsed=$(seconds_since "$started")
    for index in $(seq "$count"); do
        grep -q "clip$index.mp4: published" "$work/publish$index.out" ||
            { cat "$work/publish$index.out" >&2; fail "clip$index.mp4 was not published"; }
    done
}

# The COUNT files at once with curl PUTs into bucket $1; sets elapsed.
put_all() {
    local bucket=$1 index started pids=()
    make_bucket "$bucket"
    sync
    started=$(now_ns)
    for index in $(seq "$count"); do
        s3_curl PUT "/$bucket/clip$index.mp4" "" -T "$work/clip$index.mp4" -H "Expect:" \
            -o /dev/null -f &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do
        wait "$pid" || fail "a curl PUT failed"
    done
    elapsed=$(seconds_since "$started")
}

echo "bench: load average before the runs: $(uptime | sed "s/.*load average: //")"
echo
echo "== $count uploads of $size_mib MiB at once over loopback, $runs runs each =="
printf '%-4s %-8s %9s %10s\n' run side seconds MiB/s
sides=(direct s3 folder)
for side in "${sides[@]}"; do : >"$work/$side.seconds"; done
for run in $(seq "$runs"); do
    # A different side goes first in each run, so that no side always meets a cold cache.
    for turn in 0 1 2; do
        side=${sides[(run + turn) % 3]}
        case $side in
        direct)
            put_all "direct$run"
            stored=$(objects_of_size "direct$run")
            ;;
        s3)
            make_bucket "photos$run"
            start_server --objects "s3://photos$run"
            publish_all "s3-$run"
            stop_server
            stored=$(objects_of_size "photos$run")
            ;;
        folder)
            start_server
            publish_all "folder-$run"
            stop_server
            stored=$(find "$work/server-data/photos" -type f -size "${file_bytes}c" | wc -l)
            ;;
        esac
        ((stored == count)) || fail "the $side side stored $stored files of $size_mib MiB, not $count"
        echo "$elapsed" >>"$work/$side.seconds"
        printf '%-4s %-8s %9s %10s\n' "$run" "$side" "$elapsed" "$(mib_per_s "$total_bytes" "$elapsed")"
    done
done
load=$(uptime | sed 's/.*load average: //')

direct_seconds=$(median <"$work/direct.seconds")
s3_seconds=$(median <"$work/s3.seconds")
folder_seconds=$(median <"$work/folder.seconds")
ratio=$(awk -v s="$s3_seconds" -v d="$direct_seconds" 'BEGIN { printf "%.3f", d / s }')
ratio_met=$(awk -v r="$ratio" 'BEGIN { print (r >= 0.7) ? "met" : "NOT met" }')
folder_ratio=$(awk -v s="$s3_seconds" -v f="$folder_seconds" 'BEGIN { printf "%.3f", f / s }')

echo
echo "== summary ($count x $size_mib MiB, medians of $runs runs; load average after: $load) =="
printf '%-44s %10s %10s\n' "" seconds MiB/s
printf '%-44s %10s %10s\n' "direct: curl PUTs into the gateway" "$direct_seconds" \
    "$(mib_per_s "$total_bytes" "$direct_seconds")"
printf '%-44s %10s %10s\n' "s3: lumivista-server --objects s3://..." "$s3_seconds" \
    "$(mib_per_s "$total_bytes" "$s3_seconds")"
printf '%-44s %10s %10s\n' "folder: lumivista-server, data folder" "$folder_seconds" \
    "$(mib_per_s "$total_bytes" "$folder_seconds")"
echo "s3 speed / direct speed: $ratio (goal at least 0.7: $ratio_met)"
echo "s3 speed / folder speed: $folder_ratio"
