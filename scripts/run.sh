#!/bin/sh
# Installs what is missing, builds the program for Linux (the program alone,
# not the tests) and starts it. It runs until it is stopped (Ctrl-C).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh linux
cmake --preset linux
cmake --build --preset linux --target pipeserv -j "$(nproc)"
exec build/linux/pipeserv "$@"
