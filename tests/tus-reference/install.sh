#!/usr/bin/env bash
# Installs the pinned tus reference client and server (package-lock.json beside this script)
# into a folder of the build, with `npm ci`. Quiet and idempotent: nothing is fetched when the
# folder already holds what this lockfile and this node asked for.
#
#   install.sh <install folder>
set -euo pipefail

if (($# != 1)); then
    echo "usage: $0 <install folder>" >&2
    exit 2
fi
source_folder=$(cd "$(dirname "$0")" && pwd)
install_folder=$1

for tool in node npm; do
    if ! command -v "$tool" >/dev/null; then
        echo "tus-reference: $tool is missing; scripts/setup.sh installs Debian's nodejs and npm" >&2
        exit 1
    fi
done

mkdir -p "$install_folder"
cd "$install_folder"

# Two test runs sharing this build folder install one after the other.
exec 9>.install.lock
flock 9

stamp=$( (cat "$source_folder/package.json" "$source_folder/package-lock.json"; node --version) |
    sha256sum | cut -d' ' -f1)
if [[ -d node_modules && "$(cat node_modules/.lumivista-stamp 2>/dev/null)" == "$stamp" ]]; then
    exit 0
fi

cp "$source_folder/package.json" "$source_folder/package-lock.json" .
rm -f node_modules/.lumivista-stamp
# No package here needs an install script; none is run.
if ! log=$(npm ci --ignore-scripts --no-audit --no-fund --loglevel=error 2>&1); then
    echo "$log" >&2
    echo "tus-reference: npm ci failed in $install_folder" >&2
    exit 1
fi
echo "$stamp" >node_modules/.lumivista-stamp
echo "tus-reference: installed $(node -p 'Object.keys(require("./package.json").dependencies).join(", ")') in $install_folder"
