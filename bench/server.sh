#!/usr/bin/env bash
# Benchmark of the reference photo service against nginx; not part of the test suite.
# Builds lumivista-server and lumivista-publish in the "bench" preset, installs nginx with
# apt-get when it is missing, then, RUNS times each (default 3), taking turns:
#
#   lumivista-server  a fresh server on a free loopback port with its own data folder and the
#                     default password hashing cost; a fresh account (registered before the
#                     clock starts, so that no upload is a duplicate of an earlier run's), then
#                     8 lumivista-publish processes each publish one of 8 files of 64 MiB of
#                     random bytes at once. The first uploads of the account each verify its
#                     password, so hashing falls inside the timed part.
#   nginx             the same 8 lumivista-publish processes, sending the same chunked
#                     multipart bodies with POST /upload, to nginx on a free loopback port.
#                     nginx writes each body whole to a file of its own (client_body_in_file_only;
#                     a mirror with mirror_request_body makes it read the body before the
#                     content phase) and then answers "statusCode=0".
#
# Each run's time is the wall-clock from starting the 8 clients to the last one ending, and
# its throughput the 512 MiB over that time; each side's figure is the median of its runs.
# The server's peak memory is VmHWM from /proc/PID/status at the end of each run (its largest
# over the runs). Each side's CPU seconds (user + system, from /proc/PID/stat: the server's
# process, nginx's master and workers) are taken over the same timed part; unlike the
# wall-clock figures, they hardly change with other load on the machine. Every run checks that all 8 files were published: for the server, that the
# data folder holds 8 files of 64 MiB; for nginx, that it kept 8 bodies larger than 64 MiB.
# The server makes each file durable (fdatasync) before it answers; nginx does not.
#
# With TLS=1, the same over HTTPS: the server with a self-signed certificate that it makes
# once before the runs, nginx with that same certificate and key, and curl -F as the client of
# both sides (8 curl processes, each one multipart body with a Content-Length, after the same
# account fields lumivista-publish sends). Both sides negotiate what OpenSSL's defaults give
# curl on loopback (TLS 1.3, AES-256-GCM); the line before the runs shows it.
#
# Targets: server throughput at least 0.8 of nginx's; server peak RSS under 100 MiB. A missed
# target is reported, not a failure; the exit status is non-zero only when something could not
# be built, installed or run, or an upload was not stored.
#
#   RUNS=5 bash bench/server.sh
#   TLS=1 bash bench/server.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

runs=${RUNS:-3}
if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
    echo "bench: RUNS must be a positive whole number, not '$runs'" >&2
    exit 2
fi
tls=${TLS:-0}
if [[ $tls != 0 && $tls != 1 ]]; then
    echo "bench: TLS must be 0 or 1, not '$tls'" >&2
    exit 2
fi

bash scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench --parallel "$(nproc)" --target lumivista-server lumivista-publish

if ! command -v nginx >/dev/null; then
    echo "bench: installing nginx"
    as_root=()
    ((EUID == 0)) || as_root=(sudo)
    # No service is started by the package: Debian asks policy-rc.d, and without one the
    # package would start nginx on port 80 of every network.
    made_policy=""
    if [[ ! -e /usr/sbin/policy-rc.d ]]; then
        printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee /usr/sbin/policy-rc.d >/dev/null
        "${as_root[@]}" chmod 755 /usr/sbin/policy-rc.d
        made_policy=yes
    fi
    install_status=0
    "${as_root[@]}" apt-get update -qq &&
        "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
            --no-install-recommends nginx >/dev/null || install_status=$?
    [[ -z $made_policy ]] || "${as_root[@]}" rm -f /usr/sbin/policy-rc.d
    ((install_status == 0)) || { echo "bench: nginx could not be installed" >&2; exit 1; }
fi

