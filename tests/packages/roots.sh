# SPDX-License-Identifier: LGPL-2.1-or-later
# Minimal Debian roots for the package stage, sourced: each release's made
# once with debootstrap from this machine's mirror and kept in $root_cache,
# copies of them to work in, and what is mounted there. Needs root.
root_cache=${VIRTUAL_INPUT_ROOT_CACHE:-/var/cache/libvirtualinput/installed-root}
root_mounted=""

root_fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# This machine's release, by its code name (bookworm, trixie).
host_suite() {
    (. /etc/os-release && echo "$VERSION_CODENAME")
}

# The other release the test command builds and tests in a root of its own.
other_suite() {
    case "$(host_suite)" in
    bookworm) echo trixie ;;
    *) echo bookworm ;;
    esac
}

# The minimal root of release $1 (made once, under a lock, so that two first
# runs do not make it over each other); prints its directory.
root_base() {
    base=$root_cache/$1
    mkdir -p "$root_cache"
    (
        flock 9
        [ ! -x "$base/bin/sh" ] || exit 0
        # The same Debian mirror as this machine's own apt sources.
        mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
            grep -v security | head -n 1)
        [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
        [ -n "$mirror" ] || root_fail "no Debian mirror in the apt sources"
        rm -rf --one-file-system "$base.part"
        echo "Making a minimal Debian $1 root in $base (once)" >&2
        debootstrap --variant=minbase "$1" "$base.part" "$mirror" > "$root_cache/debootstrap-$1.log" 2>&1 ||
            root_fail "debootstrap failed, see $root_cache/debootstrap-$1.log"
        # This machine's sources, updates and security included, for that release.
        host=$(host_suite)
        if ls /etc/apt/sources.list.d/*.sources > /dev/null 2>&1; then
            rm -f "$base.part/etc/apt/sources.list"
            for f in /etc/apt/sources.list.d/*.sources; do
                sed "s/\b$host\b/$1/g" "$f" > "$base.part/etc/apt/sources.list.d/${f##*/}"
            done
        elif [ -f /etc/apt/sources.list ]; then
            sed "s/\b$host\b/$1/g" /etc/apt/sources.list > "$base.part/etc/apt/sources.list"
        fi
        mv "$base.part" "$base"
    ) 9> "$root_cache/$1.lock" || exit 1
    echo "$base"
}

# A copy of the root $1 to work in; prints its directory.
root_copy() {
    copy=$(mktemp -d /var/tmp/virtual-input-root-XXXXXX)
    cp -a "$1/." "$copy/"
    cp /etc/resolv.conf "$copy/etc/resolv.conf" 2>/dev/null || true
    echo "$copy"
}

# Mounts in the root $1 what apt and the tests need; the packages that apt
# fetches for release $2 are kept in the cache for the next run. apt fails
# at once, rather than waiting, on an archive directory that another apt
# holds, so one root at a time mounts it: a second run on this machine waits
# here until the first has unmounted.
root_mount() {
    mkdir -p "$root_cache/archives-$2/partial"
    exec 7> "$root_cache/archives-$2.lock"
    flock 7
    mount -t proc proc "$1/proc" || root_fail "mounting $1/proc"
    root_mounted="$1/proc $root_mounted"
    mount --bind /dev "$1/dev" || root_fail "mounting $1/dev"
    root_mounted="$1/dev $root_mounted"
    mount -t tmpfs -o mode=1777 tmpfs "$1/tmp" || root_fail "mounting $1/tmp"
    root_mounted="$1/tmp $root_mounted"
    mount --bind "$root_cache/archives-$2" "$1/var/cache/apt/archives" ||
        root_fail "mounting the package cache in $1"
    root_mounted="$1/var/cache/apt/archives $root_mounted"
}

root_unmount() {
    for m in $root_mounted; do umount -l "$m" 2>/dev/null || true; done
    root_mounted=""
    exec 7>&-
}

# Runs a command in the root $1 with a clean environment.
in_root() {
    dir=$1
    shift
    chroot "$dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}

# A copy of the source tree $1 without its build directories (as .gitignore
# has them) into $2, with tar, which a fresh machine has, unlike git.
copy_tree() {
    mkdir -p "$2"
    (cd "$1" && tar --exclude=./.git --exclude=./build --exclude='./build-*' --exclude=./out -cf - .) |
        tar -xf - -C "$2"
}
