#!/bin/sh
# Installs what is missing, builds the program for Linux and starts it.
# It runs until it is stopped (Ctrl-C).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh linux
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" >/dev/null
exec build/linux/pipeserv "$@"
