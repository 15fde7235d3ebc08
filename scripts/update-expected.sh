#!/bin/sh
# Records the platform's tables in the tree: scripts/update-expected.sh [NAME.expected...]
#
# Builds the presets windows-x64 and windows-x86, runs every table program
# under Wine in both (in each build tree's test prefix, as its tests run
# them), and writes each table's expected file (tests/*/NAME.expected) when
# both widths print the same table; with names given, only those files. The
# Linux tests compare the layer's tables with these files, so they hold what
# the platform prints, never what the layer prints: run this after changing
# a table program, and commit the files with it.
set -eu
cd "$(dirname "$0")/.."

jobs=$(nproc)
for preset in windows-x64 windows-x86; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
done
only=
for name in "$@"; do
    only="$only --only $name"
done
# shellcheck disable=SC2086
exec python3 tests/update_expected.py build/windows-x64 build/windows-x86 $only
