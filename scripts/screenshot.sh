#!/usr/bin/env bash
# Starts Lumivista on a virtual X display with a home of its own and saves a picture of the
# screen, for looking at the windows without a desktop. Not part of the tests or of CI.
#   bash scripts/screenshot.sh [OUTPUT.png]   (default: build/screenshot.png)
set -euo pipefail
cd "$(dirname "$0")/.."
output=$(realpath -m "${1:-build/screenshot.png}")

bash scripts/setup.sh
tools=(xvfb xdotool imagemagick)
missing=()
for package in "${tools[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$package")
done
if ((${#missing[@]} > 0)); then
    as_root=()
    ((EUID == 0)) || as_root=(sudo)
    "${as_root[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake --preset release >/dev/null
cmake --build --preset release --target lumivista

sandbox=$(mktemp -d)
mkdir -m 0700 "$sandbox/runtime"
export HOME=$sandbox XDG_CONFIG_HOME=$sandbox/config XDG_RUNTIME_DIR=$sandbox/runtime
unset QT_QPA_PLATFORM WAYLAND_DISPLAY

Xvfb -displayfd 3 -screen 0 480x800x24 3>"$sandbox/display" 2>/dev/null &
xvfb=$!
program=
cleanup() {
    [[ -n "$program" ]] && kill "$program" 2>/dev/null && wait "$program" 2>/dev/null
    kill "$xvfb" 2>/dev/null
    rm -rf "$sandbox"
}
trap cleanup EXIT

for _ in $(seq 100); do
    [[ -s "$sandbox/display" ]] && break
    sleep 0.1
done
export DISPLAY=:$(cat "$sandbox/display")

build/release/app/lumivista &
program=$!
for _ in $(seq 100); do
    xdotool search --name '^Lumivista$' >/dev/null 2>&1 && break
    sleep 0.1
done
if ! xdotool search --name '^Lumivista$' >/dev/null 2>&1; then
    echo "screenshot: no Lumivista window appeared within 10 s" >&2
    exit 1
fi
import -window root "$output"
echo "screenshot: $output"
