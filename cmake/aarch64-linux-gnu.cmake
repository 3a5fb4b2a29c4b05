# SPDX-License-Identifier: LGPL-2.1-or-later
# Cross toolchain for 64-bit Arm on Debian: aarch64-linux-gnu-gcc/g++ with
# the arm64 multiarch packages (libglib2.0-dev:arm64, libgtest-dev:arm64).
#
#   cmake -S . -B build-arm64 \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Nothing here needs an emulator. When qemu-aarch64 is installed, it becomes
# CMAKE_CROSSCOMPILING_EMULATOR, through which the tests run.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(_vi_triplet aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${_vi_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_vi_triplet}-g++)

# Multiarch: arm64 libraries live in /usr/lib/aarch64-linux-gnu, headers in
# /usr/include and /usr/include/aarch64-linux-gnu. Naming the architecture
# makes find_library/find_package look in the arm64 directories (including
# /usr/lib/aarch64-linux-gnu/cmake) and never in the x86_64 ones.
set(CMAKE_LIBRARY_ARCHITECTURE ${_vi_triplet})

# The cross libc lives under /usr/aarch64-linux-gnu, everything else under /.
# Searching only these roots keeps host-only locations (/usr/local, the
# build host's CMAKE_PREFIX_PATH) out of the target search.
set(CMAKE_FIND_ROOT_PATH /usr/${_vi_triplet} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's triplet-prefixed pkgconf uses the arm64 personality. The libdir is
# set as well so a plain pkg-config picked up by some other route resolves
# the arm64 .pc files too.
find_program(_vi_pkg_config NAMES ${_vi_triplet}-pkg-config pkg-config)
set(PKG_CONFIG_EXECUTABLE ${_vi_pkg_config} CACHE FILEPATH "pkg-config for ${_vi_triplet}")
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${_vi_triplet}/pkgconfig:/usr/share/pkgconfig")

# -cpu max turns on BTI and PAC, so landing pads and return-address signing
# are enforced when tests run, not just present in the binaries.
# No -L by default: programs then run as on an arm64 Debian, with ld.so and
# libc.so.6 both from libc6:arm64 (multiarch, pulled in by libglib2.0-0:arm64).
# A prefix of /usr/aarch64-linux-gnu takes ld.so from libc6-arm64-cross while
# GLib and the rest still come from the multiarch tree: two glibc builds in
# one process, and the tests hang in the first fork of g_spawn.
set(VI_QEMU_LD_PREFIX "" CACHE PATH "Guest library prefix for qemu-aarch64 -L (empty: none)")
find_program(VI_QEMU_AARCH64 qemu-aarch64)
if(VI_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VI_QEMU_AARCH64} -cpu max)
    if(VI_QEMU_LD_PREFIX)
        list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -L ${VI_QEMU_LD_PREFIX})
    endif()
endif()
