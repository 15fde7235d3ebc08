#!/bin/sh
# Builds the benchmarks, runs them all and prints their figures as a Markdown
# table, which it also writes, with the machine's details, to bench/RESULTS.md,
# with a plot of reading throughput by size in bench/read_sizes.png.
#
#   scripts/bench.sh [--quick]
#
# Installs what is missing (scripts/install-deps.sh), then builds the preset
# bench (Linux, Release: the program and the benchmarks, in build/bench) and,
# where the MinGW-w64 compiler and Wine are there, the preset
# bench-windows-x64 (the program and read_bench for Windows, in
# build/bench-windows-x64). BENCH_BUILD=DIR uses the Linux programs of an
# existing build instead, e.g. build/linux configured with
# -DPIPESERV_BENCH=ON, and builds nothing for Linux. The Wine figures run in
# the prefix of build/bench-windows-x64, apart from any test run; the 32-bit
# program is build/windows-x86's, as it is. A figure that cannot be measured
# says why. Missed targets are reported, never turned into a failure.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc)
log=build/bench.log
mkdir -p build
: >"$log"

scripts/install-deps.sh

# Builds preset $1 (configure and build presets of the same name).
build() {
    echo "== building the preset $1 (build/$1)"
    cmake --preset "$1" >>"$log" 2>&1 && cmake --build --preset "$1" -j "$jobs" >>"$log" 2>&1
}

if [ -n "${BENCH_BUILD:-}" ]; then
    linux=$BENCH_BUILD
else
    linux=build/bench
    build bench || { echo "building $linux failed; see $log" >&2; exit 1; }
fi

windows=build/bench-windows-x64
if command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 && command -v wine >/dev/null 2>&1; then
    build bench-windows-x64 || echo "   not built; see $log"
fi
PIPESERV_WINEPREFIX=$(pwd)/$windows/wineprefix
export PIPESERV_WINEPREFIX

echo "== measuring"
exec python3 bench/run_bench.py --build "$linux" \
    --wine-read-bench "$windows/bench/read_bench.exe" \
    --wine-program x64="$windows/pipeserv.exe" \
    --wine-program x86=build/windows-x86/pipeserv.exe \
    --results bench/RESULTS.md --plot bench/read_sizes.png "$@"
