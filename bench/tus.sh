#!/usr/bin/env bash
# Benchmark of the resumable uploads against the multipart exchange; not part of the test
# suite. Builds lumivista-server, lumivista-publish and lumivista-bench-cut-relay in the
# "bench" preset, writes one file of SIZE_MIB (default 1024) MiB of random bytes, then, RUNS
# times (default 3), against a fresh lumivista-server on loopback with a data folder of its own
# and a fresh account per side (so that no upload is a duplicate of another), taking turns:
#
#   multipart   lumivista-publish --no-resume FILE: the one chunked multipart POST.
#   resumable   lumivista-publish FILE: OPTIONS, the SHA-256 of the whole file, the creation,
#               then PATCHes of 8 MiB, each with its checksum (CRC-32C, which the
#               service offers).
#   curl        curl -X PATCH -T FILE: the same bytes in one PATCH to an upload created
#               beforehand (outside the clock) with curl.
#
# Each side's time is the wall-clock of its client process (for curl, of the PATCH alone), and
# its figure the median of the runs. The SHA-256 of the whole file that the resumable side
# reads before its creation is timed on its own too (openssl dgst -sha256 of the same file,
# cached as the client finds it), for what it costs of the resumable side's time.
#
# Then once, the bytes on the wire: lumivista-publish sends the file through
# lumivista-bench-cut-relay, which counts the client bytes it passes on to the service, first
# without a cut, then cutting the link at 25 %, 50 % and 75 % of the file's size (the client
# goes on after each cut, within the same run, from where the service holds the file). The
# uncut count is the file plus the protocol's heads; the goal is the cut count at most 1.05 of
# the file plus those heads. The service's answers are not counted (a few hundred bytes each).
#
# Goals: the resumable side at least 0.9 of the multipart side's speed; the bytes on the wire
# as above. A missed goal is reported, not a failure; the exit status is non-zero only when
# something could not be built or run, or an upload was not stored.
#
#   RUNS=5 SIZE_MIB=2048 bash bench/tus.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

