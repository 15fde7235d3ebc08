#!/bin/sh
# Formats the C and C++ sources that git tracks in place, in the house style
# of .clang-format. With --check it changes nothing, names each place that
# is not in the style, and fails if there is one.
set -eu
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
    echo "format.sh: clang-format is missing: install Debian's clang-format-14" >&2
    exit 1
fi
if [ "${1:-}" = --check ]; then
    git ls-files -z '*.c' '*.h' '*.cpp' '*.hpp' | xargs -0 "$format" --dry-run -Werror
else
    git ls-files -z '*.c' '*.h' '*.cpp' '*.hpp' | xargs -0 "$format" -i
fi
