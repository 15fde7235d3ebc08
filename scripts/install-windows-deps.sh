#!/bin/sh
# Installs what the Windows build and its runs under Wine need on Debian 12:
# the MinGW-w64 cross compilers (posix threads), Wine for 32- and 64-bit
# programs, and Debian's Boost 1.81 source package, whose Boost.Thread
# sources cmake/boost-windows.cmake compiles for the target.
# Runs as root or through sudo; does nothing that is already done.
set -eu

if [ "$(id -u)" -eq 0 ]; then SUDO=; else SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive

root=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd)
dest=$root/build/_deps/boost1.81
srcpkg=boost1.81
packages="g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine64 wine32:i386 dpkg-dev xz-utils"

# True when the orig tarball is there and matches the checksum in the .dsc.
have_source() {
    for dsc in "$dest/${srcpkg}"_*.dsc; do break; done
    [ -f "$dsc" ] || return 1
    awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 }
         on && $3 ~ /\.orig\.tar\./ { print $1 "  " $3 }' "$dsc" |
        (cd "$dest" && sha256sum -c --status -)
}

# True when apt already has a source index listing the package.
apt_knows_source() {
    apt-cache showsrc --only-source "$srcpkg" 2>/dev/null | grep -q "^Package: $srcpkg\$"
}

# True when some deb-src entry is configured, in either format.
have_deb_src() {
    grep -qsE '^[[:space:]]*Types:.*deb-src' /etc/apt/sources.list.d/*.sources && return 0
    grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list
}

# Adds deb-src entries for the same archives as the system's Debian entries,
# in a file of their own.
add_deb_src() {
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
             }' /etc/apt/sources.list.d/debian.sources >/tmp/debian-src.sources.$$
        $SUDO install -m 0644 /tmp/debian-src.sources.$$ /etc/apt/sources.list.d/debian-src.sources
        rm -f /tmp/debian-src.sources.$$
    elif [ -f /etc/apt/sources.list ]; then
        sed -n 's/^[[:space:]]*deb\([[:space:]]\)/deb-src\1/p' /etc/apt/sources.list >/tmp/debian-src.list.$$
        $SUDO install -m 0644 /tmp/debian-src.list.$$ /etc/apt/sources.list.d/debian-src.list
        rm -f /tmp/debian-src.list.$$
    else
        echo "no Debian apt source found to add deb-src entries beside" >&2
        exit 1
    fi
}

need=
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need="$need $p"
done
need_source=
have_source || need_source=1

if [ -n "$need" ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
fi
if [ -n "$need_source" ] && ! have_deb_src; then
    add_deb_src
fi
if [ -n "$need" ] || { [ -n "$need_source" ] && ! apt_knows_source; }; then
    $SUDO apt-get update -q
fi
if [ -n "$need" ]; then
    # shellcheck disable=SC2086 # one word a package
    $SUDO apt-get install -y -q --no-install-recommends $need
fi

if [ -n "$need_source" ]; then
    made_build=
    [ -d "$root/build" ] || made_build=1
    mkdir -p "$dest"
    # Downloading needs no root. As root, apt would hand the download to its
    # unprivileged _apt user, who cannot write here, so it stays root.
    if [ "$(id -u)" -eq 0 ]; then
        (cd "$dest" && apt-get -qq -o APT::Sandbox::User=root source --download-only "$srcpkg")
        # Run through sudo: give the build tree back to the user.
        if [ -n "${SUDO_UID:-}" ]; then
            chown -R "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$root/build/_deps"
            [ -z "$made_build" ] || chown "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$root/build"
        fi
    else
        (cd "$dest" && apt-get -qq source --download-only "$srcpkg")
    fi
    have_source || { echo "the $srcpkg orig tarball in $dest does not match its .dsc" >&2; exit 1; }
fi
