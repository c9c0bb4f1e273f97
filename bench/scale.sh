#!/usr/bin/env bash
# Benchmark of lumivista-server as several instances behind nginx; not part of the test suite.
# Builds lumivista-server and lumivista-publish in the "bench" preset, starts a throw-away
# PostgreSQL (scripts/postgres.sh) for the records, then, RUNS times each (default 3), taking
# turns:
#
#   one          one instance, the clients connected to it directly;
#   nginx-one    the same instance behind nginx (scripts/nginx-balancer.sh), to show what nginx
#                itself costs;
#   nginx-two    two instances behind nginx, sharing the records and the store of bytes.
#
# In each run CLIENTS lumivista-publish processes (default 8) each publish one file of 64 MiB
# of random bytes at once, with --no-resume: the multipart exchange, which nginx gives to the
# instance with the fewest requests in flight (the resumable uploads all go to the one
# instance their account hashes to). Each run has a fresh database and store of bytes and a
# fresh account, registered before the clock starts. A run's time is the wall-clock from
# starting the clients to the last one ending; its throughput the bytes over that time; each
# setup's figure is the median of its runs. Every run checks that the records hold all the
# files.
#
# On a machine of two cores, as the one this was written on, the clients, nginx, PostgreSQL
# and the instances all share those two cores and one disk: the figures show what the extra
# hop and the shared records cost, not how far more machines would scale.
#
# The photos' bytes are kept where BYTE_STORE says: the instances' arguments for it, with
# @RUN@ standing for a folder of the run's own (default "--data @RUN@/data": each instance
# gets the same data folder). The exit status is non-zero only when something could not be
# built or run, or a file was not stored.
#
#   RUNS=5 CLIENTS=4 bash bench/scale.sh
#   BYTE_STORE="--data @RUN@/data --objects s3://BUCKET --objects-settings FILE" bash bench/scale.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

runs=${RUNS:-3}
clients=${CLIENTS:-8}
for value in "$runs" "$clients"; do
    if ! [[ $value =~ ^[1-9][0-9]*$ ]]; then
        echo "bench: RUNS and CLIENTS must be positive whole numbers, not '$value'" >&2
        exit 2
    fi
done
byte_store=${BYTE_STORE:---data @RUN@/data}

bash scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench --parallel "$(nproc)" --target lumivista-server lumivista-publish
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] ||
    { echo "bench: nginx is not installed: run scripts/setup.sh" >&2; exit 1; }

