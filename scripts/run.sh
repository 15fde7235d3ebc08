#!/bin/sh
# Installs what the program needs, builds it for Linux and starts it: the
# program alone, in build/linux, with nothing that only the tests need. It
# runs until it is stopped (Ctrl-C).
#
# A new build/linux is configured without the tests; one that has them
# (scripts/test.sh turns them on) keeps them, and only the program is built.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh program
tests=OFF
cache=build/linux/CMakeCache.txt
if [ -f "$cache" ] && grep -qx 'PIPESERV_TESTS:BOOL=ON' "$cache"; then
    tests=ON
fi
cmake --preset linux -DPIPESERV_TESTS="$tests"
cmake --build --preset linux --target pipeserv -j "$(nproc)"
echo "== running build/linux/pipeserv until it is stopped (Ctrl-C)"
exec build/linux/pipeserv "$@"
