# SPDX-License-Identifier: LGPL-2.1-or-later
# The library for a Yocto image: the typelib in the main package, the GIR,
# the vapi and the build descriptions in -dev. scripts/sysroot.sh builds
# with EXTRA_OECMAKE below and checks the FILES patterns against what its
# install puts in place; bitbake itself has not been run on this recipe.
SUMMARY = "Client library for the virtual input service"
LICENSE = "LGPL-2.1-or-later"
LIC_FILES_CHKSUM = "file://COPYING;md5=4fbd65380cdd255951079008b364516c"

SRC_URI = "git://example.invalid/libvirtualinput.git;protocol=https;branch=main"
SRCREV = "${AUTOREV}"
S = "${WORKDIR}/git"

DEPENDS = "glib-2.0"

inherit cmake pkgconfig gobject-introspection vala ptest-gnome

# The suites as GNOME's installed tests, with the stand-in they start, in
# -ptest when the image has ptest.
PACKAGECONFIG ??= "${@bb.utils.contains('PTEST_ENABLED', '1', 'ptest', '', d)}"
PACKAGECONFIG[ptest] = "-DVIRTUAL_INPUT_INSTALLED_TESTS=ON,-DVIRTUAL_INPUT_INSTALLED_TESTS=OFF,googletest,dbus"

# The tests that run at build time need the stand-in's bus on the build
# machine; they are not built here.
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DVIRTUAL_INPUT_BUILD_EXAMPLES=OFF -DVIRTUAL_INPUT_INTROSPECTION=ON -DVIRTUAL_INPUT_VAPI=ON -DVIRTUAL_INPUT_DOCS=OFF"

# gobject-introspection.bbclass gives the target's scanner and compiler
# wrappers in the sysroot's gobject-introspection-1.0.pc, which the build
# takes; they run the target's programs through qemu themselves.

# The GIR, the typelib and the vapi are an install component of their own.
do_install:append() {
    DESTDIR='${D}' cmake --install '${B}' --component introspection
    if ${@bb.utils.contains('PACKAGECONFIG', 'ptest', 'true', 'false', d)}; then
        DESTDIR='${D}' cmake --install '${B}' --component installed-tests
        DESTDIR='${D}' cmake --install '${B}' --component stand-in
    fi
}

# The file records no soname: libvirtualinput.so is the runtime file.
SOLIBS = ".so"
FILES_SOLIBSDEV = ""

FILES:${PN} = "${libdir}/libvirtualinput.so ${libdir}/girepository-1.0"
FILES:${PN}-dev = "${includedir} ${libdir}/pkgconfig ${libdir}/cmake ${datadir}/gir-1.0 ${datadir}/vala"
FILES:${PN}-ptest = "${libexecdir}/installed-tests ${datadir}/installed-tests ${libexecdir}/virtualinput ${bindir}/virtual-input-with-stand-in ${datadir}/dbus-1/interfaces ${datadir}/python-dbusmock"
