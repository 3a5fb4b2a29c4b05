#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Makes the release tarball, libvirtualinput-VERSION.tar.xz, and its
# SHA-256 from a commit, and writes them into the recipes in contrib/: the
# version (the Yocto recipe's file name, LIBVIRTUALINPUT_VERSION), the
# tarball's and COPYING's checksums, and the commit in the Buildroot .hash,
# from which --check makes the same tarball again. VERSION is
# project(VERSION) in CMakeLists.txt of that commit.
#
# The tarball is `git archive` of the commit: its entries in the tree's
# sorted order, each with the commit's time, owner and group 0 (root) and
# modes 0644 or 0755, the commit's id in the pax header; compressed by xz
# in one thread at a fixed preset, so that any machine makes the same bytes.
# Nothing of this machine's git or xz settings is taken.
#
# Usage: dist.sh [--replace] [COMMIT]
#                           the tarball and its .sha256 in build/dist/; the
#                           recipes in the working tree written (commit them).
#                           A version the recipes take from another commit
#                           is refused, unless --replace
#        dist.sh --check    the tarball of the commit the recipes name made
#                           again: the recipes must be what dist.sh writes
#                           from it (exit 77 outside a git checkout)
set -eu
cd "$(dirname "$0")/.."
src=$PWD
yocto_dir=contrib/yocto
buildroot_dir=contrib/buildroot/libvirtualinput

fail() {
    echo "dist.sh: $*" >&2
    exit 1
}

# The version in CMakeLists.txt of commit $1.
version_of() (
    version=$(git show "$1:CMakeLists.txt" | sed -n 's/^project(libvirtualinput VERSION \([0-9][0-9.]*\) .*/\1/p')
    [ -n "$version" ] || fail "no project(VERSION) in CMakeLists.txt of $1"
    echo "$version"
)

# Writes the tarball of commit $1, version $2, to directory $3.
make_tarball() (
    name=libvirtualinput-$2
    tar=$3/$name.tar.part
    git -c core.attributesFile=/dev/null -c core.autocrlf=false -c core.eol=lf -c tar.umask=0022 \
        archive --format=tar --prefix="$name/" -o "$tar" "$1"
    env -u XZ_OPT -u XZ_DEFAULTS xz --format=xz --check=crc64 -6 --threads=1 --stdout "$tar" > "$3/$name.tar.xz"
    rm -f "$tar"
)

sha256_of() (
    sha256sum "$1" | cut -d' ' -f1
)

# Writes into the Yocto recipe's directory $1 and the Buildroot package's
# $2 (contrib/'s, or copies) what the tarball $3 of commit $4, version $5,
# gives.
write_recipes() (
    yocto=$1 buildroot=$2 tarball=$3 commit=$4 version=$5
    set -- "$yocto"/*.bb
    [ $# = 1 ] && [ -f "$1" ] || fail "not one Yocto recipe in $yocto"
    bb=$yocto/libvirtualinput_$version.bb
    [ "$1" = "$bb" ] || mv "$1" "$bb"
    sha=$(sha256_of "$tarball")
    md5=$(git show "$commit:COPYING" | md5sum | cut -d' ' -f1)
    copying=$(git show "$commit:COPYING" | sha256sum | cut -d' ' -f1)
    grep -q '^SRC_URI = ".*/${BPN}-[0-9.]*\.tar\.xz"$' "$bb" && grep -q '^SRC_URI\[sha256sum\] = ' "$bb" &&
        grep -q '^LIC_FILES_CHKSUM = "file://COPYING;md5=' "$bb" ||
        fail "$bb has no SRC_URI of a tarball, SRC_URI[sha256sum] or LIC_FILES_CHKSUM line"
    sed -i -e "s/^\(SRC_URI = \".*\/\${BPN}-\)[0-9.]*\(\.tar\.xz\"\)$/\1$version\2/" \
        -e "s/^SRC_URI\[sha256sum\] = .*/SRC_URI[sha256sum] = \"$sha\"/" \
        -e "s/^LIC_FILES_CHKSUM = \"file:\/\/COPYING;md5=[0-9a-f]*\"/LIC_FILES_CHKSUM = \"file:\/\/COPYING;md5=$md5\"/" "$bb"
    mk=$buildroot/libvirtualinput.mk
    grep -q '^LIBVIRTUALINPUT_VERSION = ' "$mk" || fail "$mk has no LIBVIRTUALINPUT_VERSION line"
    sed -i "s/^LIBVIRTUALINPUT_VERSION = .*/LIBVIRTUALINPUT_VERSION = $version/" "$mk"
    printf '# Locally computed: scripts/dist.sh, the tarball of commit %s\nsha256  %s  %s\nsha256  %s  COPYING\n' \
        "$commit" "$sha" "$(basename "$tarball")" "$copying" > "$buildroot/libvirtualinput.hash"
)

