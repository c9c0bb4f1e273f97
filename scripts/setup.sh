#!/usr/bin/env bash
# Installs the Debian 12 packages that Lumivista needs to build, test and run.
# Safe to run again: packages already present are left as they are.
set -euo pipefail

packages=(
    build-essential g++ cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev
    libboost1.81-dev
    libsqlite3-dev sqlite3
    # HTTPS in the program, lumivista-publish and the service.
    libssl-dev openssl
    # The reference photo service: password hashing and digests, thumbnails, and look-alike
    # account names.
    libsodium-dev libturbojpeg0-dev libicu-dev
    libgtest-dev libgmock-dev
    # The service's records in PostgreSQL (--records): libpq, and the server its tests start
    # (scripts/postgres.sh).
    libpq-dev postgresql
    curl
    # The S3 store's tests and benchmark run against a throw-away Ceph RADOS Gateway
    # (scripts/rgw.sh): the gateway, one monitor and one OSD.
    radosgw ceph-mon ceph-osd
    # The desktop test: a virtual X server, a window manager and the tools that read windows'
    # geometry.
    xvfb openbox xdotool x11-utils
    # The notification tests' own session bus.
    dbus-daemon
    # The load balancer in front of several service instances, in their test (run unprivileged
    # by scripts/nginx-balancer.sh; the system's own nginx service is not needed).
    nginx
    # Formatting check and fuzzing (clang's libFuzzer runtime is not a recommended package
    # of clang, and installs here skip those).
    clang clang-format libclang-rt-14-dev
)
# The checks against the tus protocol's reference client and server (tests/tus-reference) run
# on Node.js; a node of another origin, where there is one, is left as it is.
if ! command -v node >/dev/null; then
    packages+=(nodejs npm)
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done

if ((${#missing[@]} == 0)); then
    echo "setup: all ${#packages[@]} packages are installed"
    exit 0
fi

if ((EUID == 0)); then
    as_root=()
elif command -v sudo >/dev/null; then
    as_root=(sudo)
else
    echo "setup: these packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
    exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
