#!/usr/bin/env bash
# Publishes a few pictures to the reference photo service and saves a picture of its web
# gallery as headless Chromium shows it. The service runs on a free loopback port with a data
# folder and a home of its own, and stops at the end. Not part of the tests or of CI; this
# script alone installs Chromium.
#   bash scripts/screenshot-gallery.sh [OUTPUT.png]   (default: docs/gallery.png)
set -euo pipefail
cd "$(dirname "$0")/.."
output=$(realpath -m "${1:-docs/gallery.png}")

bash scripts/setup.sh
if ! command -v chromium >/dev/null; then
    as_root=()
    ((EUID == 0)) || as_root=(sudo)
    "${as_root[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends chromium
fi

cmake --preset release >/dev/null
cmake --build --preset release --target lumivista-server lumivista-publish

sandbox=$(mktemp -d)
server=
cleanup() {
    if [[ -n "$server" ]]; then
        kill -TERM "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$sandbox"
}
trap cleanup EXIT
export HOME=$sandbox XDG_CONFIG_HOME=$sandbox/config XDG_DATA_HOME=$sandbox/data
mkdir -p "$sandbox/pictures"

# Port 0: the service takes a free port and names it in its first line.
build/release/server/lumivista-server --listen 127.0.0.1:0 --data "$sandbox/service" \
    2>"$sandbox/server.log" &
server=$!
port=
for _ in $(seq 100); do
    port=$(sed -n 's/^lumivista-server: listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$sandbox/server.log")
    [[ -n "$port" ]] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
done
if [[ -z "$port" ]]; then
    echo "screenshot-gallery: the photo service did not start:" >&2
    cat "$sandbox/server.log" >&2
    exit 1
fi
export LUMIVISTA_SERVICE=127.0.0.1:$port

# Pictures in clearly different colours, so that the grid shows. ImageMagick makes them when
# it is there; otherwise a few lines over libjpeg-turbo (installed by the set-up script) do.
is_jpeg() { [[ "$(head -c 3 "$1" | od -An -tx1 | tr -d ' \n')" == ffd8ff ]]; }
make_picture() { # FILE WIDTH HEIGHT TOP BOTTOM (colours as rrggbb)
    if command -v convert >/dev/null &&
        convert -size "$2x$3" "gradient:#$4-#$5" -quality 85 "$1" 2>/dev/null && is_jpeg "$1"; then
        return
    fi
    if [[ ! -x "$sandbox/make-picture" ]]; then
        cat >"$sandbox/make-picture.cpp" <<'EOF'
// make-picture FILE WIDTH HEIGHT TOP BOTTOM: a JPEG that fades from one colour to the other.
#include <cstdio>
#include <cstdlib>
#include <turbojpeg.h>
#include <vector>
int main(int argc, char** argv) {
    if (argc != 6)
        return 2;
    const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    const long top = std::strtol(argv[4], nullptr, 16), bottom = std::strtol(argv[5], nullptr, 16);
    std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                const int shift = 16 - 8 * c;
                const int from = (top >> shift) & 0xff, to = (bottom >> shift) & 0xff;
                rgb[(static_cast<size_t>(y) * width + x) * 3 + c] =
                    static_cast<unsigned char>(from + (to - from) * y / (height - 1));
            }
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (!handle || tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size,
                               TJSAMP_420, 85, 0) != 0)
        return 1;
    FILE* file = std::fopen(argv[1], "wb");
    const bool written = file && std::fwrite(jpeg, 1, size, file) == size;
    if (file)
        std::fclose(file);
    tjFree(jpeg);
    tjDestroy(handle);
    return written ? 0 : 1;
}
EOF
        # shellcheck disable=SC2046  # pkg-config's flags are separate words
        c++ -O2 -o "$sandbox/make-picture" "$sandbox/make-picture.cpp" $(pkg-config --cflags --libs libturbojpeg)
    fi
    "$sandbox/make-picture" "$@"
}

publish=build/release/publish/lumivista-publish
printf '%s\n' "gallery-demo-password" | "$publish" register anna anna@example.org
# Pictures are published private unless the settings say otherwise; the gallery is looked at
# as a stranger would, so make them public ("public" as UTF-16LE text with its NUL).
sqlite3 "$XDG_CONFIG_HOME/lumivista/registry.sqlite" "
    INSERT OR REPLACE INTO registry_values (key, name, type, data)
    SELECT id, 'public', 1, X'7000750062006C00690063000000' FROM registry_keys
    WHERE path = 'Software\Quillfern\Lumivista';"
make_picture "$sandbox/pictures/Sunset.jpg" 1200 900 ff9933 663399
make_picture "$sandbox/pictures/Lagoon.jpg" 900 1200 33ccff 006644
make_picture "$sandbox/pictures/Meadow.jpg" 1200 800 ccee66 227722
"$publish" "$sandbox/pictures/Sunset.jpg" "$sandbox/pictures/Lagoon.jpg" "$sandbox/pictures/Meadow.jpg"

mkdir -p "$(dirname "$output")"
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --user-data-dir="$sandbox/chromium" \
    --screenshot="$output" --window-size=1200,800 "http://127.0.0.1:$port/u/anna" 2>"$sandbox/chromium.log" ||
    {
        cat "$sandbox/chromium.log" >&2
        exit 1
    }
echo "screenshot-gallery: $output"
