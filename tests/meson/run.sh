#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds tests/meson/app with Meson against an installed library: the C
# program through dependency('virtualinput') by pkg-config and by the CMake
# package, and the Vala program; runs each (natively, or under the cross
# file's exe_wrapper) and checks that it records libvirtualinput.so by name.
# Usage: run.sh --build BUILD             installs BUILD (with its GIR and
#                                         vapi) into a temporary prefix
#        run.sh --sysroot DIR --cross FILE   a tree installed in DIR/usr
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build="" sysroot="" cross=""
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --sysroot) sysroot=$2; shift 2 ;;
    --cross) cross=$2; shift 2 ;;
    *) echo "run.sh: unknown argument '$1'" >&2; exit 2 ;;
    esac
done
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/virtual-input-meson-XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -n "$build" ]; then
    prefix=$tmp/prefix
    cmake --install "$build" --prefix "$prefix" > /dev/null
    cmake --install "$build" --prefix "$prefix" --component introspection > /dev/null
    pcdir=$(dirname "$(find "$prefix" -name virtualinput.pc)")
    export PKG_CONFIG_PATH="$pcdir"
    set -- -Dcmake_prefix_path="$prefix"
    run() { "$@"; }
    readelf=readelf
else
    prefix=$sysroot/usr
    set -- --cross-file "$cross"
    run() { qemu-aarch64 -cpu max -L "$sysroot" "$@"; }
    readelf=aarch64-linux-gnu-readelf
fi
vapidir=$prefix/share/vala/vapi
meson setup "$tmp/build" "$here/app" "$@" -Dvapidir="$vapidir" > "$tmp/setup.log" 2>&1 ||
    { cat "$tmp/setup.log" >&2; fail "meson setup"; }
ninja -C "$tmp/build" > "$tmp/build.log" 2>&1 || { cat "$tmp/build.log" >&2; fail "the Meson build"; }
libdir=$(dirname "$(find "$prefix" -name libvirtualinput.so)")
for app in app-pkg-config app-cmake app-vala; do
    [ -x "$tmp/build/$app" ] || fail "$app was not built"
    $readelf -d "$tmp/build/$app" | grep -q 'NEEDED.*\[libvirtualinput.so\]' ||
        fail "$app does not record libvirtualinput.so"
    out=$(DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus LD_LIBRARY_PATH=$libdir run "$tmp/build/$app") ||
        fail "$app did not run"
    case "$out" in
    "error: Could not connect"*) echo "ok: $app (Meson): $out" ;;
    *) fail "$app answered '$out'" ;;
    esac
done
