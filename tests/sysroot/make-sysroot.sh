#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Makes an arm64 sysroot from Debian's packages, as an SDK ships one: the C
# and C++ libraries, GLib and GObject Introspection with their headers, the
# GLib typelibs. The packages are downloaded with apt-get and unpacked with
# dpkg-deb, never installed on this machine. The root is kept in
# $sysroot_cache and made anew when this file or a package's version
# changes. Prints the sysroot's directory.
# Usage: make-sysroot.sh
set -eu
cache=${VIRTUAL_INPUT_SYSROOT_CACHE:-/var/cache/libvirtualinput/sysroot}

# The cross compiler's runtime version picks the C++ library's headers.
gcc_major=$(aarch64-linux-gnu-gcc -dumpversion | cut -d. -f1)
# What the library, the scanner's program, the typelib check and the
# installed tests (Yocto's -ptest) link with.
# The closure follows libraries only (lib*, zlib1g*, linux-libc-dev, gir1.2-*), not
# the tools that -dev packages pull in for the build machine.
seeds="libc6-dev libglib2.0-dev libstdc++-$gcc_major-dev libgcc-$gcc_major-dev
libgirepository1.0-dev gir1.2-glib-2.0 libgtest-dev"
skip='^(libglib2\.0-dev-bin|libglib2\.0-bin|libglib2\.0-data|libdpkg-perl|libpython.*|libperl.*|libc-dev-bin|libgirepository-1\.0-1-with-libffi8)$'

closure() (
    seen="" frontier=$seeds
    while [ -n "$frontier" ]; do
        seen="$seen $frontier"
        # shellcheck disable=SC2046,SC2086
        next=$(apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks \
            --no-replaces --no-enhances $(printf '%s:arm64 ' $frontier) 2>/dev/null |
            sed -n 's/^ *|\{0,1\}\(Pre\)\{0,1\}Depends: \([^<> ]*\)$/\2/p' | sed 's/:arm64$//' |
            grep -E '^(lib|zlib1g|linux-libc-dev|gir1\.2-)' | grep -Ev "$skip" | sort -u)
        frontier=""
        for pkg in $next; do
            case " $seen " in *" $pkg "*) ;; *) frontier="$frontier $pkg" ;; esac
        done
    done
    # shellcheck disable=SC2086
    printf '%s\n' $seen | sort -u
)

# The kernel's headers, which libc6-dev needs: in Debian 13 one package for
# every architecture (Architecture: all), so that libc6-dev:arm64 names them
# as a virtual package, which the closure passes over.
# GObject Introspection's .pc and libgirepository-1.0.so: in Debian 12 in
# libgirepository1.0-dev, in Debian 13 in gobject-introspection beside the
# target's own tools, which a sysroot does not hold: of that package, only
# the .pc files and the libraries' links for the linker are taken.
pc_only=gobject-introspection
packages=$( (closure; echo linux-libc-dev; echo "$pc_only") | sort -u)
# What apt calls each: NAME:arm64, or NAME for a package of all architectures.
names=$(for pkg in $packages; do
    if apt-cache policy "$pkg:arm64" 2>/dev/null | grep -q 'Candidate: [^(]'; then
        echo "$pkg:arm64"
    else
        echo "$pkg"
    fi
done)
# shellcheck disable=SC2086
versions=$(apt-cache policy $names | awk '/^[^ ]/ { p = $1 } /Candidate:/ { print p, $2 }')
stamp=$( (cat "$0"; echo "$versions") | sha256sum | cut -c1-16)
root=$cache/arm64-$stamp
if [ -f "$root/.complete" ]; then
    echo "$root"
    exit 0
fi

mkdir -p "$cache"
exec 9> "$cache/lock"
flock 9
if [ ! -f "$root/.complete" ]; then
    rm -rf "$cache"/arm64-*
    work=$root.part
    rm -rf "$work"
    mkdir -p "$work/debs" "$work/root"
    echo "make-sysroot.sh: $(echo "$packages" | wc -l) packages" >&2
        # apt downloads as _apt where it may write.
    chown _apt "$work/debs" 2>/dev/null || true
    # shellcheck disable=SC2046,SC2086
    (cd "$work/debs" && apt-get download -q $names >&2)
    for deb in "$work"/debs/*.deb; do
        case "$(basename "$deb")" in
        "$pc_only"_*)
            dpkg-deb -x "$deb" "$work/pc-only"
            (cd "$work/pc-only" && find . -path '*/pkgconfig/*.pc' -o -name 'lib*.so') |
                while read -r file; do
                    mkdir -p "$work/root/$(dirname "$file")"
                    cp -P "$work/pc-only/$file" "$work/root/$file"
                done
            rm -rf "$work/pc-only"
            ;;
        *) dpkg-deb -x "$deb" "$work/root" ;;
        esac
    done
    rm -rf "$work/debs"
    cd "$work/root"
    # A merged /usr where the packages left none; the program interpreter
    # is /lib/ld-linux-aarch64.so.1 either way.
    for dir in lib bin sbin; do
        [ -e "$dir" ] || ln -s "usr/$dir" "$dir"
    done
    # Absolute links point into the build machine once outside a chroot.
    find . -type l | while read -r link; do
        target=$(readlink "$link")
        case "$target" in
        /*) ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" ".$target")" "$link" ;;
        esac
    done
    echo "$versions" > "$work/root/.packages"
    touch "$work/root/.complete"
    mv "$work/root" "$root"
    rm -rf "$work"
fi
echo "$root"
