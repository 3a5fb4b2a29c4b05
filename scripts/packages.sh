#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the Debian packages from a copy of this tree, natively and for
# arm64, into build/packages/ARCH/; checks them with lintian and
# tests/packages/check-debs.sh; then tests the native ones as Debian does,
# with autopkgtest (debian/tests) and piuparts, in a fresh root of this
# machine's Debian release (tests/packages/installed-root.sh). Needs root.
#
# Usage: packages.sh [--native] [--no-root]
#   --native   the native packages only
#   --no-root  neither autopkgtest nor piuparts
set -eu
cd "$(dirname "$0")/.."
src=$(pwd)
out=$src/build/packages
native=$(dpkg --print-architecture)
only_native="" root=yes
for arg in "$@"; do
    case "$arg" in
    --native) only_native=yes ;;
    --no-root) root="" ;;
    *) echo "packages.sh: unknown argument '$arg'" >&2; exit 2 ;;
    esac
done
if [ -n "$only_native" ]; then
    sh scripts/setup.sh native gi packages
else
    sh scripts/setup.sh native cross gi packages
fi
[ -z "$root" ] || sh scripts/setup.sh roots

# What a build needs, as debian/control says for its profiles.
build_deps() {
    if ! dpkg-checkbuilddeps "$@" > /dev/null 2>&1; then
        apt-get update -q > /dev/null
        DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q "$@" ./ > /dev/null
    fi
}

# One build, ARCH and the dpkg-buildpackage arguments: from a copy of the
# tree without its build directories (as .gitignore has them), with the
# suites already run.
build() {
    arch=$1
    shift
    version=$(dpkg-parsechangelog -S Version)
    rm -rf "${out:?}/$arch"
    tree=$out/$arch/libvirtualinput-$version
    mkdir -p "$tree"
    tar --exclude=./.git --exclude=./build --exclude='./build-*' --exclude=./out -cf - . |
        tar -xf - -C "$tree"
    echo "Building the $arch packages"
    (cd "$tree" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
        dpkg-buildpackage -b -us -uc "$@") > "$out/$arch.log" 2>&1 ||
        { tail -n 40 "$out/$arch.log" >&2; echo "FAIL: dpkg-buildpackage for $arch (log: $out/$arch.log)" >&2; exit 1; }
    rm -rf "$tree"
    changes=$(ls "$out/$arch"/*.changes)
    status=0
    lintian --fail-on error,warning "$changes" > "$out/$arch.lintian" 2>&1 || status=$?
    grep -v 'running with root privileges' "$out/$arch.lintian" || true
    [ "$status" = 0 ] || { echo "FAIL: lintian on $changes" >&2; exit 1; }
    sh tests/packages/check-debs.sh "$changes"
}

build_deps -Pnocheck
build "$native" -Pnocheck
if [ -z "$only_native" ]; then
    build_deps -a arm64 -Pcross,nocheck
    build arm64 -a arm64 -Pcross,nocheck
fi

[ -z "$root" ] || sh tests/packages/installed-root.sh --piuparts "$out/$native"
