# SPDX-License-Identifier: LGPL-2.1-or-later
# The library for a Yocto image: the typelib in the main package, the GIR,
# the vapi and the build descriptions in -dev, the installed tests and the
# stand-in in -ptest. scripts/dist.sh writes the version (this file's name)
# and the checksums from the release tarball; scripts/sysroot.sh builds
# with the options below and checks the FILES patterns against what its
# install puts in place. Needs OE-core; with ptest, also meta-oe
# (googletest), without which ptest is left out.
SUMMARY = "Client library for the virtual input service"
DESCRIPTION = "A C library that drives the numbered virtual input ports \
of the com.tolm.VirtualInput service over the D-Bus system bus, with its \
GObject Introspection data and Vala binding."
# The project has no host of its own yet: example.invalid stands for it.
HOMEPAGE = "https://example.invalid/libvirtualinput"
BUGTRACKER = "https://example.invalid/libvirtualinput/issues"
SECTION = "libs"
LICENSE = "LGPL-2.1-or-later"
LIC_FILES_CHKSUM = "file://COPYING;md5=4fbd65380cdd255951079008b364516c"

# The file name written out (scripts/dist.sh writes it with the version),
# for tools that take it from SRC_URI as it stands.
SRC_URI = "https://example.invalid/releases/${BPN}-1.0.0.tar.xz"
SRC_URI[sha256sum] = "62b1adfdb637c02d49828b6e2adf6f95d278efbc38fe72c71f037252356f9ec3"

DEPENDS = "glib-2.0"

inherit cmake pkgconfig gobject-introspection vala ptest-gnome

# The tests that run at build time need the stand-in's bus on the build
# machine; they are not built here. The GIR, the typelib and the vapi come
# with introspection data, which the machine decides (GI_DATA_ENABLED:
# qemu-usermode runs the scanner's program); the vapi is made from the GIR.
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DVIRTUAL_INPUT_BUILD_EXAMPLES=OFF -DVIRTUAL_INPUT_DOCS=OFF \
    ${@bb.utils.contains('GI_DATA_ENABLED', 'True', '-DVIRTUAL_INPUT_INTROSPECTION=ON', '-DVIRTUAL_INPUT_INTROSPECTION=OFF', d)}"

# vapi follows introspection data, as the vala class's users do; ptest
# builds the suites as GNOME's installed tests, with the stand-in they
# start, where the image has ptest and meta-oe gives googletest.
PACKAGECONFIG ??= "${@bb.utils.contains('GI_DATA_ENABLED', 'True', 'vapi', '', d)} \
    ${@bb.utils.contains('PTEST_ENABLED', '1', bb.utils.contains('BBFILE_COLLECTIONS', 'openembedded-layer', 'ptest', '', d), '', d)}"
PACKAGECONFIG[vapi] = "-DVIRTUAL_INPUT_VAPI=ON,-DVIRTUAL_INPUT_VAPI=OFF"
PACKAGECONFIG[ptest] = "-DVIRTUAL_INPUT_INSTALLED_TESTS=ON,-DVIRTUAL_INPUT_INSTALLED_TESTS=OFF,googletest"

# What the installed tests run on the device: a bus of their own, and with
# introspection data the Python test through the typelib, and the GJS test
# where meta-gnome gives gjs (without it, that test is left out).
PTEST_GJS = "${@bb.utils.contains('BBFILE_COLLECTIONS', 'gnome-layer', 'gjs', '', d)}"
RDEPENDS:${PN}-ptest += "${@bb.utils.contains('PACKAGECONFIG', 'ptest', 'dbus', '', d)} \
    ${@bb.utils.contains('PACKAGECONFIG', 'ptest', bb.utils.contains('GI_DATA_ENABLED', 'True', 'python3-pytest python3-pygobject ${PTEST_GJS}', '', d), '', d)}"

# gobject-introspection.bbclass gives the target's scanner and compiler
# wrappers in the sysroot's gobject-introspection-1.0.pc, which the build
# takes; they run the target's programs through qemu themselves.

# The GIR, the typelib and the vapi are an install component of their own.
do_install:append() {
    if ${@bb.utils.contains('GI_DATA_ENABLED', 'True', 'true', 'false', d)}; then
        DESTDIR='${D}' cmake --install '${B}' --component introspection
    fi
    if ${@bb.utils.contains('PACKAGECONFIG', 'ptest', 'true', 'false', d)}; then
        DESTDIR='${D}' cmake --install '${B}' --component installed-tests
        DESTDIR='${D}' cmake --install '${B}' --component stand-in
        if [ -z '${PTEST_GJS}' ]; then
            rm -f '${D}${datadir}/installed-tests/libvirtualinput/gjs.test' \
                '${D}${libexecdir}/installed-tests/libvirtualinput/check.js'
        fi
    fi
}

# The file records no soname: libvirtualinput.so is the runtime file.
SOLIBS = ".so"
FILES_SOLIBSDEV = ""

FILES:${PN} = "${libdir}/libvirtualinput.so ${libdir}/girepository-1.0"
FILES:${PN}-dev = "${includedir} ${libdir}/pkgconfig ${libdir}/cmake ${datadir}/gir-1.0 ${datadir}/vala"
FILES:${PN}-ptest = "${libexecdir}/installed-tests ${datadir}/installed-tests ${libexecdir}/virtualinput ${bindir}/virtual-input-with-stand-in ${datadir}/dbus-1/interfaces ${datadir}/python-dbusmock"
