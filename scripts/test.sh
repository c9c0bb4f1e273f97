#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
# On CI (CI=true) it builds the ci preset: the sanitizers on, compiler warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

preset=debug
if [[ "${CI:-}" == "true" ]]; then
    preset=ci
fi

cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset" --parallel "$(nproc)"