bin=$PWD/build/bench
server_bin=$bin/server/lumivista-server
publish_bin=$bin/publish/lumivista-publish
work=$(mktemp -d "${TMPDIR:-/tmp}/lumivista-server-bench.XXXXXX")
server_pid=""
nginx_pid=""
stop() {
    if [[ -n $1 ]]; then
        kill -TERM "$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
    fi
}
cleanup() {
    stop "$server_pid"
    stop "$nginx_pid"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
export TMPDIR=$work

fail() {
    echo "bench: $*" >&2
    for log in "$work/server.log" "$work/nginx/error.log"; do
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
ticks_per_second=$(getconf CLK_TCK)
# The user and system CPU ticks of the given processes, summed. The fields are counted after
# the command name's closing parenthesis, since the name itself may hold spaces.
cpu_ticks() {
    local pid total=0 ticks
    for pid in "$@"; do
        ticks=$(sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')
        total=$((total + ticks))
    done
    echo "$total"
}
cpu_seconds() {
    awk -v t="$1" -v hz="$ticks_per_second" 'BEGIN { printf "%.2f", t / hz }'
}

clients=8
file_bytes=$((64 * 1024 * 1024))
total_bytes=$((clients * file_bytes))
echo "bench: writing $clients files of 64 MiB of random bytes to $work"
for i in $(seq "$clients"); do
    head -c "$file_bytes" /dev/urandom >"$work/clip$i.mp4"
done

# --- lumivista-server -------------------------------------------------------------------------

# Over HTTPS, the certificate and key that both sides serve.
server_tls=()
scheme=http
if ((tls)); then
    scheme=https
    certificate=$work/tls/tls-certificate.pem
    certificate_key=$work/tls/tls-key.pem
    server_tls=(--tls-cert "$certificate" --tls-key "$certificate_key")
fi

# Starts a fresh server with an empty data folder (or the given one and options); sets
# server_pid and server_port.
start_server() {
    local data=${1:-$work/server-data}
    shift || true
    rm -rf "$data"
    : >"$work/server.log"
    "$server_bin" --listen 127.0.0.1:0 --data "$data" "$@" 2>"$work/server.log" &
    server_pid=$!
    server_port=""
    for _ in $(seq 100); do
        server_port=$(sed -n 's/.*listening on \(https:\/\/\)\{0,1\}127\.0\.0\.1:\([0-9]*\)\/.*/\2/p' \
            "$work/server.log")
        [[ -z $server_port ]] || return 0
        kill -0 "$server_pid" 2>/dev/null || fail "lumivista-server ended before it listened"
        sleep 0.1
    done
    fail "lumivista-server did not listen within 10 s"
}

# Over HTTPS: the server makes its certificate once, in a data folder of its own, and every
# run's server and nginx serve that one.
if ((tls)); then
    start_server "$work/tls" --tls-self-signed --tls-name 127.0.0.1
    negotiated=$(openssl s_client -connect "127.0.0.1:$server_port" -CAfile "$certificate" \
        </dev/null 2>/dev/null | sed -n 's/^New, \(.*\)$/\1/p' | head -n 1)
    echo "bench: over HTTPS with curl on both sides; lumivista-server negotiates: $negotiated"
    stop "$server_pid"
    server_pid=""
    [[ -s $certificate && -s $certificate_key ]] || fail "lumivista-server made no certificate"
fi

# The account fields of an upload, as lumivista-publish sends them, for curl -F.
fields_for() {
    printf 'authentication=basic\r\naccount=%s\r\nTerminalId=%s\r\npassword=%s\r\nfilePrivacy=private\r\nlanguage=en' \
        "$1" "$2" "$(printf '%s' "bench-password-$1" | base64 -w0)"
}

# Registers account $1 on the running server over HTTPS with curl, and keeps the fields
# of its uploads in $work/upload-fields.
register_tls() {
    printf 'authentication=basic\r\naccount=%s\r\npassword=%s\r\nlanguage=en\r\nemail=%s@example.com' \
        "$1" "$(printf '%s' "bench-password-$1" | base64 -w0)" "$1" >"$work/create-fields"
    curl -s -S --max-time 60 --cacert "$certificate" -F "create=<$work/create-fields" \
        "https://127.0.0.1:$server_port/upload" >"$work/register.out" 2>&1 ||
        { cat "$work/register.out" >&2; fail "curl could not register $1"; }
    local terminal
    terminal=$(sed -n 's/^terminalId=\([0-9a-zA-Z]*\).*/\1/p' "$work/register.out" | tr -d '\r')
    [[ -n $terminal ]] || { cat "$work/register.out" >&2; fail "no terminal id for $1"; }
    fields_for "$1" "$terminal" >"$work/upload-fields"
}

# Registers account $1 on the running server and gives each client a copy of its settings.
register() {
    if ((tls)); then
        register_tls "$1"
        return
    fi
    rm -rf "$work/config"
    mkdir -p "$work/config"
    echo "bench-password-$1" | XDG_CONFIG_HOME=$work/config LUMIVISTA_SERVICE=127.0.0.1:$server_port \
        timeout 60 "$publish_bin" register "$1" "$1@example.com" >"$work/register.out" 2>&1 ||
        { cat "$work/register.out" >&2; fail "lumivista-publish could not register $1"; }
    for i in $(seq "$clients"); do
        rm -rf "$work/config$i"
        cp -r "$work/config" "$work/config$i"
    done
}

# Publishes the 8 files at once to 127.0.0.1:$1 and sets elapsed to the seconds from the
# start to the last answer. Each client gets 300 s; a client that fails or is not answered fails the run.
publish_all() {
    local pids=() i
    sync
    local started
    started=$(now_ns)
    for i in $(seq "$clients"); do
        if ((tls)); then
            curl -s -S --max-time 300 --cacert "$certificate" -F "upload=<$work/upload-fields" \
                -F "pics=@$work/clip$i.mp4" "https://127.0.0.1:$1/upload" \
                >"$work/publish$i.out" 2>&1 &
        else
            XDG_CONFIG_HOME=$work/config$i LUMIVISTA_SERVICE=127.0.0.1:$1 \
                timeout 300 "$publish_bin" "$work/clip$i.mp4" >"$work/publish$i.out" 2>&1 &
        fi
        pids+=($!)
    done
    local failed=0
    for i in $(seq "$clients"); do
        wait "${pids[i - 1]}" || failed=$i
    done
    local ended
    ended=$(now_ns)
    for i in $(seq "$clients"); do
        if ((tls)); then
            grep -q "^statusCode=0" "$work/publish$i.out" || failed=$i
        else
            grep -q "clip$i.mp4: published" "$work/publish$i.out" || failed=$i
        fi
    done
    if ((failed != 0)); then
        cat "$work/publish$failed.out" >&2
        fail "client $failed did not publish clip$failed.mp4 to port $1"
    fi
    elapsed=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
}

run_server() {
    start_server "$work/server-data" "${server_tls[@]}"
    register "bench$1"
    local ticks_before
    ticks_before=$(cpu_ticks "$server_pid")
    publish_all "$server_port"
    local seconds=$elapsed
    local cpu
    cpu=$(cpu_seconds $(($(cpu_ticks "$server_pid") - ticks_before)))
    local stored
    stored=$(find "$work/server-data" -type f -size "${file_bytes}c" | wc -l)
    ((stored == clients)) ||
        fail "the server's data folder holds $stored files of 64 MiB, not $clients"
    local peak
    peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$server_pid/status")
    stop "$server_pid"
    server_pid=""
    rm -rf "$work/server-data"
    echo "$seconds" >>"$work/server.seconds"
    echo "$peak" >>"$work/server.peak"
    echo "$cpu" >>"$work/server.cpu"
    printf '%-4s %-18s %9s %10s %9s %14s\n' "$1" lumivista-server "$seconds" \
        "$(mib_per_s "$total_bytes" "$seconds")" "$cpu" "$peak"
}

# --- nginx ------------------------------------------------------------------------------------

# nginx with its prefix, pid file, logs and temporary folders in the scratch folder, on
# loopback, as the current user. POST /upload: the mirror reads the whole body into a file of
# its own in bodies/ (kept: client_body_in_file_only on) before the content phase; the static
# module then refuses POST on the empty file "upload" with 405, which error_page turns into the
# service's answer.
start_nginx() {
    local prefix=$work/nginx attempt port listen_tls="" tls_lines=""
    mkdir -p "$prefix/bodies" "$prefix/root"
    if ((tls)); then
        listen_tls=" ssl"
        tls_lines="ssl_certificate $certificate; ssl_certificate_key $certificate_key;"
        tls_lines+=" ssl_protocols TLSv1.2 TLSv1.3;"
    fi
    : >"$prefix/root/upload"
    for attempt in $(seq 20); do
        port=$((20000 + RANDOM % 40000))
        ! ss -Htln "sport = :$port" | grep -q . || continue
        cat >"$prefix/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $prefix/nginx.pid;
error_log $prefix/error.log warn;
user $(id -un) $(id -gn);
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path $prefix/bodies;
    proxy_temp_path $prefix/proxy;
    fastcgi_temp_path $prefix/fastcgi;
    uwsgi_temp_path $prefix/uwsgi;
    scgi_temp_path $prefix/scgi;
    client_max_body_size 0;
    server {
        listen 127.0.0.1:$port$listen_tls;
        $tls_lines
        location = /upload {
            client_body_in_file_only on;
            mirror /mirrored;
            mirror_request_body on;
            root $prefix/root;
            error_page 405 =200 @answer;
        }
        location = /mirrored { internal; return 204; }
        location @answer { default_type text/plain; return 200 "statusCode=0\r\n"; }
    }
}
EOF
        : >"$prefix/error.log"
        nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" &
        nginx_pid=$!
        for _ in $(seq 100); do
            if ss -Htln "sport = :$port" | grep -q .; then
                nginx_port=$port
                return 0
            fi
            kill -0 "$nginx_pid" 2>/dev/null || break
            sleep 0.1
        done
        stop "$nginx_pid"
        nginx_pid=""
        grep -q "Address already in use" "$prefix/error.log" || fail "nginx did not start on $port"
    done
    fail "nginx found no free port in 20 attempts"
}

run_nginx() {
    rm -f "$work/nginx/bodies"/*
    local workers ticks_before
    mapfile -t workers < <(pgrep -P "$nginx_pid")
    ticks_before=$(cpu_ticks "$nginx_pid" "${workers[@]}")
    publish_all "$nginx_port"
    local seconds=$elapsed
    local cpu
    cpu=$(cpu_seconds $(($(cpu_ticks "$nginx_pid" "${workers[@]}") - ticks_before)))
    local stored
    stored=$(find "$work/nginx/bodies" -type f -size "+${file_bytes}c" | wc -l)
    ((stored == clients)) || fail "nginx kept $stored bodies larger than 64 MiB, not $clients"
    rm -f "$work/nginx/bodies"/*
    echo "$seconds" >>"$work/nginx.seconds"
    echo "$cpu" >>"$work/nginx.cpu"
    printf '%-4s %-18s %9s %10s %9s %14s\n' "$1" nginx "$seconds" \
        "$(mib_per_s "$total_bytes" "$seconds")" "$cpu" -
}

# --- Runs -------------------------------------------------------------------------------------

start_nginx
echo "bench: nginx $(nginx -v 2>&1 | sed 's/.*\///') on 127.0.0.1:$nginx_port (pid $nginx_pid)"
if ((tls)); then
    negotiated=$(openssl s_client -connect "127.0.0.1:$nginx_port" -CAfile "$certificate" \
        </dev/null 2>/dev/null | sed -n 's/^New, \(.*\)$/\1/p' | head -n 1)
    echo "bench: nginx negotiates: $negotiated"
fi
echo "bench: load average before the runs: $(uptime | sed "s/.*load average: //")"
echo
echo "== $clients parallel uploads of 64 MiB ($((total_bytes / 1048576)) MiB) over $scheme, $runs runs each =="
printf '%-4s %-18s %9s %10s %9s %14s\n' run side seconds MiB/s "CPU s" "peak RSS KiB"
: >"$work/server.seconds"
: >"$work/server.peak"
: >"$work/server.cpu"
: >"$work/nginx.seconds"
: >"$work/nginx.cpu"
for run in $(seq "$runs"); do
    run_server "$run"
    run_nginx "$run"
done
load=$(uptime | sed 's/.*load average: //')

server_seconds=$(median <"$work/server.seconds")
nginx_seconds=$(median <"$work/nginx.seconds")
server_rate=$(mib_per_s "$total_bytes" "$server_seconds")
nginx_rate=$(mib_per_s "$total_bytes" "$nginx_seconds")
server_cpu=$(median <"$work/server.cpu")
nginx_cpu=$(median <"$work/nginx.cpu")
ratio=$(awk -v s="$server_seconds" -v n="$nginx_seconds" 'BEGIN { printf "%.3f", n / s }')
ratio_met=$(awk -v r="$ratio" 'BEGIN { print (r >= 0.8) ? "met" : "NOT met" }')
peak_kib=$(sort -g "$work/server.peak" | tail -n 1)
peak_mib=$(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }')
peak_met=$(awk -v k="$peak_kib" 'BEGIN { print (k < 100 * 1024) ? "met" : "NOT met" }')

echo
echo "== Summary (load average after the runs: $load) =="
row() { printf '%-40s %-16s %-10s %s\n' "$@"; }
row measure value target result
row "lumivista-server (median of $runs)" "$server_rate MiB/s" "" ""
row "nginx (median of $runs)" "$nginx_rate MiB/s" "" ""
row "lumivista-server CPU (median of $runs)" "$server_cpu s" "" ""
row "nginx CPU (median of $runs)" "$nginx_cpu s" "" ""
row "lumivista-server / nginx" "$ratio" ">= 0.8" "$ratio_met"
row "lumivista-server peak RSS (largest)" "$peak_mib MiB" "< 100 MiB" "$peak_met"
echo "RESULT scheme=$scheme server_mib_s=$server_rate nginx_mib_s=$nginx_rate ratio=$ratio" \
    "server_cpu_s=$server_cpu nginx_cpu_s=$nginx_cpu server_peak_rss_kib=$peak_kib"
