#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks what one shape of scripts/sysroot.sh built and installed: an
# aarch64 file with the BTI and PAC notes and the rest of the hardening
# (tests/check-library.sh), its NEEDED all in the sysroot, no path of the
# build machine or the sysroot in anything installed, a typelib that names
# libvirtualinput.so and loads and answers under qemu-aarch64, the GIR and
# typelib equal to the multiarch build's, and in Buildroot's shape the
# integrator's wrappers doing the scanner's work.
# Usage: check-shape.sh SHAPE SYSROOT WORK [REFERENCE_BUILD]
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
shape=$1 sysroot=$2 work=$3 reference=${4:-}
stage=$work/stage
failures=0
fail() {
    echo "FAIL: $shape: $*"
    failures=$((failures + 1))
}
pass() {
    echo "ok: $*"
}

lib=$(find "$stage" -name libvirtualinput.so -type f)
gir=$(find "$stage" -name VirtualInput-1.0.gir)
typelib=$(find "$stage" -name VirtualInput-1.0.typelib)
vapi=$(find "$stage" -name virtualinput.vapi)
[ -n "$lib" ] && [ -n "$gir" ] && [ -n "$typelib" ] && [ -n "$vapi" ] ||
    { echo "FAIL: $shape: the install lacks the library, the GIR, the typelib or the vapi"; exit 1; }

# The file's hardening, BTI and PAC among it.
if sh "$src/tests/check-library.sh" "$lib" --bti > "$work/check-library.log"; then
    pass "hardening and BTI/PAC ($(grep -c '^ok' "$work/check-library.log") checks)"
else
    grep FAIL "$work/check-library.log"
    fail "the library's checks"
fi

for needed in $(readelf -d -W "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    found=""
    for dir in lib lib/aarch64-linux-gnu usr/lib usr/lib/aarch64-linux-gnu; do
        [ ! -e "$sysroot/$dir/$needed" ] || found=$dir
    done
    if [ -n "$found" ]; then pass "NEEDED $needed is the sysroot's /$found/$needed"; else fail "NEEDED $needed is not in the sysroot"; fi
done

# What the device and builds against it see: the file without its debug
# sections, the descriptions, the GIR and the vapi.
aarch64-linux-gnu-objcopy --strip-debug "$lib" "$work/stripped.so"
files="$work/stripped.so $gir $vapi $typelib $(find "$stage" -name '*.pc' -o -name '*.cmake' | tr '\n' ' ')"
for path in "$sysroot" "$work" "$src" /usr/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu /usr/lib/x86_64-linux-gnu /usr/lib/gcc-cross; do
    # shellcheck disable=SC2086
    hits=$(grep -l -F "$path" $files || true)
    if [ -z "$hits" ]; then pass "no $path in the installed files"; else fail "$path in: $hits"; fi
done

if grep -q 'shared-library="libvirtualinput.so"' "$gir" && strings "$typelib" | grep -qx libvirtualinput.so; then
    pass "the GIR and the typelib name libvirtualinput.so"
else
    fail "the GIR or the typelib does not name libvirtualinput.so"
fi
if [ -n "$reference" ]; then
    for file in "$gir" "$typelib"; do
        if cmp -s "$file" "$reference/$(basename "$file")"; then
            pass "$(basename "$file") equals the multiarch build's"
        else
            fail "$(basename "$file") differs from $reference's"
        fi
    done
fi

# The typelib loaded, the library opened and called, as Python or GJS on
# the device would, with the sysroot's libgirepository under qemu.
(
    # Each shape builds it with its own compiler and pkg-config.
    case "$shape" in
    plain)
        export PKG_CONFIG_SYSROOT_DIR="$sysroot"
        export PKG_CONFIG_LIBDIR="$sysroot/usr/lib/aarch64-linux-gnu/pkgconfig:$sysroot/usr/share/pkgconfig"
        cc="aarch64-linux-gnu-gcc --sysroot=$sysroot" ;;
    yocto)
        . "$work/sdk/environment-setup-cortexa53-poky-linux"
        cc=$CC ;;
    buildroot)
        export PATH="$work/host/bin:$PATH"
        cc=aarch64-buildroot-linux-gnu-gcc ;;
    esac
    # shellcheck disable=SC2046,SC2086
    $cc -o "$work/gi-load" "$src/tests/sysroot/gi-load.c" $(pkg-config --cflags --libs gobject-introspection-1.0)
) > "$work/gi-load.log" 2>&1 || { cat "$work/gi-load.log"; fail "gi-load.c does not build"; }
if [ -x "$work/gi-load" ] &&
    env GI_TYPELIB_PATH="$(dirname "$typelib")" LD_LIBRARY_PATH="$(dirname "$lib")" \
        DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus \
        qemu-aarch64 -cpu max -L "$sysroot" "$work/gi-load" > "$work/gi-load.out" 2>&1 &&
    grep -qx 'shared library: libvirtualinput.so' "$work/gi-load.out"; then
    pass "the typelib loads and the library answers under qemu-aarch64: $(sed -n 's/^answered: //p' "$work/gi-load.out")"
else
    cat "$work/gi-load.out" 2>/dev/null || true
    fail "the typelib does not load or the library does not answer under qemu-aarch64"
fi

if [ "$shape" = buildroot ]; then
    log=$work/host/wrappers.log
    for wrapper in g-ir-scanner g-ir-scanner-qemuwrapper g-ir-scanner-lddwrapper g-ir-compiler; do
        if grep -q "^$wrapper " "$log"; then pass "Buildroot's $wrapper ran"; else fail "Buildroot's $wrapper never ran"; fi
    done
    if [ -e "$work/build/gi-run-target.sh" ] || grep -q 'gi-run-target.sh' "$log"; then
        fail "the build added wrappers of its own to Buildroot's"
    else
        pass "no wrappers of the build's own"
    fi
    # The scanner's program is compiled with the build's C flags.
    if grep '^aarch64-buildroot-linux-gnu-gcc ' "$log" | grep 'tmp-introspect' | grep -q -- '-D_FORTIFY_SOURCE=1'; then
        pass "the scanner's compile has the build's C flags"
    else
        fail "the scanner's compile lacks the build's C flags"
    fi
fi
[ "$failures" = 0 ] || { echo "$shape: $failures checks failed"; exit 1; }
