#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The image builders' recipes in contrib/, held to each other and to the
# release tarball: with introspection data and without, Yocto's and
# Buildroot's pass the same options, and Yocto's adds the installed tests
# for ptest only where meta-oe gives googletest; their version and
# checksums are what scripts/dist.sh writes from the tarball of the commit
# they name (skipped, exit 77, where the source is no git checkout).
# Usage: recipes.sh SOURCE_DIR
set -eu
cd "$1"
failed=0
# The options of each, one a line, sorted.
yocto() (
    set -- contrib/yocto/*.bb "$@"
    /usr/bin/python3 tests/sysroot/recipe-options.py yocto "$@" | tr ' ' '\n' | sort
)
buildroot() (
    /usr/bin/python3 tests/sysroot/recipe-options.py buildroot contrib/buildroot/libvirtualinput/libvirtualinput.mk "$@" |
        tr ' ' '\n' | sort
)
# Whether the options $1 hold each of the rest.
has() (
    options=$1
    shift
    for option do
        echo "$options" | grep -qx -- "$option" || exit 1
    done
)
check() {
    if [ "$1" = ok ]; then echo "ok: $2"; else echo "FAIL: $2"; failed=1; fi
}

for gi in True False; do
    if [ "$gi" = True ]; then br=BR2_PACKAGE_GOBJECT_INTROSPECTION=y state=ON; else br=BR2_PACKAGE_GOBJECT_INTROSPECTION=n state=OFF; fi
    y=$(yocto GI_DATA_ENABLED=$gi PTEST_ENABLED=0 BBFILE_COLLECTIONS=core)
    b=$(buildroot "$br")
    if [ "$y" = "$b" ]; then r=ok; else r=fail; echo "Yocto: $y" | tr '\n' ' '; echo; echo "Buildroot: $b" | tr '\n' ' '; echo; fi
    check $r "GI_DATA_ENABLED=$gi and $br: the recipes pass the same options"
    if has "$y" "-DVIRTUAL_INPUT_INTROSPECTION=$state" "-DVIRTUAL_INPUT_VAPI=$state"; then r=ok; else r=fail; fi
    check $r "GI_DATA_ENABLED=$gi: introspection and the vapi $state"
done
if has "$(yocto GI_DATA_ENABLED=True PTEST_ENABLED=1 BBFILE_COLLECTIONS='core openembedded-layer')" \
    -DVIRTUAL_INPUT_INSTALLED_TESTS=ON; then r=ok; else r=fail; fi
check $r "Yocto with ptest and meta-oe: the installed tests"
if has "$(yocto GI_DATA_ENABLED=True PTEST_ENABLED=1 BBFILE_COLLECTIONS=core)" \
    -DVIRTUAL_INPUT_INSTALLED_TESTS=OFF; then r=ok; else r=fail; fi
check $r "Yocto with ptest and without meta-oe: no installed tests, no googletest"

status=0
sh scripts/dist.sh --check || status=$?
[ "$status" = 0 ] || [ "$status" = 77 ] || failed=1
[ "$failed" = 0 ] || exit 1
exit "$status"
