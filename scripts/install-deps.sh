#!/bin/sh
# Installs what building and testing the program needs on Debian 12:
# the native toolchain with Boost, the MinGW-w64 cross compilers, Wine,
# and the Boost sources that the Windows build takes Boost.Thread from.
# Runs as root or through sudo; does nothing that is already done.
set -eu

if [ "$(id -u)" -eq 0 ]; then SUDO=; else SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive

native="cmake g++ make python3 libboost1.81-dev libboost-thread1.81-dev libgtest-dev libbenchmark-dev"
windows="g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine64 wine32:i386 dpkg-dev xz-utils"

need=
for p in $native $windows; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need="$need $p"
done

if [ -n "$need" ]; then
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $SUDO dpkg --add-architecture i386
    fi
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends $need
fi
