#!/bin/sh
# Installs what building, testing and benchmarking the program need on
# Debian 12: the native toolchain with Boost and GoogleTest, gdb for the
# fault tests, gnuplot for the benchmarks' plot and valgrind for their
# instruction counts, the MinGW-w64 cross compilers, Wine, and the Debian
# source packages that the builds compile from: Boost.Thread for Windows,
# Boost's own Asio tests, and Google Benchmark for read_bench on both
# platforms (Debian's libbenchmark-dev has no static library to link).
# Runs as root or through sudo; does nothing that is already done.
#
#   scripts/install-deps.sh [program]
#
# With "program" it installs only what building the Linux program needs
# (CMake, g++, make, Boost's headers and Boost.Thread), as scripts/run.sh
# does.
set -eu

if [ "$(id -u)" -eq 0 ]; then SUDO=; else SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive

program="cmake g++ make libboost1.81-dev libboost-thread1.81-dev"
tests="python3 gdb util-linux libgtest-dev gnuplot-nox valgrind"
case ${1:-} in
    program) wanted=$program ;;
    '') wanted="$program $tests" ;;
    *)
        echo "usage: $0 [program]" >&2
        exit 2
        ;;
esac

need=
for p in $wanted; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need="$need $p"
done

if [ -n "$need" ]; then
    $SUDO apt-get update -q
    # shellcheck disable=SC2086 # one word a package
    $SUDO apt-get install -y -q --no-install-recommends $need
fi

if [ "${1:-}" != program ]; then
    "$(dirname -- "$0")/install-windows-deps.sh"
fi