# The commit whose tarball the recipes take, as the .hash names it.
named_commit() (
    sed -n 's/^# Locally computed: scripts\/dist\.sh, the tarball of commit \([0-9a-f]\{40\}\)$/\1/p' \
        "$buildroot_dir/libvirtualinput.hash"
)

if [ "${1:-}" = --check ]; then
    [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$src" ] || {
        echo "dist.sh: $src is not a git checkout: the recipes' tarball cannot be made again here"
        exit 77
    }
    commit=$(named_commit)
    [ -n "$commit" ] || fail "$buildroot_dir/libvirtualinput.hash names no commit: run sh scripts/dist.sh"
    git cat-file -e "$commit^{commit}" 2>/dev/null ||
        fail "commit $commit, of the recipes' tarball, is not in this repository: fetch it, or make the tarball anew with sh scripts/dist.sh"
    version=$(version_of "$commit")
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    make_tarball "$commit" "$version" "$work"
    cp -r "$yocto_dir" "$work/yocto"
    cp -r "$buildroot_dir" "$work/buildroot"
    write_recipes "$work/yocto" "$work/buildroot" "$work/libvirtualinput-$version.tar.xz" "$commit" "$version"
    status=0
    diff -ru "$yocto_dir" "$work/yocto" && diff -ru "$buildroot_dir" "$work/buildroot" || status=$?
    if [ "$status" != 0 ]; then
        echo "FAIL: the recipes are not what sh scripts/dist.sh $commit writes (above: as they are, then as written)"
        exit 1
    fi
    echo "ok: the recipes take libvirtualinput-$version.tar.xz of commit $commit, sha256 $(sha256_of "$work/libvirtualinput-$version.tar.xz")"
    exit 0
fi

replace=""
if [ "${1:-}" = --replace ]; then
    replace=1
    shift
fi
commit=$(git rev-parse --verify -q "${1:-HEAD}^{commit}") || fail "no commit ${1:-HEAD}"
version=$(version_of "$commit")
# A version is released once: its tarball, whose checksum integrators
# hold, is not made again from other contents unless asked.
named=$(named_commit)
if [ -n "$named" ] && [ "$named" != "$commit" ] && [ -z "$replace" ] &&
    git cat-file -e "$named^{commit}" 2>/dev/null && [ "$(version_of "$named")" = "$version" ]; then
    fail "the recipes take libvirtualinput-$version.tar.xz of commit $named: set a new version in CMakeLists.txt, or give --replace to make it again from $commit"
fi
out=$src/build/dist
mkdir -p "$out"
make_tarball "$commit" "$version" "$out"
tarball=$out/libvirtualinput-$version.tar.xz
(cd "$out" && sha256sum "$(basename "$tarball")" > "$(basename "$tarball").sha256")
write_recipes "$yocto_dir" "$buildroot_dir" "$tarball" "$commit" "$version"
[ "$commit" = "$(git rev-parse HEAD)" ] && [ -z "$(git status --porcelain --untracked-files=no -- . ':!contrib')" ] ||
    echo "dist.sh: made from commit $commit; changes since, or not committed, are not in it"
echo "dist.sh: $tarball"
echo "dist.sh: sha256 $(sha256_of "$tarball")"
echo "dist.sh: the recipes in contrib/ are written for it: commit them (git add contrib)"
