#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the native packages with apt into a fresh minimal Debian 12 root
# and, there, as an unprivileged user: runs the installed tests with
# gnome-desktop-testing-runner, the README's Python line through the
# installed typelib, a Vala program built with `valac --pkg virtualinput`,
# and the application examples (debian/tests/application-examples); and
# checks that dpkg-shlibdeps gives an application built against the
# packages its dependency on libvirtualinput.
#
# The minimal root is made once with debootstrap and kept in $cache; each
# run works on a copy, and the packages apt fetches are kept for the next.
# Needs root (chroot, mounts).
#
# Usage: installed-root.sh DEB_DIR SOURCE_DIR
set -eu
debs=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
cache=${VIRTUAL_INPUT_ROOT_CACHE:-/var/cache/libvirtualinput/installed-root}
base=$cache/bookworm

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
[ "$(id -u)" = 0 ] || fail "needs root for chroot"

if [ ! -x "$base/bin/sh" ]; then
    # The same Debian mirror as this machine's own apt sources.
    mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
        grep -v security | head -n 1)
    [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
    [ -n "$mirror" ] || fail "no Debian mirror in the apt sources"
    mkdir -p "$cache"
    rm -rf "$base.part"
    echo "Making a minimal Debian 12 root in $base (once)"
    debootstrap --variant=minbase bookworm "$base.part" "$mirror" > "$cache/debootstrap.log" 2>&1 ||
        fail "debootstrap failed, see $cache/debootstrap.log"
    if ls /etc/apt/sources.list.d/*.sources > /dev/null 2>&1; then
        rm -f "$base.part/etc/apt/sources.list"
        cp /etc/apt/sources.list.d/*.sources "$base.part/etc/apt/sources.list.d/"
    fi
    mv "$base.part" "$base"
fi

root=$(mktemp -d /var/tmp/virtual-input-root-XXXXXX)
mounted=""
cleanup() {
    for m in $mounted; do umount -l "$m" 2>/dev/null || true; done
    rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cp -a "$base/." "$root/"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
mkdir -p "$cache/archives/partial" "$root/debs" "$root/work"
mount -t proc proc "$root/proc" && mounted="$root/proc $mounted"
mount --bind /dev "$root/dev" && mounted="$root/dev $mounted"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" && mounted="$root/tmp $mounted"
mount --bind "$cache/archives" "$root/var/cache/apt/archives" &&
    mounted="$root/var/cache/apt/archives $mounted"

# Everything but the debug symbols, as an image would take them.
for deb in "$debs"/*.deb; do
    case "$deb" in *-dbgsym_*) ;; *) cp "$deb" "$root/debs/" ;; esac
done
# The Vala program, what it prints on the stand-in, and the application
# that dpkg-shlibdeps looks at.
cp "$src/tests/vala/check.vala" "$src/tests/vala/check.out" "$src/tests/consumer/consumer.c" "$root/work/"
# The application examples and their runner.
mkdir "$root/work/examples"
cp "$src/debian/tests/application-examples" "$root/work/"
cp "$src"/examples/app-test.* "$src"/examples/test_app_with_dbusmock.py "$src"/examples/steer-stand-in.sh \
    "$root/work/examples/"

in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
as_user() {
    in_root runuser -u tester -- /usr/bin/env HOME=/home/tester "$@"
}

echo "Installing the packages into a fresh Debian 12 root"
in_root sh -c 'export DEBIAN_FRONTEND=noninteractive
    apt-get update -q > /dev/null &&
    apt-get install -y -q --no-install-recommends /debs/*.deb gnome-desktop-testing valac gcc \
        libc6-dev dpkg-dev python3-dbusmock' > "$root/install.log" 2>&1 ||
    { tail -n 30 "$root/install.log" >&2; fail "apt-get install"; }
in_root useradd --create-home tester
chown -R tester: "$root/work" 2>/dev/null || in_root chown -R tester: /work

echo "Installed tests, as an unprivileged user:"
# Every test the package installed runs and passes; the runner is content
# with none.
n=$(ls "$root"/usr/share/installed-tests/libvirtualinput/*.test | wc -l)
if ! as_user gnome-desktop-testing-runner --parallel=0 libvirtualinput > "$root/tests.log" 2>&1 ||
    ! grep -q "^SUMMARY: total=$n; passed=$n; skipped=0; failed=0;" "$root/tests.log"; then
    cat "$root/tests.log" >&2
    fail "the installed tests"
fi
grep -E '^(PASS|FAIL|SKIP|SUMMARY)' "$root/tests.log"

# The README's line, with the installed typelib on the loader's path.
out=$(as_user virtual-input-with-stand-in /usr/libexec/virtualinput/virtual-input-stand-in \
    python3 -c 'import gi; gi.require_version("VirtualInput", "1.0"); from gi.repository import VirtualInput; print(VirtualInput.number_of_ports())') ||
    fail "python3 exited with $?: $out"
[ "$out" = 8 ] || fail "python3 printed '$out', not the stand-in's 8"
echo "python3 through the installed typelib: $out"

as_user sh -c "cd /work && valac --pkg virtualinput -o vala-check check.vala" > "$root/valac.log" 2>&1 ||
    { cat "$root/valac.log" >&2; fail "valac --pkg virtualinput"; }
as_user G_DEBUG=fatal-warnings virtual-input-with-stand-in \
    /usr/libexec/virtualinput/virtual-input-stand-in /work/vala-check > "$root/vala.out" ||
    fail "the Vala program exited with $?"
diff -u "$root/work/check.out" "$root/vala.out" >&2 || fail "the Vala program printed something else"
echo "a Vala program built with valac --pkg virtualinput: ok"

# What an application developer's tests do with the stand-in, the template
# and the installed XML: each example of examples/, built and run.
as_user sh /work/application-examples /work/examples ||
    fail "the application examples (debian/tests/application-examples)"

# An application's own package gets its dependency from the symbols file.
as_user sh -c 'cd /work && mkdir -p debian/consumer/DEBIAN debian/consumer/usr/bin &&
    printf "Source: consumer\n\nPackage: consumer\nArchitecture: any\n" > debian/control &&
    cc -o debian/consumer/usr/bin/consumer consumer.c $(pkg-config --cflags --libs virtualinput) &&
    dpkg-shlibdeps -O debian/consumer/usr/bin/consumer' > "$root/shlibdeps" || fail "dpkg-shlibdeps"
version=$(dpkg-deb -f "$(ls "$debs"/libvirtualinput_*.deb)" Version)
grep -q "libvirtualinput (>= $version)" "$root/shlibdeps" ||
    fail "dpkg-shlibdeps gave $(cat "$root/shlibdeps"), without libvirtualinput (>= $version)"
echo "dpkg-shlibdeps: $(cat "$root/shlibdeps")"
echo "installed packages: ok"
