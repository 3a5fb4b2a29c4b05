#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the library as an integrator does, with nothing of the tests on the
# machine: in a private mount namespace that hides GoogleTest, Google
# Benchmark, valgrind, qemu, the introspection, Vala and ABI tools. A plain
# configure must build and install the library and say that the tests are
# off; asking for the tests must fail and name the package. The installed
# tree is then built against through pkg-config and find_package.
#
# Usage: library-only.sh SOURCE_DIR [--toolchain FILE --cc CC --pkg-config PKG_CONFIG]
# Needs root (for the mount namespace); exits 77 (skipped) without it.
set -eu

if [ "${VIRTUAL_INPUT_HIDDEN:-}" != 1 ]; then
    propagation=""
    [ "$(id -u)" != 0 ] || propagation=$(sh "$(dirname "$0")/mount-propagation.sh") || true
    if [ -z "$propagation" ]; then
        echo "skipped: hiding the test tools needs root and a private mount namespace"
        exit 77
    fi
    exec env VIRTUAL_INPUT_HIDDEN=1 unshare --mount --propagation "$propagation" sh "$0" "$@"
fi

src=$(cd "$1" && pwd)
shift
toolchain="" cc=cc pkg_config=pkg-config
while [ $# -gt 0 ]; do
    case "$1" in
    --toolchain) toolchain=$2; shift 2 ;;
    --cc) cc=$2; shift 2 ;;
    --pkg-config) pkg_config=$2; shift 2 ;;
    *) echo "library-only.sh: unknown argument '$1'" >&2; exit 2 ;;
    esac
done

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Directories are covered by an empty tmpfs, files by /dev/null, which is
# not executable, so that neither find_package nor find_program sees them.
hidden=""
for path in /usr/include/gtest /usr/include/gmock /usr/include/benchmark \
    /usr/src/googletest /usr/src/gtest /usr/src/gmock \
    /usr/lib/*/cmake/GTest /usr/lib/*/cmake/benchmark \
    /usr/lib/*/libgtest* /usr/lib/*/libgmock* /usr/lib/*/libbenchmark* \
    /usr/lib/*/pkgconfig/gtest* /usr/lib/*/pkgconfig/gmock* /usr/lib/*/pkgconfig/benchmark* \
    /usr/bin/qemu-aarch64* /usr/bin/valgrind* /usr/bin/g-ir-* /usr/bin/gi-docgen \
    /usr/bin/vapigen* /usr/bin/valac* /usr/bin/abidw /usr/bin/abidiff; do
    if [ -d "$path" ]; then
        mount -t tmpfs none "$path"
    elif [ -e "$path" ]; then
        mount --bind /dev/null "$path"
    else
        continue
    fi
    hidden="$hidden $path"
done
# The check is only worth something if they are really out of reach.
[ ! -e /usr/include/gtest/gtest.h ] || fail "GoogleTest is still visible"
for tool in qemu-aarch64 valgrind g-ir-scanner gi-docgen vapigen valac abidiff; do
    ! command -v "$tool" > /dev/null 2>&1 || [ ! -x "$(command -v "$tool")" ] ||
        fail "$tool is still reachable"
done
echo "hidden: $(echo $hidden | wc -w) files and directories"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/virtual-input-library-only-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
set -- ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"}

# What an integrator types: no options at all.
cmake -S "$src" -B "$tmp/build" "$@" > "$tmp/configure.log" 2>&1 ||
    { cat "$tmp/configure.log" >&2; fail "a plain configure failed"; }
grep -q -- '-- Tests are off: they need GoogleTest (package libgtest-dev' "$tmp/configure.log" ||
    { cat "$tmp/configure.log" >&2; fail "the configure output does not say that the tests are off, and why"; }
cmake --build "$tmp/build" > "$tmp/build.log" 2>&1 ||
    { cat "$tmp/build.log" >&2; fail "the library-only build failed"; }
targets=$(cmake --build "$tmp/build" --target help | sed -n 's/^\.\.\. //p' | sort | tr '\n' ' ')
case "$targets" in
*virtual-input-stand-in* | *test-* | *bench*) fail "a library-only build has test targets: $targets" ;;
*introspection* | *" docs "* | *vapi*) fail "a library-only build makes the GIR, the manual or the vapi: $targets" ;;
esac
grep -q -- '-- GObject Introspection (VirtualInput-1.0.gir, typelib): off, needs g-ir-scanner' "$tmp/configure.log" ||
    { cat "$tmp/configure.log" >&2; fail "the configure output does not say that introspection is off, and why"; }
grep -q -- '-- Vala binding (virtualinput.vapi): off, needs .*vapigen (package valac)' "$tmp/configure.log" ||
    { cat "$tmp/configure.log" >&2; fail "the configure output does not say that the vapi is off, and why"; }
if [ -n "$toolchain" ]; then
    readelf -h "$tmp/build/libvirtualinput.so" | grep -q 'Machine:.*AArch64' ||
        fail "the cross build did not make an AArch64 file"
fi
echo "plain configure and build: ok"

# The installed tree, moved and built against.
sh "$src/tests/consumer/run.sh" --build "$tmp/build" --cc "$cc" --pkg-config "$pkg_config" \
    ${toolchain:+--toolchain "$toolchain"} --no-run

# Tests asked for without GoogleTest: an error that names the package.
if cmake -S "$src" -B "$tmp/build-tests" "$@" -DBUILD_TESTING=ON > "$tmp/tests.log" 2>&1; then
    fail "-DBUILD_TESTING=ON without GoogleTest configured"
fi
grep -q 'libgtest-dev' "$tmp/tests.log" ||
    { cat "$tmp/tests.log" >&2; fail "the error does not name libgtest-dev"; }
if [ -n "$toolchain" ]; then
    grep -q 'qemu-user' "$tmp/tests.log" ||
        { cat "$tmp/tests.log" >&2; fail "the error does not name qemu-user"; }
fi
echo "-DBUILD_TESTING=ON without the test tools: refused, naming the package"
