#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs a build tree into a temporary prefix, moves the installed tree,
# then builds this directory's consumer against it twice, through pkg-config
# and through find_package, and runs both against the stand-in service.
#
# Usage: run.sh --build DIR [--stand-in EXE] [--cmake CMAKE] [--cc CC]
#               [--pkg-config PKG_CONFIG] [--toolchain FILE] [--no-run]
#               [-- EMULATOR...]
# With a toolchain file the consumers are cross-built and run through
# EMULATOR, and --stand-in names a stand-in that runs on this machine;
# otherwise the one the build installs is used. --no-run, for a build
# without the tests (and so without the stand-in), builds and checks the
# consumers without running them.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build="" stand_in="" cmake=cmake cc=cc pkg_config=pkg-config toolchain="" run=yes
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --stand-in) stand_in=$2; shift 2 ;;
    --cmake) cmake=$2; shift 2 ;;
    --cc) cc=$2; shift 2 ;;
    --pkg-config) pkg_config=$2; shift 2 ;;
    --toolchain) toolchain=$2; shift 2 ;;
    --no-run) run=""; shift ;;
    --) shift; break ;;
    *) echo "run.sh: unknown argument '$1'" >&2; exit 2 ;;
    esac
done
[ -n "$build" ] || { echo "run.sh: --build is needed" >&2; exit 2; }
build=$(cd "$build" && pwd)
# What is left in "$@" is the emulator, if any.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/virtual-input-consumer-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# The default install: the library, the header and the two descriptions,
# nothing of the tests or the stand-in.
"$cmake" --install "$build" --prefix "$tmp/staged" > "$tmp/install.log"
sed "s|^$tmp/staged/||" "$build/install_manifest.txt" | sort > "$tmp/manifest"
(cd "$tmp/staged" && find . ! -type d | sed 's|^\./||' | sort) > "$tmp/tree"
cmp -s "$tmp/manifest" "$tmp/tree" || fail "the installed tree is not what the manifest lists"
while read -r file; do
    case "$file" in
    lib*/libvirtualinput.so | include/virtual-input.h | lib*/pkgconfig/virtualinput.pc) ;;
    lib*/cmake/VirtualInput/VirtualInputConfig.cmake) ;;
    lib*/cmake/VirtualInput/VirtualInputConfigVersion.cmake) ;;
    lib*/cmake/VirtualInput/VirtualInputTargets.cmake) ;;
    lib*/cmake/VirtualInput/VirtualInputTargets-*.cmake) ;;
    *) fail "the default install has '$file'" ;;
    esac
done < "$tmp/manifest"
for want in /libvirtualinput.so /virtual-input.h /virtualinput.pc /VirtualInputConfig.cmake; do
    grep -q "$want\$" "$tmp/manifest" || fail "the default install lacks '$want'"
done

# The stand-in component, asked for by name; its script runs the consumers.
if [ -n "$run" ]; then
    "$cmake" --install "$build" --prefix "$tmp/tools" --component stand-in >> "$tmp/install.log"
    (cd "$tmp/tools" && find . ! -type d | sed 's|^\./||' | sort) > "$tmp/tools-tree"
    printf '%s\n' bin/virtual-input-with-stand-in libexec/virtualinput/virtual-input-stand-in \
        share/dbus-1/interfaces/com.tolm.VirtualInputStandIn.Control.xml \
        share/python-dbusmock/templates/virtualinput.py |
        cmp -s - "$tmp/tools-tree" || fail "the stand-in component is not its four files: $(cat "$tmp/tools-tree")"
    with_stand_in="$tmp/tools/bin/virtual-input-with-stand-in"
    # A cross build's stand-in is for the target; the one named runs here.
    [ -n "$stand_in" ] || stand_in="$tmp/tools/libexec/virtualinput/virtual-input-stand-in"
fi

# Nothing may depend on where the tree was installed.
mv "$tmp/staged" "$tmp/moved"
prefix="$tmp/moved"
if grep -rl "$tmp/staged" "$prefix" > "$tmp/baked"; then
    fail "the install prefix is written into: $(cat "$tmp/baked")"
fi

# Each consumer must record the bare file name, as the library has no soname,
# and must print what the stand-in answers by default.
check() {
    name=$1 exe=$2
    shift 2
    needed=$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*virtualinput.*\)\]/\1/p')
    [ "$needed" = libvirtualinput.so ] || fail "$name: NEEDED is '$needed', not 'libvirtualinput.so'"
    [ -n "$run" ] || { echo "$name: built"; return 0; }
    sh "$with_stand_in" "$stand_in" "$@" "$exe" > "$tmp/$name.out" 2> "$tmp/$name.err" ||
        fail "$name exited with $?: $(cat "$tmp/$name.out" "$tmp/$name.err")"
    printf '%s\n' "ports: 8" "activate 3: TRUE" "deactivate 3: TRUE" "activate -1: invalid argument" |
        diff -u - "$tmp/$name.out" >&2 || fail "$name printed something else"
    echo "$name: ok"
}

# pkg-config: the run path comes from the moved tree's own libdir.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
flags=$("$pkg_config" --cflags --libs virtualinput)
libdir=$("$pkg_config" --variable=libdir virtualinput)
# shellcheck disable=SC2086
"$cc" -Wall -Wextra -Werror -o "$tmp/pkg-config-consumer" "$here/consumer.c" $flags \
    -Wl,-rpath,"$libdir"
check pkg-config "$tmp/pkg-config-consumer" "$@"

# find_package: CMake puts the imported library's directory in the run path.
"$cmake" -S "$here" -B "$tmp/cmake-consumer" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
    > "$tmp/cmake-consumer.log" 2>&1 || { cat "$tmp/cmake-consumer.log" >&2; fail "find_package consumer: configure"; }
"$cmake" --build "$tmp/cmake-consumer" >> "$tmp/cmake-consumer.log" 2>&1 ||
    { cat "$tmp/cmake-consumer.log" >&2; fail "find_package consumer: build"; }
check find_package "$tmp/cmake-consumer/consumer" "$@"
