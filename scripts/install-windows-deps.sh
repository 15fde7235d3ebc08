#!/bin/sh
# Installs what the Windows build and its runs under Wine need on Debian 12:
# the MinGW-w64 cross compilers (posix threads), Wine for 32- and 64-bit
# programs, and two of Debian's source packages in build/_deps: boost1.81,
# whose Boost.Thread sources cmake/boost-windows.cmake compiles for the
# target, and benchmark (Google Benchmark), which bench/CMakeLists.txt builds
# for read_bench, on Linux as for Windows.
# Runs as root or through sudo; does nothing that is already done.
#
# With --sources it only downloads the source packages that build/_deps
# lacks, which needs no root: scripts/bench.sh does that for a new clone on a
# machine where the rest is installed. It fails, saying so, where apt has no
# index of them yet.
set -eu

if [ "$(id -u)" -eq 0 ]; then SUDO=; else SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive

root=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd)
deps=$root/build/_deps
# Each source package goes to build/_deps/<package>.
sources="boost1.81 benchmark"
packages="g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine64 wine32:i386 dpkg-dev xz-utils"

# True when the orig tarball of source package $1 is in build/_deps/$1 and
# matches the checksum in its .dsc.
have_source() {
    for dsc in "$deps/$1/$1"_*.dsc; do break; done
    [ -f "$dsc" ] || return 1
    awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 }
         on && $3 ~ /\.orig\.tar\./ { print $1 "  " $3 }' "$dsc" |
        (cd "$deps/$1" && sha256sum -c --status -)
}

# True when apt already has a source index listing every package in $*.
apt_knows_sources() {
    for srcpkg in "$@"; do
        apt-cache showsrc --only-source "$srcpkg" 2>/dev/null | grep -q "^Package: $srcpkg\$" || return 1
    done
}

# True when some deb-src entry is configured, in either format.
have_deb_src() {
    grep -qsE '^[[:space:]]*Types:.*deb-src' /etc/apt/sources.list.d/*.sources && return 0
    grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list
}

# Adds deb-src entries for the same archives as the system's Debian entries,
# in a file of their own.
add_deb_src() {
    list=$(mktemp)
    trap 'rm -f "$list"' EXIT
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        awk 'BEGIN { RS = ""; ORS = "\n\n" }
             {
                 n = split($0, line, "\n"); types = ""; out = ""
                 for (i = 1; i <= n; i++) {
                     if (line[i] ~ /^#/) continue
                     if (line[i] ~ /^Types:/) { types = line[i]; line[i] = "Types: deb-src" }
                     out = out line[i] "\n"
                 }
                 if (types ~ /[: ]deb( |$)/ && types !~ /deb-src/) printf "%s\n", out
             }' /etc/apt/sources.list.d/debian.sources >"$list"
        $SUDO install -m 0644 "$list" /etc/apt/sources.list.d/debian-src.sources
    elif [ -f /etc/apt/sources.list ]; then
        sed -n 's/^[[:space:]]*deb\([[:space:]]\)/deb-src\1/p' /etc/apt/sources.list >"$list"
        $SUDO install -m 0644 "$list" /etc/apt/sources.list.d/debian-src.list
    else
        echo "no Debian apt source found to add deb-src entries beside" >&2
        exit 1
    fi
    rm -f "$list"
    trap - EXIT
}

need=
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need="$need $p"
done
need_sources=
for srcpkg in $sources; do
    have_source "$srcpkg" || need_sources="$need_sources $srcpkg"
done

if [ "${1:-}" = --sources ]; then
    # shellcheck disable=SC2086 # one word a package
    if [ -n "$need_sources" ] && ! apt_knows_sources $need_sources; then
        echo "$0: apt knows no source package of:$need_sources; run $0 (as root or through sudo)" >&2
        exit 1
    fi
    need=
fi

if [ -n "$need" ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
fi
if [ -n "$need_sources" ] && ! have_deb_src; then
    add_deb_src
fi
# shellcheck disable=SC2086 # one word a package
if [ -n "$need" ] || { [ -n "$need_sources" ] && ! apt_knows_sources $need_sources; }; then
    $SUDO apt-get update -q
fi
if [ -n "$need" ]; then
    # shellcheck disable=SC2086 # one word a package
    $SUDO apt-get install -y -q --no-install-recommends $need
fi

made_build=
[ -d "$root/build" ] || made_build=1
for srcpkg in $need_sources; do
    mkdir -p "$deps/$srcpkg"
    # Downloading needs no root. As root, apt would hand the download to its
    # unprivileged _apt user, who cannot write here, so it stays root.
    if [ "$(id -u)" -eq 0 ]; then
        (cd "$deps/$srcpkg" && apt-get -qq -o APT::Sandbox::User=root source --download-only "$srcpkg")
    else
        (cd "$deps/$srcpkg" && apt-get -qq source --download-only "$srcpkg")
    fi
    have_source "$srcpkg" || { echo "the $srcpkg orig tarball in $deps/$srcpkg does not match its .dsc" >&2; exit 1; }
done
# Run through sudo: give the build tree back to the user.
if [ -n "$need_sources" ] && [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_UID:-}" ]; then
    chown -R "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$deps"
    [ -z "$made_build" ] || chown "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$root/build"
fi
