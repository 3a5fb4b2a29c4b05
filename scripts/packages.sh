#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the Debian packages from a copy of this tree, natively and for
# arm64, into build/packages/ARCH/; checks them with lintian and
# tests/packages/check-debs.sh; then installs the native ones into a fresh
# Debian 12 root and runs the installed tests there
# (tests/packages/installed-root.sh). Needs root.
#
# Usage: packages.sh [--no-root]
set -eu
cd "$(dirname "$0")/.."
src=$(pwd)
out=$src/build/packages
native=$(dpkg --print-architecture)
sh scripts/setup.sh native cross gi packages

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
build_deps -a arm64 -Pcross,nocheck
build arm64 -a arm64 -Pcross,nocheck

[ "${1:-}" = --no-root ] || sh tests/packages/installed-root.sh "$out/$native" "$src"
