#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds and tests this tree in a root of the other Debian release (13 on a
# Debian 12 machine, 12 on a Debian 13 one): the default preset with its
# suites, valgrind and cost included; the native packages, checked with
# lintian and tests/packages/check-debs.sh; then autopkgtest on them in a
# minimal root of that release (tests/packages/installed-root.sh).
#
# The build root is a minimal root (tests/packages/roots.sh) with what
# scripts/setup.sh and debian/control install, made once and kept in the
# roots' cache until one of them changes. Needs root (chroot, mounts).
#
# Usage: other-release.sh [SUITE]
# Results: build/other-release-SUITE/ (the tree as built, its packages and logs).
set -eu
cd "$(dirname "$0")/.."
src=$PWD
. tests/packages/roots.sh
suite=${1:-$(other_suite)}
sh scripts/setup.sh roots
base=$(root_base "$suite")

tools=$root_cache/$suite-build
work=$src/build/other-release-$suite
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

cleanup() {
    root_unmount
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# One build in the build root at a time; the lock is held to the end.
mkdir -p "$root_cache"
exec 8> "$root_cache/$suite-build.lock"
flock 8

stamp=$(cat scripts/setup.sh debian/control | sha256sum | cut -d' ' -f1)
if [ ! -x "$tools/bin/sh" ] || [ "$(cat "$tools.stamp" 2>/dev/null)" != "$stamp" ]; then
    echo "Making the Debian $suite build root in $tools"
    rm -rf --one-file-system "$tools" "$tools.part" "$tools.stamp"
    cp -a "$base" "$tools.part"
    cp /etc/resolv.conf "$tools.part/etc/resolv.conf" 2>/dev/null || true
    root_mount "$tools.part" "$suite"
    mkdir -p "$tools.part/tmp/setup/scripts" "$tools.part/tmp/setup/debian"
    cp scripts/setup.sh "$tools.part/tmp/setup/scripts/"
    cp debian/control "$tools.part/tmp/setup/debian/"
    in_root "$tools.part" sh -c 'cd /tmp/setup && sh scripts/setup.sh native gi packages rust &&
        DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q ./' > "$root_cache/$suite-build.log" 2>&1 ||
        { tail -n 30 "$root_cache/$suite-build.log" >&2; root_fail "the tools of the $suite build root"; }
    root_unmount
    mv "$tools.part" "$tools"
    echo "$stamp" > "$tools.stamp"
fi

# The tree as a source package has it, built where the build root sees it.
rm -rf --one-file-system "$work"
copy_tree "$src" "$work/src"
root_mount "$tools" "$suite"
mkdir -p "$tools/src"
mount --bind "$work/src" "$tools/src" || root_fail "mounting the tree in $tools"
root_mounted="$tools/src $root_mounted"

echo "Debian $suite: the default preset (log: $work/default.log)"
started=$(date +%s)
in_root "$tools" HOME=/root CMAKE_BUILD_PARALLEL_LEVEL="$jobs" VIRTUAL_INPUT_SKIP_SLOW="${VIRTUAL_INPUT_SKIP_SLOW:-}" \
    sh -c 'cd /src && cmake --preset default && cmake --build --preset default &&
        if [ -n "$VIRTUAL_INPUT_SKIP_SLOW" ]; then ctest --preset default -LE slow; else ctest --preset default; fi' \
    > "$work/default.log" 2>&1 || { tail -n 60 "$work/default.log" >&2; root_fail "the default preset on Debian $suite"; }
grep -E '^(100% tests passed|[0-9]+% tests passed)|tests failed' "$work/default.log" | sed "s/^/  /"
preset=$(date +%s)
# The Rust crates against that build (on Debian 13; on 12 it says it skips).
in_root "$tools" HOME=/root CMAKE_BUILD_PARALLEL_LEVEL="$jobs" sh -c 'cd /src && sh scripts/rust.sh build/default' \
    > "$work/rust.log" 2>&1 || { tail -n 60 "$work/rust.log" >&2; root_fail "the Rust crates on Debian $suite"; }
sed -n -e 's/^rust\.sh: /  rust: /p' -e 's/^  \(.*: test result: \)/  rust: \1/p' "$work/rust.log"

echo "Debian $suite: the native packages"
in_root "$tools" HOME=/root sh -c 'cd /src && sh scripts/packages.sh --native --no-root' ||
    root_fail "the packages on Debian $suite"
built=$(date +%s)
root_unmount

sh tests/packages/installed-root.sh "$work/src/build/packages/$(dpkg --print-architecture)" "$suite"
echo "Debian $suite: default preset $((preset - started)) s, packages $((built - preset)) s, autopkgtest $(($(date +%s) - built)) s"