bin=$PWD/build/bench
server_bin=$bin/server/lumivista-server
publish_bin=$bin/publish/lumivista-publish
work=$(mktemp -d "${TMPDIR:-/tmp}/lumivista-scale-bench.XXXXXX")
server_pids=()
balancer_pid=""
stop() {
    if [[ -n $1 ]]; then
        kill -TERM "$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
    fi
}
stop_all() {
    local pid
    for pid in "${server_pids[@]}"; do
        stop "$pid"
    done
    server_pids=()
    stop "$balancer_pid"
    balancer_pid=""
}
cleanup() {
    stop_all
    bash scripts/postgres.sh stop "$work/postgres" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
    echo "bench: $*" >&2
    local log
    for log in "$work"/run/instance*.log "$work"/run/nginx/error.log; do
        if [[ -s $log ]]; then
            echo "bench: last lines of $log:" >&2
            tail -n 5 "$log" >&2
        fi
    done
    exit 1
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
mib_per_s() {
    awk -v bytes="$1" -v seconds="$2" 'BEGIN { printf "%.1f", bytes / 1048576 / seconds }'
}
now_ns() { date +%s%N; }

bash scripts/postgres.sh start "$work/postgres" 0 >/dev/null
# shellcheck disable=SC1091
source "$work/postgres/postgres.env"
export PGHOST PGPORT PGUSER PGPASSFILE
export PGOPTIONS="-c client_min_messages=warning"
sql() { psql -X -q -t -A -v ON_ERROR_STOP=1 -d postgres -c "$1"; }

file_bytes=$((64 * 1024 * 1024))
total_bytes=$((clients * file_bytes))
echo "bench: writing $clients files of 64 MiB of random bytes to $work"
for i in $(seq "$clients"); do
    head -c "$file_bytes" /dev/urandom >"$work/clip$i.mp4"
done

# Starts an instance on a free loopback port, its records in database $1; appends its process
# id to server_pids and sets server_port.
start_instance() {
    local database=$1 index=${#server_pids[@]}
    local log=$work/run/instance$index.log
    local store
    read -r -a store <<<"${byte_store//@RUN@/$work/run}"
    "$server_bin" --listen 127.0.0.1:0 --records "postgresql://$PGUSER@$PGHOST:$PGPORT/$database" \
        --trusted-proxy 127.0.0.2 "${store[@]}" >/dev/null 2>"$log" &
    server_pids+=($!)
    server_port=""
    for _ in $(seq 100); do
        server_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' "$log")
        [[ -z $server_port ]] || return 0
        kill -0 "${server_pids[-1]}" 2>/dev/null || fail "lumivista-server ended before it listened"
        sleep 0.1
    done
    fail "lumivista-server did not listen within 10 s"
}

# Starts nginx in front of the given instance ports; sets balancer_port.
start_balancer() {
    local arguments=() port
    for port in "$@"; do
        arguments+=(--instance "127.0.0.1:$port")
    done
    balancer_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    bash scripts/nginx-balancer.sh run "$work/run/nginx" --listen "127.0.0.1:$balancer_port" \
        "${arguments[@]}" --proxy-bind 127.0.0.2 --max-per-address 64 --body-timeout 120 \
        >"$work/run/nginx.out" 2>&1 &
    balancer_pid=$!
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$balancer_port/" && return 0
        kill -0 "$balancer_pid" 2>/dev/null || { cat "$work/run/nginx.out" >&2; fail "nginx ended"; }
        sleep 0.1
    done
    fail "nginx did not answer within 10 s"
}

# One run of setup $1 (one, nginx-one, nginx-two): sets seconds.
run_once() {
    local setup=$1 run=$2
    rm -rf "$work/run"
    mkdir -p "$work/run"
    local database=bench_${setup//-/_}_$run
    sql "DROP DATABASE IF EXISTS $database" && sql "CREATE DATABASE $database"
    start_instance "$database"
    local ports=("$server_port")
    if [[ $setup == nginx-two ]]; then
        start_instance "$database"
        ports+=("$server_port")
    fi
    local target=127.0.0.1:${ports[0]}
    if [[ $setup != one ]]; then
        start_balancer "${ports[@]}"
        target=127.0.0.1:$balancer_port
    fi

    rm -rf "$work/config"
    echo "bench-password" | XDG_CONFIG_HOME=$work/config LUMIVISTA_SERVICE=$target \
        timeout 60 "$publish_bin" register "bench$run" "bench$run@example.com" \
        >"$work/run/register.out" 2>&1 ||
        { cat "$work/run/register.out" >&2; fail "lumivista-publish could not register"; }
    for i in $(seq "$clients"); do
        rm -rf "$work/config$i"
        cp -r "$work/config" "$work/config$i"
    done

    local pids=() started ended failed=0
    started=$(now_ns)
    for i in $(seq "$clients"); do
        XDG_CONFIG_HOME=$work/config$i LUMIVISTA_SERVICE=$target \
            timeout 300 "$publish_bin" --no-resume "$work/clip$i.mp4" >"$work/run/publish$i.out" 2>&1 &
        pids+=($!)
    done
    for i in $(seq "$clients"); do
        wait "${pids[i - 1]}" || failed=$i
    done
    ended=$(now_ns)
    ((failed == 0)) || { cat "$work/run/publish$failed.out" >&2; fail "client $failed failed"; }
    local stored
    stored=$(psql -X -q -t -A -d "$database" -c "SELECT count(*) FROM photos WHERE size = $file_bytes")
    ((stored == clients)) || fail "$setup: the records hold $stored files, not $clients"
    stop_all
    sql "DROP DATABASE $database"
    seconds=$(awk -v ns=$((ended - started)) 'BEGIN { printf "%.3f", ns / 1e9 }')
}

setups=(one nginx-one nginx-two)
declare -A times
for run in $(seq "$runs"); do
    for setup in "${setups[@]}"; do
        run_once "$setup" "$run"
        times[$setup]+="$seconds "
        echo "bench: run $run, $setup: $seconds s ($(mib_per_s "$total_bytes" "$seconds") MiB/s)"
    done
done

echo "bench: $clients x 64 MiB, median of $runs runs, byte store: $byte_store"
for setup in "${setups[@]}"; do
    seconds=$(tr ' ' '\n' <<<"${times[$setup]}" | grep . | median)
    echo "bench:   $setup: $seconds s, $(mib_per_s "$total_bytes" "$seconds") MiB/s"
done
