#!/bin/sh
# Builds the benchmarks, runs them all and prints their figures as a Markdown
# table, which it also writes, with the machine's details, to bench/RESULTS.md,
# with a plot of reading throughput by size in bench/read_sizes.png.
#
#   scripts/bench.sh [--quick]
#
# The Linux programs are a Release build in build/bench (BENCH_BUILD=DIR uses
# an existing build instead, e.g. build/linux configured with the bench
# directory, and builds nothing). read_bench for Windows is built in
# build/bench-windows-x64 when the MinGW-w64 compiler, Wine and the Boost
# sources of scripts/install-windows-deps.sh are there; the Wine figures of
# the program itself use build/windows-x64 and build/windows-x86 as they are.
# A figure that cannot be measured says why. Missed targets are reported,
# never turned into a failure.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
log=$root/build/bench.log
mkdir -p build
: >"$log"
if [ "$(id -u)" -eq 0 ]; then SUDO=; else SUDO=sudo; fi

# gnuplot draws the plot; without it the figures are still measured.
if ! command -v gnuplot >/dev/null 2>&1; then
    echo "== installing gnuplot-nox"
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends gnuplot-nox >>"$log" 2>&1 ||
        { $SUDO apt-get update -q >>"$log" 2>&1 &&
          $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends gnuplot-nox >>"$log" 2>&1; } ||
        echo "   gnuplot-nox could not be installed: no plot"
fi

if [ -n "${BENCH_BUILD:-}" ]; then
    linux=$BENCH_BUILD
else
    linux=build/bench
    echo "== building the Linux benchmarks (Release, $linux)"
    cmake -S bench -B "$linux" -DCMAKE_BUILD_TYPE=Release >>"$log" 2>&1 &&
        cmake --build "$linux" -j "$jobs" >>"$log" 2>&1 ||
        { echo "building $linux failed; see $log" >&2; exit 1; }
fi

# read_bench for Windows, with Google Benchmark built from Debian's source
# package.
windows=build/bench-windows-x64
wine_bench=
if command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 && command -v wine >/dev/null 2>&1; then
    gb=build/_deps/benchmark
    if ! ls "$gb"/benchmark_*.orig.tar.* >/dev/null 2>&1; then
        echo "== downloading Google Benchmark's Debian source package to $gb"
        mkdir -p "$gb"
        # As root, apt hands downloads to its _apt user, who cannot write here.
        sandbox=
        [ "$(id -u)" -ne 0 ] || sandbox="-o APT::Sandbox::User=root"
        (cd "$gb" && apt-get -qq $sandbox source --download-only benchmark) >>"$log" 2>&1 ||
            echo "   not downloaded (apt needs deb-src entries: scripts/install-windows-deps.sh adds them)"
    fi
    echo "== building read_bench for Windows ($windows)"
    if cmake -S bench -B "$windows" --toolchain "$root/cmake/mingw-x86_64.cmake" \
            -DCMAKE_BUILD_TYPE=Release >>"$log" 2>&1 &&
        cmake --build "$windows" -j "$jobs" --target read_bench >>"$log" 2>&1; then
        wine_bench=$windows/read_bench.exe
    else
        echo "   not built; see $log"
    fi
fi

echo "== measuring"
exec python3 bench/run_bench.py --build "$linux" \
    ${wine_bench:+--wine-read-bench "$wine_bench"} \
    --wine-program x64=build/windows-x64/pipeserv.exe \
    --wine-program x86=build/windows-x86/pipeserv.exe \
    --results bench/RESULTS.md --plot bench/read_sizes.png "$@"
