#!/usr/bin/env bash
# Draws the program's dialogs and windows (the welcome page, the registration dialog creating an
# account and signing in, the publishing mode, the image privacy, the question about a new photo
# the list of pictures waiting, and the question about a service's certificate) with the real windows on Qt's offscreen platform, and saves
# them as PNG files: welcome.png, register.png, sign-in.png, settings.png, image-privacy.png,
# ask-window.png, status-list.png and trust-certificate.png. The windows use a settings file, pictures and a home of
# their own. Not part of the tests or of CI.
#   bash scripts/screenshot-dialogs.sh [FOLDER]   (default: docs/)
set -euo pipefail
cd "$(dirname "$0")/.."
output=$(realpath -m "${1:-docs}")

bash scripts/setup.sh
cmake --preset debug >/dev/null
cmake --build --preset debug --target lumivista-dialog-pictures
program=$(realpath build/debug/tests/ui/lumivista-dialog-pictures)

sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
mkdir -m 0700 "$sandbox/runtime"
export HOME=$sandbox XDG_CONFIG_HOME=$sandbox/config XDG_RUNTIME_DIR=$sandbox/runtime
# Nothing is sent anywhere; should a dialog try, it reaches the discard port.
export LUMIVISTA_SERVICE=127.0.0.1:9 QT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY

# The offscreen platform notes that it cannot pass size hints on; that is no fault here.
"$program" "$output" 2> >(grep -v 'does not support propagateSizeHints' >&2)
echo "screenshot-dialogs: $output/welcome.png $output/register.png $output/sign-in.png" \
    "$output/settings.png $output/image-privacy.png $output/ask-window.png $output/status-list.png" \
    "$output/ask-window-desktop.png $output/status-list-desktop.png" \
    "$output/trust-certificate.png"
