#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs a build tree with its introspection component into a temporary
# prefix, moves the tree, and imports the library in Python from there,
# finding the typelib through GI_TYPELIB_PATH and the library through the
# loader's path, as on a device. Nothing of the build tree may be used.
#
# Usage: installed.sh BUILD_DIR STAND_IN SOURCE_DIR VAPI
# VAPI is ON when the build makes the Vala binding.
set -eu
build=$1 stand_in=$2 src=$3 vapi=$4

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/virtual-input-gi-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# The component alone is the GIR and the typelib, and the vapi and its
# .deps when the build makes them.
cmake --install "$build" --prefix "$tmp/component" --component introspection > "$tmp/install.log"
(cd "$tmp/component" && find . ! -type d | sed 's|^\./||' | sort) > "$tmp/component-tree"
case "$vapi" in
ON) vala_files="share/vala/vapi/virtualinput.deps share/vala/vapi/virtualinput.vapi "
    what="the typelib, the GIR, the vapi and its .deps" ;;
*) vala_files="" what="the typelib and the GIR" ;;
esac
case "$(tr '\n' ' ' < "$tmp/component-tree")" in
"lib"*"/girepository-1.0/VirtualInput-1.0.typelib share/gir-1.0/VirtualInput-1.0.gir $vala_files") ;;
*) fail "the introspection component is not $what: $(cat "$tmp/component-tree")" ;;
esac

cmake --install "$build" --prefix "$tmp/staged" >> "$tmp/install.log"
cmake --install "$build" --prefix "$tmp/staged" --component introspection >> "$tmp/install.log"
mv "$tmp/staged" "$tmp/moved"
prefix="$tmp/moved"
typelib=$(find "$prefix" -name VirtualInput-1.0.typelib)
library=$(find "$prefix" -name libvirtualinput.so)

# The README's command, word for word.
env -u LD_LIBRARY_PATH -u GI_TYPELIB_PATH \
    GI_TYPELIB_PATH="$(dirname "$typelib")" LD_LIBRARY_PATH="$(dirname "$library")" \
    sh "$src/testkit/with-stand-in.sh" "$stand_in" \
    /usr/bin/python3 -c 'import gi; gi.require_version("VirtualInput", "1.0"); from gi.repository import VirtualInput; print(VirtualInput.number_of_ports())' \
    > "$tmp/out" 2> "$tmp/err" || fail "python3 exited with $?: $(cat "$tmp/out" "$tmp/err")"
[ "$(cat "$tmp/out")" = 8 ] || fail "python3 printed '$(cat "$tmp/out")', not the stand-in's 8"

# The typelib names the library's file, not a directory: without the
# library on the loader's path it is not found, wherever the build tree is.
gir=$(find "$prefix" -name VirtualInput-1.0.gir)
if grep -l "$build" "$typelib" "$gir" > "$tmp/baked"; then
    fail "the build tree is written into: $(cat "$tmp/baked")"
fi
if env -u LD_LIBRARY_PATH GI_TYPELIB_PATH="$(dirname "$typelib")" \
    sh "$src/testkit/with-stand-in.sh" "$stand_in" /usr/bin/python3 -c \
    'import gi; gi.require_version("VirtualInput", "1.0"); from gi.repository import VirtualInput; print(VirtualInput.number_of_ports())' \
    > "$tmp/out" 2> "$tmp/err"; then
    fail "the installed typelib found the library with no LD_LIBRARY_PATH"
fi
grep -q 'libvirtualinput.so: cannot open shared object file' "$tmp/err" ||
    fail "python3 failed for another reason than the missing library: $(cat "$tmp/out" "$tmp/err")"
echo "installed tree: ok"
