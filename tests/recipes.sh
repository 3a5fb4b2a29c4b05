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
# The options recipe-options.py works out for yocto or buildroot ($1),
# one a line, sorted.
options() (
    kind=$1
    shift
    if [ "$kind" = yocto ]; then recipe=$(ls contrib/yocto/*.bb); else recipe=contrib/buildroot/libvirtualinput/libvirtualinput.mk; fi
    /usr/bin/python3 tests/sysroot/recipe-options.py "$kind" "$recipe" "$@" | tr ' ' '\n' | sort
)
# Whether the options $1 hold each of the rest.
# shellcheck disable=SC2317 # run through check
has() (
    options=$1
    shift
    for option do
        echo "$options" | grep -qx -- "$option" || exit 1
    done
)
# Says whether the command after $1 held, under the description $1; its
# status is the command's.
check() (
    what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; exit 1; fi
)

for gi in True False; do
    if [ "$gi" = True ]; then br=BR2_PACKAGE_GOBJECT_INTROSPECTION=y state=ON; else br=BR2_PACKAGE_GOBJECT_INTROSPECTION=n state=OFF; fi
    y=$(options yocto GI_DATA_ENABLED=$gi PTEST_ENABLED=0 BBFILE_COLLECTIONS=core)
    b=$(options buildroot "$br")
    [ "$y" = "$b" ] || { echo "Yocto: $y" | tr '\n' ' '; echo; echo "Buildroot: $b" | tr '\n' ' '; echo; }
    check "GI_DATA_ENABLED=$gi and $br: the recipes pass the same options" [ "$y" = "$b" ] || failed=1
    check "GI_DATA_ENABLED=$gi: introspection and the vapi $state" \
        has "$y" "-DVIRTUAL_INPUT_INTROSPECTION=$state" "-DVIRTUAL_INPUT_VAPI=$state" || failed=1
done
check "Yocto with ptest and meta-oe: the installed tests" \
    has "$(options yocto GI_DATA_ENABLED=True PTEST_ENABLED=1 BBFILE_COLLECTIONS='core openembedded-layer')" \
    -DVIRTUAL_INPUT_INSTALLED_TESTS=ON || failed=1
check "Yocto with ptest and without meta-oe: no installed tests, no googletest" \
    has "$(options yocto GI_DATA_ENABLED=True PTEST_ENABLED=1 BBFILE_COLLECTIONS=core)" \
    -DVIRTUAL_INPUT_INSTALLED_TESTS=OFF || failed=1

status=0
sh scripts/dist.sh --check || status=$?
[ "$status" = 0 ] || [ "$status" = 77 ] || failed=1
[ "$failed" = 0 ] || exit 1
exit "$status"
