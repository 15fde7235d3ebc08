#!/bin/sh
# Runs a Windows program under Wine: scripts/wine-run.sh PROGRAM.exe [ARGS...]
#
# Uses a 64-bit Wine prefix of its own (build/wineprefix, or the directory
# in PIPESERV_WINEPREFIX), which runs 32- and 64-bit programs alike, and
# creates it on first use; copies started at once wait for one another.
# No display is used and Wine offers to install nothing. Every step execs,
# so the program runs in this script's process (same pid).
set -eu

if [ $# -eq 0 ]; then
    echo "usage: $0 PROGRAM.exe [ARGS...]" >&2
    exit 2
fi

root=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd)
WINEPREFIX=${PIPESERV_WINEPREFIX:-$root/build/wineprefix}
WINEARCH=win64
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree=;mshtml="
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES
unset DISPLAY WAYLAND_DISPLAY

ready=$WINEPREFIX/.prefix-ready
if [ ! -e "$ready" ]; then
    mkdir -p "$(dirname -- "$WINEPREFIX")"
    (
        flock 9
        if [ ! -e "$ready" ]; then
            if ! wineboot --init >"$WINEPREFIX.log" 2>&1 </dev/null 9>&-; then
                cat "$WINEPREFIX.log" >&2
                echo "$0: creating the Wine prefix $WINEPREFIX failed" >&2
                exit 1
            fi
            wineserver -w 9>&-
            : >"$ready"
        fi
    ) 9>"$WINEPREFIX.lock"
fi

# Debian's wine command starts the 32-bit loader, which runs a 64-bit
# program through start.exe in another process. Exec the loader that
# matches the program's PE machine type instead, so the program itself
# runs in this process.
loader=wine
if [ -f "$1" ]; then
    pe=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ') || pe=
    case $pe in
        '' | *[!0-9]*) ;;
        *)
            case $(od -An -tx1 -j"$pe" -N6 "$1" 2>/dev/null | tr -d ' \n') in
                504500006486) [ ! -x /usr/lib/wine/wine64 ] || loader=/usr/lib/wine/wine64 ;;
                504500004c01) [ ! -x /usr/lib/wine/wine ] || loader=/usr/lib/wine/wine ;;
            esac
            ;;
    esac
fi
exec "$loader" "$@"
