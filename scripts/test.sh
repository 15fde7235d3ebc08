#!/bin/sh
# Installs what is missing, builds every configuration and runs every test:
# linux, asan, tsan, windows-x86 and windows-x64, each in build/<preset>.
# On 15 cores this takes about 7 minutes the first time and 4 once built;
# it stops at the first configuration that fails. At the end it names every
# test that was skipped, with the reason the test gave, and the time taken.
set -eu
cd "$(dirname "$0")/.."
started=$(date +%s)
scripts/install-deps.sh

mkdir -p build
skipped=build/skipped-tests.txt
: >"$skipped"
summary() {
    status=$?
    echo
    if [ -s "$skipped" ]; then
        echo "== skipped tests, by configuration, and why"
        cat "$skipped"
    else
        echo "== no test was skipped"
    fi
    elapsed=$(($(date +%s) - started))
    if [ "$status" -eq 0 ]; then
        echo "== every configuration passed, in $((elapsed / 60)) min $((elapsed % 60)) s"
    else
        echo "== failed (status $status) after $((elapsed / 60)) min $((elapsed % 60)) s; the failing step's output is above"
    fi
}
trap summary EXIT

jobs=$(nproc)
for preset in linux asan tsan windows-x86 windows-x64; do
    echo "== $preset"
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    results=build/$preset/test-results.xml
    rm -f "$results"
    tested=0
    # A failing test shows its output, so that the log says why.
    ctest --preset "$preset" -j "$jobs" --output-on-failure --output-junit test-results.xml || tested=$?
    [ ! -f "$results" ] || python3 scripts/skipped-tests.py "$preset" "$results" >>"$skipped"
    [ "$tested" -eq 0 ] || exit "$tested"
done
