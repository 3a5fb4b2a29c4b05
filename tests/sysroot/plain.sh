#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The plain shape: a toolchain file that names the compiler and the
# sysroot, pkg-config pointed at the sysroot's .pc files.
# Usage: plain.sh SYSROOT WORK   (options in VIRTUAL_INPUT_SYSROOT_OPTIONS)
set -eux
src=$(cd "$(dirname "$0")/../.." && pwd)
SYSROOT=$1 work=$2
mkdir -p "$work"
cat > "$work/toolchain.cmake" <<END
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_SYSROOT $SYSROOT)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH \${CMAKE_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} \${CMAKE_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR} \${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:\${CMAKE_SYSROOT}/usr/share/pkgconfig)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -cpu max -L \${CMAKE_SYSROOT})
END
# shellcheck disable=SC2086
cmake -S "$src" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
    -DCMAKE_INSTALL_PREFIX=/usr $VIRTUAL_INPUT_SYSROOT_OPTIONS
cmake --build "$work/build"
DESTDIR=$work/stage cmake --install "$work/build"
DESTDIR=$work/stage cmake --install "$work/build" --component introspection

# Meson's cross file for the same sysroot.
cat > "$work/meson-cross.ini" <<END
[constants]
sysroot = '$SYSROOT'
[binaries]
c = ['aarch64-linux-gnu-gcc', '--sysroot=' + sysroot]
cpp = ['aarch64-linux-gnu-g++', '--sysroot=' + sysroot]
vala = 'valac'
pkgconfig = 'pkg-config'
cmake = 'cmake'
exe_wrapper = ['qemu-aarch64', '-cpu', 'max', '-L', sysroot]
[properties]
sys_root = sysroot
pkg_config_libdir = [sysroot + '/usr/lib/pkgconfig', sysroot + '/usr/lib/aarch64-linux-gnu/pkgconfig', sysroot + '/usr/share/pkgconfig']
[host_machine]
system = 'linux'
cpu_family = 'aarch64'
cpu = 'cortex-a53'
endian = 'little'
END
