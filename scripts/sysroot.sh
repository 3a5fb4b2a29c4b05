#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the library, its GIR, typelib and vapi as integrators outside
# Debian do: with a cross compiler and a separate arm64 sysroot made from
# Debian's packages (tests/sysroot/make-sysroot.sh, cached), the build
# machine's arm64 multiarch directories hidden in a private mount
# namespace. Three shapes of SDK: a plain sysroot toolchain file, Yocto's
# (environment-setup script, OE toolchain file, --sysroot inside CC) and
# Buildroot's (toolchainfile.cmake, wrappers with the sysroot built in, the
# scanner's and compiler's wrappers named by the sysroot's .pc). Each is
# built with the options its recipe in contrib/ passes, installed and
# checked (tests/sysroot/check-shape.sh); then Meson builds against the
# plain shape's tree with a cross file, and against the native build
# (tests/meson/run.sh).
#
# Usage: sysroot.sh [REFERENCE_BUILD [NATIVE_BUILD]]   REFERENCE_BUILD: a
# multiarch build (build/aarch64) whose GIR and typelib each shape's must
# equal; NATIVE_BUILD (build/default): Meson builds against its install
# too. Needs root.
# Results and logs: build/sysroot/.
set -eu
cd "$(dirname "$0")/.."
src=$PWD
reference=${1:-}
native=${2:-}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if [ -z "${VIRTUAL_INPUT_SYSROOT_NS:-}" ]; then
    sysroot=$(sh tests/sysroot/make-sysroot.sh)
    propagation=$(sh tests/mount-propagation.sh) ||
        fail "hiding the multiarch directories needs root and a private mount namespace"
    exec env VIRTUAL_INPUT_SYSROOT_NS="$sysroot" unshare --mount --propagation "$propagation" sh "$0" "$@"
fi
sysroot=$VIRTUAL_INPUT_SYSROOT_NS
work=$src/build/sysroot
rm -rf "$work"
mkdir -p "$work"

# Runs a step with its output in a log, shown if it fails.
logged() (
    log=$work/$1.log
    shift
    "$@" > "$log" 2>&1 || { tail -n 60 "$log" >&2; fail "$(basename "$log" .log): see $log"; }
)

# The build machine's arm64 libraries and headers are out of reach; the
# cross toolchain keeps its own programs (as, ld) and C++ headers, as an
# SDK's does.
for dir in bin include/c++; do
    mkdir -p "$work/keep/$dir"
    mount --bind "/usr/aarch64-linux-gnu/$dir" "$work/keep/$dir"
done
for dir in /usr/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu /usr/include/aarch64-linux-gnu; do
    [ ! -d "$dir" ] || mount -t tmpfs none "$dir"
done
for dir in bin include/c++; do
    mkdir -p "/usr/aarch64-linux-gnu/$dir"
    mount --bind "$work/keep/$dir" "/usr/aarch64-linux-gnu/$dir"
done
[ ! -e /usr/lib/aarch64-linux-gnu/libglib-2.0.so.0 ] && [ ! -e /usr/aarch64-linux-gnu/lib/libc.so.6 ] ||
    fail "the multiarch libraries are still visible"

# The options each image builder's recipe passes, worked out as the builder
# does, with introspection data: Buildroot's for the plain shape and its
# own, Yocto's for an image with ptest (the installed tests in) for its.
recipe=$(ls contrib/yocto/*.bb)
yocto_options() (
    /usr/bin/python3 tests/sysroot/recipe-options.py yocto "$recipe" GI_DATA_ENABLED=True \
        PTEST_ENABLED="$1" BBFILE_COLLECTIONS="core openembedded-layer"
)
yocto_options=$(yocto_options 1)
buildroot_options=$(/usr/bin/python3 tests/sysroot/recipe-options.py buildroot \
    contrib/buildroot/libvirtualinput/libvirtualinput.mk BR2_PACKAGE_GOBJECT_INTROSPECTION=y)
[ -n "$yocto_options" ] && [ -n "$buildroot_options" ] || fail "no options found in the recipes"
[ "$(yocto_options 0 | tr ' ' '\n' | sort)" = "$(echo "$buildroot_options" | tr ' ' '\n' | sort)" ] ||
    fail "the recipes pass different options: '$(yocto_options 0)' and '$buildroot_options'"
case " $yocto_options " in
*" -DVIRTUAL_INPUT_INSTALLED_TESTS=ON "*) ;;
*) fail "the Yocto recipe builds no installed tests with ptest: '$yocto_options'" ;;
esac
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# Each shape's commands, as docs/building.md shows them, in a file of their own.
for shape in plain yocto buildroot; do
    started=$(date +%s)
    if [ "$shape" = yocto ]; then options=$yocto_options; else options=$buildroot_options; fi
    export VIRTUAL_INPUT_SYSROOT_OPTIONS="$options -DVIRTUAL_INPUT_WERROR=ON"
    logged "$shape" sh "tests/sysroot/$shape.sh" "$sysroot" "$work/$shape"
    logged "$shape-check" sh tests/sysroot/check-shape.sh "$shape" "$sysroot" "$work/$shape" "$reference"
    if [ "$shape" = yocto ]; then
        logged yocto-files /usr/bin/python3 tests/sysroot/check-recipe-files.py "$recipe" "$work/yocto/stage"
    fi
    echo "sysroot.sh: $shape: $(cat "$work/$shape-check.log" "$work/$shape-files.log" 2>/dev/null | grep -c '^ok') checks passed, $(($(date +%s) - started)) s"
done

logged no-branch-protection sh tests/sysroot/no-branch-protection.sh "$sysroot" "$work/no-branch-protection"
echo "sysroot.sh: a compiler without BTI and PAC: refused, or warned about"

# Meson: the plain shape's tree installed into (an overlay of) the
# sysroot, as into an SDK's, and built against with a cross file.
started=$(date +%s)
meson_sysroot=$work/meson-sysroot
mkdir -p "$meson_sysroot" "$work/overlay/upper" "$work/overlay/work"
mount -t overlay overlay -o "lowerdir=$sysroot,upperdir=$work/overlay/upper,workdir=$work/overlay/work" "$meson_sysroot"
cp -a "$work/plain/stage/usr/." "$meson_sysroot/usr/"
sed "s|^sysroot = .*|sysroot = '$meson_sysroot'|" "$work/plain/meson-cross.ini" > "$work/meson-cross.ini"
logged meson-cross sh tests/meson/run.sh --sysroot "$meson_sysroot" --cross "$work/meson-cross.ini"
echo "sysroot.sh: Meson on the sysroot: $(($(date +%s) - started)) s"
if [ -n "$native" ]; then
    started=$(date +%s)
    logged meson-native sh tests/meson/run.sh --build "$native"
    echo "sysroot.sh: Meson natively: $(($(date +%s) - started)) s"
fi
echo "sysroot.sh: all shapes passed"
