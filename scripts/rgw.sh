#!/usr/bin/env bash
# A throw-away S3 store for tests and benchmarks: Ceph's RADOS Gateway on a single-node cluster
# on loopback (one monitor, one OSD, no manager, no authentication between the daemons).
#
#   scripts/rgw.sh start DIR   makes the cluster under DIR, starts it, and writes how to reach
#                              the gateway into DIR/rgw.env (KEY=VALUE lines)
#   scripts/rgw.sh stop DIR    stops the daemons started there and removes DIR's cluster
#
# Runs as root or as a normal user; every wait is bounded.
set -euo pipefail

readonly wait_seconds=60

usage() {
    echo "usage: $0 start|stop DIR" >&2
    exit 2
}

fail() {
    echo "rgw.sh: $*" >&2
    exit 1
}

# A port nothing listens on now. Another program may take it before the daemon does; the
# daemon then fails to bind and the wait for it says so.
free_port() {
    local port
    for _ in $(seq 100); do
        # Below the kernel's range for outgoing connections, whose ports nobody listens on
        # but which a daemon cannot bind either.
        port=$((20000 + RANDOM % 12000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return
        fi
    done
    fail "no free loopback port found"
}

random_text() {
    # $1 characters from [A-Za-z0-9]. head closes the pipe early, which tr notices as SIGPIPE.
    LC_ALL=C tr -dc 'A-Za-z0-9' </dev/urandom 2>/dev/null | head -c "$1" || true
}

# Runs "$@" until it succeeds, at most wait_seconds; $1 says what is awaited.
wait_for() {
    local what=$1
    shift
    local deadline=$((SECONDS + wait_seconds))
    until "$@" >/dev/null 2>&1; do
        if ((SECONDS >= deadline)); then
            echo "rgw.sh: $what did not happen within $wait_seconds s; the logs' ends:" >&2
            tail -n 20 "$dir"/log/*.log >&2 2>/dev/null || true
            stop_daemons
            exit 1
        fi
        sleep 0.2
    done
}

ceph_cli() {
    timeout 20 ceph -c "$conf" --connect-timeout 10 "$@"
}

osd_is_up() {
    ceph_cli osd dump | grep -q '^osd\.0 up'
}

gateway_answers() {
    curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$rgw_port/"
}

# The cluster is thrown away, so the daemons are killed rather than asked to stop (which takes
# each of them about two seconds).
stop_daemons() {
    local pid_file pid pids=()
    for pid_file in "$dir"/run/*.pid; do
        [[ -e "$pid_file" ]] || continue
        pid=$(<"$pid_file")
        rm -f "$pid_file"
        [[ "$pid" =~ ^[0-9]+$ ]] || continue
        # Only a daemon of this cluster: the pid may have been reused since.
        if grep -qF -- "$conf" "/proc/$pid/cmdline" 2>/dev/null; then
            kill -KILL "$pid" 2>/dev/null || true
            pids+=("$pid")
        fi
    done
    local deadline=$((SECONDS + wait_seconds))
    for pid in "${pids[@]}"; do
        while kill -0 "$pid" 2>/dev/null; do
            ((SECONDS < deadline)) || fail "process $pid did not end on SIGKILL"
            sleep 0.05
        done
    done
}

start() {
    local tool
    for tool in ceph-mon ceph-osd radosgw radosgw-admin ceph monmaptool curl; do
        command -v "$tool" >/dev/null ||
            fail "$tool is missing: run scripts/setup.sh (packages radosgw ceph-mon ceph-osd)"
    done
    if [[ -e "$dir/run" ]]; then
        stop_daemons
    fi
    rm -rf "$dir/mon" "$dir/osd" "$dir/osd.0.block" "$dir/run" "$dir/log" "$dir/rgw.env"
    mkdir -p "$dir/mon/a" "$dir/osd/0" "$dir/run" "$dir/log" "$dir/rgw"

    local fsid mon_port osd_uuid access_key secret_key
    fsid=$(</proc/sys/kernel/random/uuid)
    osd_uuid=$(</proc/sys/kernel/random/uuid)
    mon_port=$(free_port)
    rgw_port=$(free_port)
    while [[ "$rgw_port" == "$mon_port" ]]; do
        rgw_port=$(free_port)
    done

    # The OSD's block file lives beside its folder, not in it: mkfs expects an empty folder.
    # The file is sparse; bluestore keeps data on it and only its caches in memory.
    cat >"$conf" <<EOF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
public addr = 127.0.0.1
auth cluster required = none
auth service required = none
auth client required = none
auth supported = none
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
mon data avail warn = 0
osd crush chooseleaf type = 0
run dir = $dir/run
pid file = $dir/run/\$name.pid
admin socket = $dir/run/\$name.asok
log file = $dir/log/\$name.log
log to stderr = false
err to stderr = true
debug ms = 0
# Each change to the cluster's maps waits this long for others to batch with (1 s by default);
# the gateway's first start makes several pools one after another.
paxos propose interval = 0.05
paxos min wait = 0.01

[mon.a]
mon data = $dir/mon/a
# The monitor refuses to start on a disk less than 5% free; a throw-away cluster holding a few
# tests' objects starts all the same, and a disk that does fill up fails the writes.
mon data avail crit = 0

[osd.0]
osd data = $dir/osd/0
osd objectstore = bluestore
bluestore block path = $dir/osd.0.block
bluestore block create = true
bluestore block size = 21474836480
bluestore fsck on mkfs = false
bluestore cache autotune = false
bluestore cache size = 134217728
osd memory target = 939524096

[client.rgw.a]
# Without these two the gateway waits forever in its handshake with the monitor.
auth client required = none
ms mon client mode = crc
rgw frontends = beast endpoint=127.0.0.1:$rgw_port
rgw data = $dir/rgw
rgw dns name = 127.0.0.1
rgw enable usage log = false
EOF

    monmaptool --create --clobber --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" \
        "$dir/monmap" >/dev/null
    ceph-mon -c "$conf" --mkfs -i a --monmap "$dir/monmap" >"$dir/log/mkfs-mon.log" 2>&1 ||
        fail "the monitor's mkfs failed: $(tail -n 5 "$dir/log/mkfs-mon.log")"
    ceph-mon -c "$conf" -i a 2>>"$dir/log/start.log" ||
        fail "the monitor did not start; see $dir/log/mon.a.log"
    wait_for "the monitor's answer" ceph_cli mon stat

    ceph_cli osd new "$osd_uuid" >/dev/null 2>>"$dir/log/start.log"
    ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$osd_uuid" >"$dir/log/mkfs-osd.log" 2>&1 ||
        fail "the OSD's mkfs failed: $(tail -n 5 "$dir/log/mkfs-osd.log")"
    # The OSD puts itself into the CRUSH map (under a host named after this machine) as it starts.
    ceph-osd -c "$conf" -i 0 2>>"$dir/log/start.log" ||
        fail "the OSD did not start; see $dir/log/osd.0.log"
    wait_for "the OSD coming up" osd_is_up

    radosgw -c "$conf" -n client.rgw.a 2>>"$dir/log/start.log" ||
        fail "the gateway did not start; see $dir/log/client.rgw.a.log"
    wait_for "the gateway's answer on 127.0.0.1:$rgw_port" gateway_answers

    access_key=$(random_text 20)
    secret_key=$(random_text 40)
    timeout "$wait_seconds" radosgw-admin -c "$conf" -n client.rgw.a user create \
        --uid=lumivista --display-name=lumivista --access-key="$access_key" \
        --secret-key="$secret_key" >"$dir/log/user-create.log" 2>&1 ||
        fail "radosgw-admin user create failed: $(tail -n 5 "$dir/log/user-create.log")"

    umask 077
    cat >"$dir/rgw.env.tmp" <<EOF
AWS_ENDPOINT_URL=http://127.0.0.1:$rgw_port
AWS_REGION=default
AWS_ACCESS_KEY_ID=$access_key
AWS_SECRET_ACCESS_KEY=$secret_key
EOF
    mv "$dir/rgw.env.tmp" "$dir/rgw.env"
    echo "rgw.sh: the gateway answers on http://127.0.0.1:$rgw_port (keys in $dir/rgw.env)"
}

stop() {
    [[ -d "$dir" ]] || return 0
    stop_daemons
    rm -rf "$dir/mon" "$dir/osd" "$dir/osd.0.block" "$dir/run" "$dir/rgw" "$dir/rgw.env" \
        "$dir/monmap" "$conf"
}

(($# == 2)) || usage
mkdir -p "$2"
dir=$(cd "$2" && pwd)
conf=$dir/ceph.conf
rgw_port=
case "$1" in
start) start ;;
stop) stop ;;
*) usage ;;
esac
