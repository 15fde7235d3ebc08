#!/bin/sh
# Installs what is missing, builds every configuration and runs every test.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
for preset in linux asan tsan windows-x86 windows-x64; do
    echo "== $preset"
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
