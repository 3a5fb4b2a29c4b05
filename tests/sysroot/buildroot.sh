#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Buildroot's shape: output/host with its toolchainfile.cmake, compiler
# and pkg-config wrappers with the sysroot (staging) built in, and the
# g-ir-scanner and g-ir-compiler wrappers that the staging's
# gobject-introspection-1.0.pc names, which run the target's programs
# through qemu themselves. Every wrapper logs its call to host/wrappers.log.
# Usage: buildroot.sh SYSROOT WORK   (options in VIRTUAL_INPUT_SYSROOT_OPTIONS)
set -eux
src=$(cd "$(dirname "$0")/../.." && pwd)
sysroot=$1 work=$2
host=$work/host
staging=$host/aarch64-buildroot-linux-gnu/sysroot
log=$host/wrappers.log
mkdir -p "$host/bin" "$host/share/buildroot" "$staging"
mount --bind "$sysroot" "$staging"
: > "$log"

wrapper() {
    printf '#!/bin/sh\necho "%s $*" >> %s\n%s\n' "$1" "$log" "$2" > "$host/bin/$1"
    chmod +x "$host/bin/$1"
}
wrapper aarch64-buildroot-linux-gnu-gcc "exec aarch64-linux-gnu-gcc --sysroot=$staging \"\$@\""
wrapper aarch64-buildroot-linux-gnu-g++ "exec aarch64-linux-gnu-g++ --sysroot=$staging \"\$@\""
wrapper pkg-config "PKG_CONFIG_LIBDIR=\${PKG_CONFIG_LIBDIR:-$staging/usr/lib/aarch64-linux-gnu/pkgconfig:$staging/usr/share/pkgconfig} PKG_CONFIG_SYSROOT_DIR=\${PKG_CONFIG_SYSROOT_DIR:-$staging} exec /usr/bin/pkg-config \"\$@\""
wrapper g-ir-scanner-qemuwrapper "exec qemu-aarch64 -cpu max -L $staging \"\$@\""
wrapper g-ir-scanner-lddwrapper "exec qemu-aarch64 -L $staging $staging/lib/ld-linux-aarch64.so.1 --library-path \"\${LD_LIBRARY_PATH:-}\" --list \"\$@\""
wrapper g-ir-scanner "GI_SCANNER_DISABLE_CACHE=1 exec /usr/bin/g-ir-scanner --use-binary-wrapper=$host/bin/g-ir-scanner-qemuwrapper --use-ldd-wrapper=$host/bin/g-ir-scanner-lddwrapper --add-include-path=$staging/usr/share/gir-1.0 \"\$@\""
wrapper g-ir-compiler "exec /usr/bin/g-ir-compiler \"\$@\""

# The staging's .pc names the wrappers, as Buildroot's package rewrites it.
pc=$staging/usr/lib/aarch64-linux-gnu/pkgconfig/gobject-introspection-1.0.pc
sed -e "s|^g_ir_scanner=.*|g_ir_scanner=$host/bin/g-ir-scanner|" \
    -e "s|^g_ir_compiler=.*|g_ir_compiler=$host/bin/g-ir-compiler|" "$pc" > "$work/gi.pc"
mount --bind "$work/gi.pc" "$pc"

cat > "$host/share/buildroot/toolchainfile.cmake" <<'END'
string(REPLACE "/share/buildroot" "" RELOCATED_HOST_DIR ${CMAKE_CURRENT_LIST_DIR})
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_FLAGS "-D_LARGEFILE_SOURCE -D_LARGEFILE64_SOURCE -D_FILE_OFFSET_BITS=64 -O2 -g0 -D_FORTIFY_SOURCE=1 ${CMAKE_C_FLAGS}" CACHE STRING "Buildroot CFLAGS")
set(CMAKE_CXX_FLAGS "-D_LARGEFILE_SOURCE -D_LARGEFILE64_SOURCE -D_FILE_OFFSET_BITS=64 -O2 -g0 -D_FORTIFY_SOURCE=1 ${CMAKE_CXX_FLAGS}" CACHE STRING "Buildroot CXXFLAGS")
set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS}" CACHE STRING "Buildroot LDFLAGS for executables")
set(CMAKE_INSTALL_SO_NO_EXE 0)
set(CMAKE_PROGRAM_PATH "${RELOCATED_HOST_DIR}/bin")
set(CMAKE_SYSROOT "${RELOCATED_HOST_DIR}/aarch64-buildroot-linux-gnu/sysroot")
set(CMAKE_FIND_ROOT_PATH "${RELOCATED_HOST_DIR}/aarch64-buildroot-linux-gnu/sysroot")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${RELOCATED_HOST_DIR}/aarch64-buildroot-linux-gnu/sysroot")
set(CMAKE_C_COMPILER "${RELOCATED_HOST_DIR}/bin/aarch64-buildroot-linux-gnu-gcc")
set(CMAKE_CXX_COMPILER "${RELOCATED_HOST_DIR}/bin/aarch64-buildroot-linux-gnu-g++")
END

# As Buildroot's cmake-package configures, builds and installs to staging.
# shellcheck disable=SC2086
PKG_CONFIG=$host/bin/pkg-config cmake -S "$src" -B "$work/build" \
    -DCMAKE_TOOLCHAIN_FILE="$host/share/buildroot/toolchainfile.cmake" \
    -DCMAKE_INSTALL_PREFIX=/usr $VIRTUAL_INPUT_SYSROOT_OPTIONS
cmake --build "$work/build"
DESTDIR=$work/stage cmake --install "$work/build"
DESTDIR=$work/stage cmake --install "$work/build" --component introspection
