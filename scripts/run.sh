#!/usr/bin/env bash
# Builds Lumivista and starts the whole system on this machine: the reference photo service on
# loopback with its own data folder, and the program pointed at it (on the display when there
# is one, otherwise on Qt's offscreen platform). The service stops when the program ends.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target lumivista lumivista-publish lumivista-server

port="${LUMIVISTA_SERVER_PORT:-8080}"
data="${LUMIVISTA_SERVER_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/lumivista-server}"
build/release/server/lumivista-server --listen "127.0.0.1:$port" --data "$data" &
server=$!
trap 'kill -TERM "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT

# Wait (up to 10 s) until the service answers, or give up if it ended (a port in use).
for _ in $(seq 100); do
    if ! kill -0 "$server" 2>/dev/null; then
        echo "run: the photo service did not start (is port $port in use? set LUMIVISTA_SERVER_PORT)" >&2
        exit 1
    fi
    if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
        break
    fi
    sleep 0.1
done

if [[ -z "${QT_QPA_PLATFORM:-}" && -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "run: no display found; starting Lumivista on the offscreen platform" >&2
    export QT_QPA_PLATFORM=offscreen
fi

export LUMIVISTA_SERVICE="127.0.0.1:$port"
echo "run: photo service on http://127.0.0.1:$port/ with data in $data" >&2
echo "run: service address $LUMIVISTA_SERVICE (lumivista-publish: LUMIVISTA_SERVICE=$LUMIVISTA_SERVICE build/release/publish/lumivista-publish ...)" >&2
build/release/app/lumivista "$@"
