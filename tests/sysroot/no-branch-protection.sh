#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# A compiler that cannot give BTI and PAC (here one that drops
# -mbranch-protection, as an old one rejects it) under an SDK's processor
# name: the configure fails with VIRTUAL_INPUT_WERROR and warns without it;
# the library is never built without them unsaid.
# Usage: no-branch-protection.sh SYSROOT WORK
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
sysroot=$1 work=$2
mkdir -p "$work"
for tool in gcc g++; do
    cat > "$work/$tool" <<END
#!/bin/sh
for arg do
    shift
    case "\$arg" in -mbranch-protection=*) ;; *) set -- "\$@" "\$arg" ;; esac
done
exec aarch64-linux-gnu-$tool --sysroot=$sysroot "\$@"
END
    chmod +x "$work/$tool"
done
cat > "$work/toolchain.cmake" <<END
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv8a)
set(CMAKE_SYSROOT $sysroot)
set(CMAKE_C_COMPILER $work/gcc)
set(CMAKE_CXX_COMPILER $work/g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} $sysroot)
set(ENV{PKG_CONFIG_LIBDIR} $sysroot/usr/lib/aarch64-linux-gnu/pkgconfig:$sysroot/usr/share/pkgconfig)
END
set -- -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DBUILD_TESTING=OFF -DVIRTUAL_INPUT_BUILD_EXAMPLES=OFF \
    -DVIRTUAL_INPUT_INTROSPECTION=OFF -DVIRTUAL_INPUT_VAPI=OFF -DVIRTUAL_INPUT_DOCS=OFF
message='does not give BTI and PAC with -mbranch-protection=standard'
if cmake -S "$src" -B "$work/werror" "$@" -DVIRTUAL_INPUT_WERROR=ON > "$work/werror.log" 2>&1; then
    cat "$work/werror.log"
    echo "FAIL: the configure went on without BTI and PAC under VIRTUAL_INPUT_WERROR"
    exit 1
fi
grep -q "CMake Error.*" "$work/werror.log" && tr -s ' \n' ' ' < "$work/werror.log" | grep -q "$message" ||
    { cat "$work/werror.log"; echo "FAIL: the configure's error does not say why"; exit 1; }
echo "ok: VIRTUAL_INPUT_WERROR=ON: the configure stops, saying why"
cmake -S "$src" -B "$work/plain" "$@" > "$work/plain.log" 2>&1 ||
    { cat "$work/plain.log"; echo "FAIL: the configure failed without VIRTUAL_INPUT_WERROR"; exit 1; }
grep -q "CMake Warning" "$work/plain.log" && tr -s ' \n' ' ' < "$work/plain.log" | grep -q "$message" ||
    { cat "$work/plain.log"; echo "FAIL: no warning that BTI and PAC are lost"; exit 1; }
echo "ok: without it: a warning that says why"
