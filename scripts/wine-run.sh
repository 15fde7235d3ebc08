#!/bin/sh
# Runs a Windows program under Wine: scripts/wine-run.sh PROGRAM.exe [ARGS...]
#
# The Wine prefix, a 64-bit one that runs 32- and 64-bit programs alike, is
# the directory in PIPESERV_WINEPREFIX, else "wineprefix" in the CMake build
# tree that holds the program (the nearest directory above it with a
# CMakeCache.txt: build/windows-x64/wineprefix for the windows-x64 preset),
# else build/wineprefix. Each build tree thus has a prefix, a wineserver and
# so a pipe namespace of its own: two presets tested at once, or a benchmark
# run, never meet, nor a user's own Wine. A build tree's tests name a prefix
# of their own beside it (test-wineprefix), so that they never meet a copy
# of the program run from the tree either. The prefix is made on first use.
#
# Under the prefix's lock, the first run starts the prefix's wineserver with
# a persistence of 30 s (Debian's own start, -p0, ends it the moment its last
# program ends, and a program that connects in that instant dies with
# "recvmsg: Connection reset by peer"), and boots the prefix's services,
# both from a new session with no descriptor of the caller: the server and
# the services outlive the program, and whatever they hold open (the
# caller's standard error, say) would not be closed until they end. Copies
# started at once wait for one another only for that.
#
# No display is used and Wine offers to install nothing. The program runs in
# this script's process (same pid).
set -eu

if [ $# -eq 0 ]; then
    echo "usage: $0 PROGRAM.exe [ARGS...]" >&2
    exit 2
fi

# Seconds the wineserver stays after the prefix's last program has ended.
persist=30

root=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd)

# The wineprefix directory of the build tree that holds $1, if any.
tree_prefix() {
    dir=$(CDPATH='' cd -- "$(dirname -- "$1")" 2>/dev/null && pwd) || return 1
    while :; do
        if [ -f "$dir/CMakeCache.txt" ]; then
            echo "$dir/wineprefix"
            return 0
        fi
        [ "$dir" != / ] || return 1
        dir=$(dirname -- "$dir")
    done
}

if [ -n "${PIPESERV_WINEPREFIX:-}" ]; then
    WINEPREFIX=$PIPESERV_WINEPREFIX
elif [ -f "$1" ] && WINEPREFIX=$(tree_prefix "$1"); then
    :
else
    WINEPREFIX=$root/build/wineprefix
fi
WINEARCH=win64
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree=;mshtml="
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES
unset DISPLAY WAYLAND_DISPLAY

# Debian's wine command starts the 32-bit loader, which runs a 64-bit
# program through start.exe in another process. The loader that matches the
# program's PE machine type runs it in this process instead.
loader64=wine
[ ! -x /usr/lib/wine/wine64 ] || loader64=/usr/lib/wine/wine64
loader=wine
if [ -f "$1" ]; then
    pe=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ') || pe=
    case $pe in
        '' | *[!0-9]*) ;;
        *)
            case $(od -An -tx1 -j"$pe" -N6 "$1" 2>/dev/null | tr -d ' \n') in
                504500006486) loader=$loader64 ;;
                504500004c01) [ ! -x /usr/lib/wine/wine ] || loader=/usr/lib/wine/wine ;;
            esac
            ;;
    esac
fi

ready=$WINEPREFIX/.prefix-ready
log=$WINEPREFIX.log
mkdir -p "$(dirname -- "$WINEPREFIX")"

# Runs a command of Wine's in a session of its own, with no standard input,
# its output in the prefix's log, and not the lock's descriptor: what it
# leaves running holds nothing of the caller's. Fails with the log.
detached() {
    what=$1
    shift
    if ! setsid -w "$@" </dev/null >"$log" 2>&1 9>&-; then
        cat "$log" >&2
        echo "$0: $what for the Wine prefix $WINEPREFIX failed ($*)" >&2
        return 1
    fi
}

(
    flock 9
    if [ ! -e "$ready" ]; then
        # Its server, started by wineboot, ends with it; waiting for that
        # leaves the new registry written out.
        detached "creating the prefix" wineboot --init
        wineserver -w 9>&-
        : >"$ready"
    fi
    # A server of this prefix that runs already is left as it is (status 2).
    started=0
    setsid -w wineserver -p"$persist" </dev/null >/dev/null 2>&1 9>&- || started=$?
    case $started in
        0) detached "starting its services" "$loader64" wineboot.exe ;;
        2) ;;
        *)
            echo "$0: starting the wineserver of the Wine prefix $WINEPREFIX failed (status $started)" >&2
            exit 1
            ;;
    esac
) 9>"$WINEPREFIX.lock"

exec "$loader" "$@"
