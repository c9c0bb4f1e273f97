#!/usr/bin/env bash
# Benchmark of the whole program; not part of the test suite. Builds lumivista,
# lumivista-publish and lumivista-server (BUILD_PRESET, default "release"), then, in a home,
# settings and data folder of its own:
#
#   latency   lumivista-server on a free loopback port and a fresh account; the program in the
#             silent mode on Qt's offscreen platform, pointed at it. For 1 MiB and 100 MiB,
#             RUNS times each (default 3): a JPEG-named file of random bytes is written into
#             ~/Pictures and closed; the time from its close to the service's log line for its
#             stored upload (the watcher's settling second, the upload, the service's fsync).
#   idle      with the queue empty, the program's context switches (voluntary and involuntary,
#             summed over its threads from /proc/PID/task/*/status) and CPU time (utime+stime
#             from /proc/PID/stat) over IDLE_SECONDS (default 60). Goal: no wake-ups of its own.
#   memory    the service stopped, 100 photos of 1600x1200 written into ~/Pictures: the
#             program's resident memory (VmRSS, VmHWM) once they are queued with their
#             thumbnails (QUEUE_SETTLE seconds after the last, default 15).
#
#   RUNS=5 IDLE_SECONDS=60 bash bench/program.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

runs=${RUNS:-3}
idle_seconds=${IDLE_SECONDS:-60}
queue_settle=${QUEUE_SETTLE:-15}
preset=${BUILD_PRESET:-release}

bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target lumivista lumivista-publish lumivista-server >/dev/null
build=build/$preset

sandbox=$(mktemp -d)
server=""
program=""
cleanup() {
    [[ -n $program ]] && kill -TERM "$program" 2>/dev/null && wait "$program" 2>/dev/null
    [[ -n $server ]] && kill -TERM "$server" 2>/dev/null && wait "$server" 2>/dev/null
    rm -rf "$sandbox"
}
trap cleanup EXIT
mkdir -m 0700 "$sandbox/runtime" "$sandbox/home"
export HOME=$sandbox/home XDG_CONFIG_HOME=$sandbox/config XDG_RUNTIME_DIR=$sandbox/runtime
export QT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export LUMIVISTA_SERVICE=127.0.0.1:$port
log=$sandbox/server.log
"$build/server/lumivista-server" --listen "127.0.0.1:$port" --data "$sandbox/data" \
    --keep-free 0 2>"$log" &
server=$!
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
done
printf 'bench-password\n' | "$build/publish/lumivista-publish" register bench bench@example.org \
    >/dev/null

"$build/app/lumivista" 2>/dev/null &
program=$!
# The watcher's root is in place once the program holds an inotify watch.
for _ in $(seq 300); do
    grep -qs 'inotify wd:' /proc/$program/fdinfo/* && break
    sleep 0.1
done
mkdir -p "$HOME/Pictures"
sleep 1

# Writes SIZE MiB of random bytes to FILE, closes it, and prints the seconds from the close to
# the service's next stored upload.
measure() {
    python3 - "$1" "$2" "$log" <<'EOF'
import os, sys, time
path, mebibytes, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def stored_lines():
    return [line for line in open(log).read().splitlines() if " status=0 " in line]
stored = len(stored_lines())
data = os.urandom(1 << 20)
with open(path, "wb") as out:
    for _ in range(mebibytes):
        out.write(data)
closed = time.monotonic()
deadline = closed + 600
while time.monotonic() < deadline:
    lines = stored_lines()
    if len(lines) > stored:
        elapsed = time.monotonic() - closed
        size = next((field[6:] for field in lines[stored].split() if field.startswith("bytes=")), "?")
        print(f"{elapsed:.3f}")
        print(f"  stored {os.path.basename(path)}: {mebibytes} MiB, request bytes={size}", file=sys.stderr)
        sys.exit(0)
    time.sleep(0.005)
sys.exit("not stored within 600 s")
EOF
}

for size in 1 100; do
    times=()
    for run in $(seq "$runs"); do
        times+=("$(measure "$HOME/Pictures/bench-$size-$run.jpg" "$size")")
    done
    echo "latency ${size} MiB, close to stored: ${times[*]} s (median $(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p") s)"
done

# Context switches per thread id: a thread that ends or starts between two readings (there
# should be none while idle) would otherwise skew the sum.
switches() {
    for status in /proc/$program/task/*/status; do
        awk -v task="${status%/status}" '/ctxt_switches/ { total += $2 } END { print task, total }' "$status"
    done
}
cpu_ticks() {
    awk '{ print $14 + $15 }' /proc/$program/stat
}
sleep 2
threads=$(ls /proc/$program/task | wc -l)
switches >"$sandbox/switches.before"
before_ticks=$(cpu_ticks)
sleep "$idle_seconds"
switches >"$sandbox/switches.after"
after_ticks=$(cpu_ticks)
woken=$(join "$sandbox/switches.before" "$sandbox/switches.after" | awk '{ total += $3 - $2 } END { print total }')
changed=$(join -v1 -v2 "$sandbox/switches.before" "$sandbox/switches.after" | wc -l)
echo "idle over ${idle_seconds} s, empty queue, $threads threads ($changed started or ended): $woken context switches, $((after_ticks - before_ticks)) ticks of CPU ($(getconf CLK_TCK) a second)"

kill -TERM "$server"
wait "$server" 2>/dev/null || true
server=""
if ! command -v cjpeg >/dev/null; then
    echo "bench: cjpeg (libjpeg-turbo-progs) is needed for the memory part" >&2
    exit 1
fi
# One 1600x1200 photo (a colour gradient), copied 100 times under names of their own.
python3 -c '
import sys
width, height = 1600, 1200
sys.stdout.buffer.write(b"P6 %d %d 255\n" % (width, height))
row = bytearray()
for x in range(width):
    row += bytes((x * 255 // width, 128, 255 - x * 255 // width))
for y in range(height):
    sys.stdout.buffer.write(row)
' | cjpeg -quality 90 >"$sandbox/photo.jpg"
before_rss=$(awk '/VmRSS/ { print $2 }' /proc/$program/status)
for number in $(seq 100); do
    cp "$sandbox/photo.jpg" "$HOME/Pictures/queued-$number.jpg"
done
sleep "$queue_settle"
awk -v before="$before_rss" '/VmRSS|VmHWM/ { printf "%s %d KiB ", $1, $2 } END { printf "(VmRSS before the queue: %d KiB)\n", before }' \
    /proc/$program/status | sed 's/^/memory with 100 photos queued: /'

# The photos were queued: with the service back, all 100 are published (after the wait before
# the next attempt, which has grown while the service was away).
stored_before=$(grep -c ' status=0 ' "$log" || true)
started=$(date +%s.%N)
"$build/server/lumivista-server" --listen "127.0.0.1:$port" --data "$sandbox/data" \
    --keep-free 0 2>>"$log" &
server=$!
for _ in $(seq 6000); do
    (( $(grep -c ' status=0 ' "$log") - stored_before >= 100 )) && break
    sleep 0.1
done
echo "queue of 100 published: $(($(grep -c ' status=0 ' "$log") - stored_before))/100, $(echo "$(date +%s.%N) - $started" | bc) s after the service came back"
