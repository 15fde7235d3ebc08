#!/bin/sh
# Builds the benchmarks, runs them all and prints their figures as a Markdown
# table. A full run writes three files, and says so as it starts: the table
# between the markers in README.md, the table with the machine's details in
# bench/RESULTS.md, and a plot of whole messages read by size in
# bench/read_sizes.png. bench/README.md says what each figure measures.
#
#   scripts/bench.sh [--quick] [--only FIGURES]
#
# --quick is a smoke run: a few rounds of each figure, in about a minute.
# --only start,reading,wine_reading,memory,waiting measures those alone.
# Either writes its results to build/bench-results.md and
# build/read_sizes.png, leaving those in bench/ as they are.
#
# It installs nothing: what it needs (cmake, g++, Boost, gnuplot, valgrind,
# and for the Wine figures MinGW-w64 and Wine) comes from
# scripts/install-deps.sh; what is missing is named, and the figures that
# need it say so. The source packages the builds compile from (Google
# Benchmark, linked statically into read_bench on both platforms, and for
# Windows Boost.Thread), which live in the build tree, it downloads itself
# where the tree lacks them.
#
# It builds the preset bench (Linux, Release: the program and the benchmarks,
# in build/bench) and, where the MinGW-w64 compiler and Wine are there, the
# preset bench-windows-x64 (the program and read_bench for Windows, in
# build/bench-windows-x64) and the program of the preset windows-x86.
# BENCH_BUILD=DIR uses the Linux programs of an existing build instead, e.g.
# build/linux configured with -DPIPESERV_BENCH=ON, and builds nothing for
# Linux. The Wine figures run in the prefix of build/bench-windows-x64, apart
# from any test run. Missed targets are reported, never turned into a
# failure; the status is non-zero only when the Linux build fails.
set -eu
cd "$(dirname "$0")/.."
log=build/bench.log
mkdir -p build
: >"$log"

# A smoke run or a part of the figures leaves the results in the tree as
# they are: its own go to build/.
results=bench/RESULTS.md
plot=bench/read_sizes.png
readme="--readme README.md"
for arg in "$@"; do
    case $arg in
        --quick | --only | --only=*)
            results=build/bench-results.md
            plot=build/read_sizes.png
            readme=
            ;;
    esac
done

if [ -n "$readme" ]; then
    echo "== bench.sh writes its results to $results, $plot and the table in README.md; its builds' output to $log"
else
    echo "== bench.sh writes its results to $results and $plot; its builds' output to $log"
fi

missing=
for tool in cmake g++ gcc python3; do
    command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ]; then
    echo "bench.sh: missing:$missing; scripts/install-deps.sh installs them" >&2
    exit 1
fi
command -v gnuplot >/dev/null 2>&1 || echo "== no gnuplot: no plot (scripts/install-deps.sh installs gnuplot-nox)"
command -v valgrind >/dev/null 2>&1 ||
    echo "== no valgrind: no instruction counts (scripts/install-deps.sh installs valgrind)"

# The source packages the builds compile from, into this tree's build/_deps,
# if they are not there yet: a download, no installation.
scripts/install-windows-deps.sh --sources >>"$log" 2>&1 ||
    echo "   the source packages the builds compile from could not be fetched; see $log"

# Builds preset $1 (configure and build presets of the same name), and
# with a second argument only that target.
build() {
    echo "== building the preset $1 (build/$1)"
    cmake --preset "$1" >>"$log" 2>&1 || return 1
    if [ $# -gt 1 ]; then
        cmake --build "build/$1" --target "$2" -j "$(nproc)" >>"$log" 2>&1
    else
        cmake --build --preset "$1" -j "$(nproc)" >>"$log" 2>&1
    fi
}

if [ -n "${BENCH_BUILD:-}" ]; then
    linux=$BENCH_BUILD
else
    linux=build/bench
    build bench || { echo "building $linux failed; see $log" >&2; exit 1; }
fi

windows=build/bench-windows-x64
if command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 && command -v wine >/dev/null 2>&1; then
    build bench-windows-x64 || echo "   not built; see $log (scripts/install-deps.sh fetches what it needs)"
    build windows-x86 pipeserv || echo "   not built; see $log"
else
    echo "== no MinGW-w64 or no Wine: no Wine figures (scripts/install-deps.sh installs them)"
fi
PIPESERV_WINEPREFIX=$(pwd)/$windows/wineprefix
export PIPESERV_WINEPREFIX

echo "== measuring"
# The tests' shared module gives the figures their namespaces.
PYTHONPATH=tests${PYTHONPATH:+:$PYTHONPATH}
export PYTHONPATH
# shellcheck disable=SC2086 # $readme is an option and its value, or nothing
exec python3 bench/run_bench.py --build "$linux" \
    --wine-read-bench "$windows/bench/read_bench.exe" \
    --wine-program x64="$windows/pipeserv.exe" \
    --wine-program x86=build/windows-x86/pipeserv.exe \
    --results "$results" --plot "$plot" $readme "$@"
