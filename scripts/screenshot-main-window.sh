#!/usr/bin/env bash
# Draws the main window with four pictures waiting to be published, with the real window on Qt's
# offscreen platform, and saves it as main-window.png (a phone's layout) and
# main-window-desktop.png (a desktop's). The window uses a home, settings and
# pictures of its own; its uploads go to the discard port, where nothing answers. Not part of
# the tests or of CI.
#   bash scripts/screenshot-main-window.sh [FOLDER]   (default: docs/)
set -euo pipefail
cd "$(dirname "$0")/.."
output=$(realpath -m "${1:-docs}")

bash scripts/setup.sh
cmake --preset debug >/dev/null
cmake --build --preset debug --target lumivista-main-window-picture
program=$(realpath build/debug/tests/app/lumivista-main-window-picture)

sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
mkdir -m 0700 "$sandbox/runtime" "$sandbox/home"
export HOME=$sandbox/home XDG_CONFIG_HOME=$sandbox/config XDG_RUNTIME_DIR=$sandbox/runtime
export LUMIVISTA_SERVICE=127.0.0.1:9 QT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$output"
for layout in phone desktop; do
    rm -rf "$sandbox/home" "$sandbox/config"
    mkdir -p "$sandbox/home"
    if [[ $layout == phone ]]; then
        file=$output/main-window.png
        "$program" "$file" 2> >(grep -v 'does not support propagateSizeHints' >&2)
    else
        file=$output/main-window-desktop.png
        "$program" "$file" desktop 2> >(grep -v 'does not support propagateSizeHints' >&2)
    fi
    echo "screenshot-main-window: $file"
done
