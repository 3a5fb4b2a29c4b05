#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs a build tree with its introspection component into a temporary
# prefix, builds check.vala against it as a Vala application developer
# does, with `valac --pkg virtualinput` through PKG_CONFIG_PATH and
# --vapidir, and runs it on the stand-in service.
#
# Usage: run.sh BUILD_DIR STAND_IN SOURCE_DIR VALAC CC PKG_CONFIG
set -eu
build=$1 stand_in=$2 src=$3 valac=$4 cc=$5 pkg_config=$6

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/virtual-input-vala-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" > "$tmp/install.log"
cmake --install "$build" --prefix "$prefix" --component introspection >> "$tmp/install.log"
vapidir="$prefix/share/vala/vapi"
pc=$(find "$prefix" -name virtualinput.pc)
[ -n "$pc" ] || fail "no virtualinput.pc in the installed tree"
[ -f "$vapidir/virtualinput.vapi" ] || fail "no virtualinput.vapi in $vapidir"

# The signatures as vapigen makes them from the GIR, which Vala programmers
# expect. A C type that differs only in sign (uint, int) compiles and runs
# alike, so only these lines show it.
for signature in \
    'public static bool number_of_ports (out uint n_ports) throws GLib.Error;' \
    'public static bool port_activate (int port, out bool result) throws GLib.Error;' \
    'public static bool port_deactivate (int port, out bool result) throws GLib.Error;'; do
    sed 's/^[[:space:]]*//' "$vapidir/virtualinput.vapi" | grep -qxF "$signature" ||
        fail "the vapi lacks '$signature': $(cat "$vapidir/virtualinput.vapi")"
done

# valac writes its C files into the working directory.
cd "$tmp"
PKG_CONFIG_PATH="$(dirname "$pc")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
export PKG_CONFIG_PATH
"$valac" --pkg virtualinput --vapidir="$vapidir" --cc="$cc" --pkg-config="$pkg_config" \
    -X -Wl,-rpath,"$("$pkg_config" --variable=libdir virtualinput)" \
    -o "$tmp/check" "$src/tests/vala/check.vala" > "$tmp/valac.log" 2>&1 ||
    fail "valac failed: $(cat "$tmp/valac.log")"

# GLib's warnings are fatal, as in the suites: a call the vapi makes wrongly
# may show as a critical only.
G_DEBUG=fatal-warnings sh "$src/testkit/with-stand-in.sh" "$stand_in" "$tmp/check" > "$tmp/out" 2> "$tmp/err" ||
    fail "the Vala program exited with $?: $(cat "$tmp/out" "$tmp/err")"
diff -u "$src/tests/vala/check.out" "$tmp/out" >&2 || fail "the Vala program printed something else"
echo "vala: ok"
