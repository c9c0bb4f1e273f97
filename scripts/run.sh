#!/usr/bin/env bash
# Builds Lumivista and starts it: on the display when there is one, otherwise on Qt's
# offscreen platform (the program runs, but no window can be seen).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target lumivista lumivista-publish

if [[ -z "${QT_QPA_PLATFORM:-}" && -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "run: no display found; starting Lumivista on the offscreen platform" >&2
    export QT_QPA_PLATFORM=offscreen
fi

echo "run: service address ${LUMIVISTA_SERVICE:-(built-in default)}" >&2
exec build/release/app/lumivista "$@"
