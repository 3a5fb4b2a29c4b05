#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Tests built packages as Debian does, in a copy of a minimal root of the
# release they were built for (tests/packages/roots.sh): autopkgtest runs
# debian/tests against them, with its chroot runner and as an unprivileged
# user; with --piuparts, piuparts then installs, removes and purges them in
# a root of its own and fails on anything left behind. The roots are made
# once and cached; the packages apt fetches are kept for the next run.
# Needs root (chroot, mounts).
#
# Usage: installed-root.sh [--piuparts] DEB_DIR [SUITE]   (SUITE: this machine's)
# Logs: DEB_DIR/autopkgtest-SUITE/ and DEB_DIR/piuparts-SUITE.log.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
. "$here/roots.sh"

piuparts=""
[ "${1:-}" != --piuparts ] || { piuparts=yes; shift; }
debs=$(cd "$1" && pwd)
suite=${2:-$(host_suite)}
[ "$(id -u)" = 0 ] || root_fail "needs root for chroot"
base=$(root_base "$suite")

work="" root=""
cleanup() {
    root_unmount
    [ -z "$root" ] || rm -rf --one-file-system "$root"
    [ -z "$work" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Everything but the debug symbols, as an image would take them.
work=$(mktemp -d "${TMPDIR:-/tmp}/virtual-input-autopkgtest-XXXXXX")
set --
for deb in "$debs"/*.deb; do
    case "$deb" in *-dbgsym_*) ;; *) set -- "$@" "$deb" ;; esac
done
[ $# -gt 0 ] || root_fail "no packages in $debs"
# The tests come from the source as a source package has it.
copy_tree "$src" "$work/source"

root=$(root_copy "$base")
root_mount "$root" "$suite"
in_root "$root" useradd --create-home tester
# Fetches the package lists once; autopkgtest installs each test's Depends.
in_root "$root" apt-get update -q > "$work/apt-update.log" 2>&1 ||
    { cat "$work/apt-update.log" >&2; root_fail "apt-get update in the $suite root"; }

echo "autopkgtest in a Debian $suite root, as an unprivileged user:"
out=$debs/autopkgtest-$suite
rm -rf "$out"
status=0
autopkgtest --user=tester --output-dir="$out" --no-built-binaries "$@" "$work/source/" \
    -- chroot "$root" > "$work/autopkgtest.log" 2>&1 || status=$?
sed 's/^/  /' "$out/summary" 2>/dev/null || true
if [ "$status" != 0 ]; then
    tail -n 60 "$work/autopkgtest.log" >&2
    root_fail "autopkgtest exited with $status (log: $out/log)"
fi
root_unmount
rm -rf --one-file-system "$root"
root=""

if [ -n "$piuparts" ]; then
    echo "piuparts in a Debian $suite root: install, remove, purge"
    # piuparts copies the cached root itself and mounts what it needs. The
    # packages are in no archive, so there is no upgrade to test. systemd,
    # which the tests' dependencies bring in, makes these with its tmpfiles
    # as it is installed and leaves them when it is purged.
    log=$debs/piuparts-$suite.log
    set -- "$@" --ignore=/root/.ssh/
    for dir in /var/cache/private/ /var/lib/private/ /var/log/private/ \
        /var/lib/systemd/coredump/ /var/lib/systemd/pstore/; do
        set -- "$@" --ignore="$dir"
    done
    piuparts --existing-chroot="$base" --distribution="$suite" --keep-sources-list \
        --no-upgrade-test --tmpdir=/var/tmp --log-file="$log" "$@" > "$work/piuparts.out" 2>&1 || {
        tail -n 40 "$log" >&2
        root_fail "piuparts (log: $log)"
    }
    tail -n 1 "$log"
fi
echo "installed packages on Debian $suite: ok"
