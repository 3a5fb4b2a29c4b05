#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Yocto's SDK shape: the target sysroot under sysroots/, named after its
# tune; an environment-setup script whose CC and CXX carry --sysroot; the
# OE toolchain file, which names CMAKE_SYSTEM_PROCESSOR after the sysroot
# (cortexa53) and takes the compiler from the environment.
# Usage: yocto.sh SYSROOT WORK   (options in VIRTUAL_INPUT_SYSROOT_OPTIONS,
# ptest's among them)
set -eux
src=$(cd "$(dirname "$0")/../.." && pwd)
sysroot=$1 work=$2
sdk=$work/sdk
native=$sdk/sysroots/x86_64-pokysdk-linux
mkdir -p "$sdk/sysroots" "$native/usr/bin/aarch64-poky-linux" "$native/usr/share/cmake"
ln -s "$sysroot" "$sdk/sysroots/cortexa53-poky-linux"
for tool in gcc g++; do
    printf '#!/bin/sh\nexec aarch64-linux-gnu-%s "$@"\n' "$tool" > "$native/usr/bin/aarch64-poky-linux/aarch64-poky-linux-$tool"
    chmod +x "$native/usr/bin/aarch64-poky-linux/aarch64-poky-linux-$tool"
done
# The SDK's pkg-config searches no directory of the build machine.
printf '#!/bin/sh\nPKG_CONFIG_LIBDIR= exec /usr/bin/pkg-config "$@"\n' > "$native/usr/bin/pkg-config"
chmod +x "$native/usr/bin/pkg-config"
cat > "$sdk/environment-setup-cortexa53-poky-linux" <<END
export SDKTARGETSYSROOT=$sdk/sysroots/cortexa53-poky-linux
export PATH=$native/usr/bin:$native/usr/bin/aarch64-poky-linux:\$PATH
export PKG_CONFIG_SYSROOT_DIR=\$SDKTARGETSYSROOT
export PKG_CONFIG_PATH=\$SDKTARGETSYSROOT/usr/lib/aarch64-linux-gnu/pkgconfig:\$SDKTARGETSYSROOT/usr/share/pkgconfig
export OECORE_NATIVE_SYSROOT=$native
export OECORE_TARGET_SYSROOT=\$SDKTARGETSYSROOT
export CC="aarch64-poky-linux-gcc  -mcpu=cortex-a53+crc -fstack-protector-strong -O2 -D_FORTIFY_SOURCE=2 -Wformat -Wformat-security -Werror=format-security --sysroot=\$SDKTARGETSYSROOT"
export CXX="aarch64-poky-linux-g++  -mcpu=cortex-a53+crc -fstack-protector-strong -O2 -D_FORTIFY_SOURCE=2 -Wformat -Wformat-security -Werror=format-security --sysroot=\$SDKTARGETSYSROOT"
export CFLAGS=" -O2 -pipe -g -feliminate-unused-debug-types "
export CXXFLAGS=" -O2 -pipe -g -feliminate-unused-debug-types "
export LDFLAGS="-Wl,-O1 -Wl,--hash-style=gnu -Wl,--as-needed -fstack-protector-strong -Wl,-z,relro,-z,now"
export OE_CMAKE_TOOLCHAIN_FILE=$native/usr/share/cmake/OEToolchainConfig.cmake
export OE_CMAKE_FIND_LIBRARY_CUSTOM_LIB_SUFFIX=
END
cat > "$native/usr/share/cmake/OEToolchainConfig.cmake" <<'END'
set( CMAKE_SYSTEM_NAME Linux )
set( CMAKE_C_FLAGS $ENV{CFLAGS} CACHE STRING "" FORCE )
set( CMAKE_CXX_FLAGS $ENV{CXXFLAGS}  CACHE STRING "" FORCE )
set( CMAKE_ASM_FLAGS ${CMAKE_C_FLAGS} CACHE STRING "" FORCE )
set( CMAKE_LDFLAGS_FLAGS ${CMAKE_CXX_FLAGS} CACHE STRING "" FORCE )
set( CMAKE_SYSROOT $ENV{OECORE_TARGET_SYSROOT} )
set( CMAKE_FIND_ROOT_PATH $ENV{OECORE_TARGET_SYSROOT} )
set( CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER )
set( CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY )
set( CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY )
set( CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY )
set(CMAKE_FIND_LIBRARY_CUSTOM_LIB_SUFFIX "$ENV{OE_CMAKE_FIND_LIBRARY_CUSTOM_LIB_SUFFIX}")
# Set CMAKE_SYSTEM_PROCESSOR from the sysroot name (assuming processor-distro-os).
if ($ENV{SDKTARGETSYSROOT} MATCHES "/sysroots/([a-zA-Z0-9_-]+)-.+-.+")
  set(CMAKE_SYSTEM_PROCESSOR ${CMAKE_MATCH_1})
endif()
END

. "$sdk/environment-setup-cortexa53-poky-linux"
# shellcheck disable=SC2086
cmake -S "$src" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$OE_CMAKE_TOOLCHAIN_FILE" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="qemu-aarch64;-cpu;max;-L;$SDKTARGETSYSROOT" \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib $VIRTUAL_INPUT_SYSROOT_OPTIONS
# The shape is only worth something with the processor so named.
grep -q 'CMAKE_SYSTEM_PROCESSOR "cortexa53"' "$work/build/CMakeFiles/"*/CMakeSystem.cmake
cmake --build "$work/build"
# As the recipe's do_install does.
DESTDIR=$work/stage cmake --build "$work/build" --target install
DESTDIR=$work/stage cmake --install "$work/build" --component introspection
DESTDIR=$work/stage cmake --install "$work/build" --component installed-tests
DESTDIR=$work/stage cmake --install "$work/build" --component stand-in
