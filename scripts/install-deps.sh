#!/bin/sh
# Installs what building and testing the program needs on Debian 12:
# the native toolchain with Boost, the MinGW-w64 cross compilers, Wine,
# and the Boost sources that the Windows build takes Boost.Thread from.
# Runs as root or through sudo; does nothing that is already done.
# With the argument "linux" it installs only what the Linux build needs.
set -eu

if [ "$(id -u)" -eq 0 ]; then SUDO=; else SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive

native="cmake g++ make python3 gdb libboost1.81-dev libboost-thread1.81-dev libgtest-dev libbenchmark-dev"

need=
for p in $native; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need="$need $p"
done

if [ -n "$need" ]; then
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends $need
fi

if [ "${1:-}" != linux ]; then
    "$(dirname -- "$0")/install-windows-deps.sh"
fi