runs=${RUNS:-3}
size_mib=${SIZE_MIB:-1024}
for setting in "RUNS=$runs" "SIZE_MIB=$size_mib"; do
    if ! [[ ${setting#*=} =~ ^[1-9][0-9]*$ ]]; then
        echo "bench: ${setting%%=*} must be a positive whole number, not '${setting#*=}'" >&2
        exit 2
    fi
done

bash scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench --parallel "$(nproc)" \
    --target lumivista-server lumivista-publish lumivista-bench-cut-relay

bin=$PWD/build/bench
server_bin=$bin/server/lumivista-server
publish_bin=$bin/publish/lumivista-publish
relay_bin=$bin/bench/lumivista-bench-cut-relay
work=$(mktemp -d "${TMPDIR:-/tmp}/lumivista-tus-bench.XXXXXX")
server_pid=""
relay_pid=""
stop() {
    if [[ -n $1 ]]; then
        kill -TERM "$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
    fi
}
cleanup() {
    stop "$relay_pid"
    stop "$server_pid"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
export TMPDIR=$work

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

file=$work/clip.mp4
file_bytes=$((size_mib * 1024 * 1024))
echo "bench: writing $size_mib MiB of random bytes to $file"
head -c "$file_bytes" /dev/urandom >"$file"
file_sha256=$(sha256sum "$file" | cut -d' ' -f1)

# A fresh server with an empty data folder and cheap password hashes (registration is not what
# is measured); sets server_pid and server_port.
start_server() {
    rm -rf "$work/server-data"
    : >"$work/server.log"
    "$server_bin" --listen 127.0.0.1:0 --data "$work/server-data" --hash-passes 1 \
        --hash-memory 1 2>"$work/server.log" &
    server_pid=$!
    server_port=""
    for _ in $(seq 100); do
        server_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' "$work/server.log")
        [[ -z $server_port ]] || return 0
        kill -0 "$server_pid" 2>/dev/null || fail "lumivista-server ended before it listened"
        sleep 0.1
    done
    fail "lumivista-server did not listen within 10 s"
}

stop_server() {
    stop "$server_pid"
    server_pid=""
    rm -rf "$work/server-data"
}

# Registers account $1 with lumivista-publish, its settings in $work/config-$1.
register() {
    rm -rf "$work/config-$1"
    echo "bench-password-$1" | XDG_CONFIG_HOME=$work/config-$1 \
        LUMIVISTA_SERVICE=127.0.0.1:$server_port timeout 60 "$publish_bin" register "$1" \
        "$1@example.com" >"$work/register.out" 2>&1 ||
        { cat "$work/register.out" >&2; fail "lumivista-publish could not register $1"; }
}

# Publishes the file as account $1 to 127.0.0.1:$2 with lumivista-publish and the options after
# them; sets elapsed.
publish() {
    local account=$1 port=$2
    shift 2
    sync
    local started
    started=$(now_ns)
    XDG_CONFIG_HOME=$work/config-$account LUMIVISTA_SERVICE=127.0.0.1:$port \
        timeout 600 "$publish_bin" "$@" "$file" >"$work/publish.out" 2>"$work/publish.err" ||
        { cat "$work/publish.out" "$work/publish.err" >&2; fail "lumivista-publish $* failed"; }
    elapsed=$(seconds_since "$started")
    grep -q "clip.mp4: published" "$work/publish.out" ||
        { cat "$work/publish.err" >&2; fail "lumivista-publish $* did not publish the file"; }
}

# Registers account $1 with curl, creates an upload of the file for it, then times the PATCH
# of the whole file to that upload; sets elapsed.
curl_patch() {
    local account=$1 password terminal location
    password=$(printf '%s' "bench-password-$account" | base64 -w0)
    printf 'authentication=basic\r\naccount=%s\r\npassword=%s\r\nlanguage=en\r\nemail=%s@example.com' \
        "$account" "$password" "$account" >"$work/create-fields"
    curl -s -S --max-time 60 -F "create=<$work/create-fields" \
        "http://127.0.0.1:$server_port/upload" >"$work/register.out" 2>&1 ||
        { cat "$work/register.out" >&2; fail "curl could not register $account"; }
    terminal=$(sed -n 's/^terminalId=\([0-9a-zA-Z]*\).*/\1/p' "$work/register.out" | tr -d '\r')
    [[ -n $terminal ]] || { cat "$work/register.out" >&2; fail "no terminal id for $account"; }
    local headers=(-H "Tus-Resumable: 1.0.0" -H "Lumivista-Account: $account"
        -H "Lumivista-Password: $password" -H "Lumivista-Terminal-Id: $terminal")
    local metadata
    metadata="filename $(printf clip.mp4 | base64 -w0),privacy $(printf private | base64 -w0)"
    metadata+=",sha256 $(printf '%s' "$file_sha256" | base64 -w0)"
    curl -s -S --max-time 60 -X POST -D "$work/created.head" -o /dev/null "${headers[@]}" \
        -H "Upload-Length: $file_bytes" -H "Upload-Metadata: $metadata" \
        "http://127.0.0.1:$server_port/files/" || fail "curl could not create an upload"
    location=$(sed -n 's/^[Ll]ocation: \([^[:space:]]*\).*/\1/p' "$work/created.head")
    [[ -n $location ]] || { cat "$work/created.head" >&2; fail "the creation gave no Location"; }
    [[ $location == http* ]] || location=http://127.0.0.1:$server_port$location
    sync
    local started status
    started=$(now_ns)
    status=$(curl -s -S --max-time 600 -X PATCH -T "$file" -o /dev/null -w '%{http_code}' \
        "${headers[@]}" -H "Expect:" -H "Content-Type: application/offset+octet-stream" \
        -H "Upload-Offset: 0" "$location") || fail "curl -X PATCH failed"
    elapsed=$(seconds_since "$started")
    [[ $status == 204 ]] || fail "curl -X PATCH was answered $status, not 204"
}

stored_files() { find "$work/server-data/photos" -type f -size "${file_bytes}c" | wc -l; }

echo "bench: load average before the runs: $(uptime | sed "s/.*load average: //")"
echo
echo "== one upload of $size_mib MiB to lumivista-server over loopback, $runs runs each =="
printf '%-4s %-10s %9s %10s\n' run side seconds MiB/s
sides=(multipart resumable curl)
for side in "${sides[@]}" sha256; do : >"$work/$side.seconds"; done
for run in $(seq "$runs"); do
    start_server
    # A different side goes first in each run, so that no side always meets a cold cache.
    for turn in 0 1 2; do
        side=${sides[(run + turn) % 3]}
        case $side in
        multipart)
            register "multipart$run"
            publish "multipart$run" "$server_port" --no-resume
            ;;
        resumable)
            register "resumable$run"
            publish "resumable$run" "$server_port"
            ;;
        curl)
            curl_patch "curl$run"
            ;;
        esac
        echo "$elapsed" >>"$work/$side.seconds"
        printf '%-4s %-10s %9s %10s\n' "$run" "$side" "$elapsed" "$(mib_per_s "$file_bytes" "$elapsed")"
    done
    stored=$(stored_files)
    ((stored == 3)) || fail "the server holds $stored files of $size_mib MiB, not 3"
    stop_server
    started=$(now_ns)
    openssl dgst -sha256 "$file" >/dev/null
    echo "$(seconds_since "$started")" >>"$work/sha256.seconds"
done
load=$(uptime | sed 's/.*load average: //')

# The bytes on the wire, uncut and cut three times.
wire() {
    start_server
    register "wire$1"
    : >"$work/relay.out"
    "$relay_bin" "$server_port" "${@:2}" >"$work/relay.out" &
    relay_pid=$!
    local relay_port=""
    for _ in $(seq 100); do
        relay_port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$work/relay.out")
        [[ -z $relay_port ]] || break
        sleep 0.1
    done
    [[ -n $relay_port ]] || fail "the relay did not listen"
    publish "wire$1" "$relay_port"
    stop "$relay_pid"
    relay_pid=""
    passed=$(sed -n 's/^passed \([0-9]*\) cuts \([0-9]*\)$/\1/p' "$work/relay.out")
    cuts=$(sed -n 's/^passed \([0-9]*\) cuts \([0-9]*\)$/\2/p' "$work/relay.out")
    retries=$(grep -c "trying again" "$work/publish.err" || true)
    ((cuts == $# - 1)) || fail "the relay made $cuts cuts, not $(($# - 1))"
    (($(stored_files) == 1)) || fail "the cut upload was not stored"
    stop_server
}
wire uncut
uncut_bytes=$passed
wire cut $((file_bytes / 4)) $((file_bytes / 2)) $((file_bytes * 3 / 4))
cut_bytes=$passed
heads=$((uncut_bytes - file_bytes))
wire_ratio=$(awk -v c="$cut_bytes" -v u="$uncut_bytes" 'BEGIN { printf "%.4f", c / u }')
wire_met=$(awk -v c="$cut_bytes" -v f="$file_bytes" -v h="$heads" \
    'BEGIN { print (c <= 1.05 * f + h) ? "met" : "NOT met" }')

multipart_seconds=$(median <"$work/multipart.seconds")
resumable_seconds=$(median <"$work/resumable.seconds")
curl_seconds=$(median <"$work/curl.seconds")
sha256_seconds=$(median <"$work/sha256.seconds")
ratio=$(awk -v r="$resumable_seconds" -v m="$multipart_seconds" 'BEGIN { printf "%.3f", m / r }')
ratio_met=$(awk -v r="$ratio" 'BEGIN { print (r >= 0.9) ? "met" : "NOT met" }')
curl_ratio=$(awk -v r="$resumable_seconds" -v c="$curl_seconds" 'BEGIN { printf "%.3f", c / r }')

echo
echo "== summary ($size_mib MiB, medians of $runs runs; load average after: $load) =="
printf '%-40s %10s %10s\n' "" seconds MiB/s
printf '%-40s %10s %10s\n' "multipart (lumivista-publish --no-resume)" "$multipart_seconds" \
    "$(mib_per_s "$file_bytes" "$multipart_seconds")"
printf '%-40s %10s %10s\n' "resumable (lumivista-publish)" "$resumable_seconds" \
    "$(mib_per_s "$file_bytes" "$resumable_seconds")"
printf '%-40s %10s %10s\n' "curl -X PATCH, one piece" "$curl_seconds" \
    "$(mib_per_s "$file_bytes" "$curl_seconds")"
printf '%-40s %10s %10s\n' "of which SHA-256 pre-pass (openssl)" "$sha256_seconds" \
    "$(mib_per_s "$file_bytes" "$sha256_seconds")"
echo "resumable speed / multipart speed: $ratio (goal at least 0.9: $ratio_met)"
echo "resumable speed / curl PATCH speed: $curl_ratio"
echo "bytes on the wire: file $file_bytes, uncut $uncut_bytes (heads $heads), cut at 25/50/75 %" \
    "$cut_bytes after $retries tries more: $wire_ratio of uncut (goal at most 1.05 of the file" \
    "plus heads: $wire_met)"
